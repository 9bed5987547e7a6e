/*
 * Unpacks a payload into a new folder that appears under its final name only when it is complete.
 * extract_payload makes a temporary folder beside the target, lets stream_payload_records drive a
 * FolderWriter through two callbacks, one that opens the file of a record and one that writes its
 * contents, and then renames the folder. The last file must be closed before the rename. On a
 * failure after the temporary folder is made, that folder is removed and the target is not
 * created.
 */
#include "tool/folder/extracted_folder.h"

#include "common/payload_names.h"
#include "tool/c_file.h"
#include "tool/folder/temporary_names.h"
#include "tool/payload/payload_listing.h"
#include "tool/text_conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free temporary name, so that a parent where every try meets an existing
// name ends in an error instead of an endless loop.
constexpr int create_attempts = 100;

// A component of a record name as a path of this system.
fs::path component_path(const std::u16string& units) {
#ifdef _WIN32
    // wchar_t is a UTF-16 unit on Windows, so the units carry over one by one; elsewhere the name
    // goes through UTF-8.
    return fs::path(std::wstring(units.begin(), units.end()));
#else
    return utf8_path(utf16_to_utf8(units));
#endif
}

// A new file, never one that exists and, on Linux, never through a link.
std::FILE* create_new_file(const fs::path& path) {
#ifdef _WIN32
    // _O_EXCL together with _O_CREAT makes the call fail on an existing file, and _O_BINARY keeps
    // the runtime from turning line feeds into CR LF, which would change the contents.
    const int descriptor =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
#else
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
#endif
}

// Renames folder to target unless something of that name exists there meanwhile.
bool rename_without_replacing(const fs::path& folder, const fs::path& target, std::string& error) {
#ifdef _WIN32
    // With no flags the call fails when the target exists, since replacing would need
    // MOVEFILE_REPLACE_EXISTING.
    if (MoveFileExW(folder.c_str(), target.c_str(), 0) == 0) {
        error = target.string() + ": cannot rename the written folder to it (error " +
                std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
#else
    // RENAME_NOREPLACE has the kernel check and rename in one step, so nothing can take the name
    // in between.
    if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // A file system without the flag: the look and the rename are then two steps.
    std::error_code code;
    // errno must be tested before symlink_status runs, as that call may change it. Only these two
    // codes mean that the flag is not supported; any other failure, such as an existing target, is
    // reported and not tried again.
    if ((errno == EINVAL || errno == ENOSYS) &&
        fs::symlink_status(target, code).type() == fs::file_type::not_found) {
        fs::rename(folder, target, code);
        if (!code) {
            return true;
        }
        // Puts the code of the second attempt where the message below looks for it.
        errno = code.value();
    }
    error = target.string() + ": cannot rename the written folder to it: " + std::strerror(errno);
    return false;
#endif
}

// The files of one extraction below its temporary folder: the folders made so far by the upper
// case of their names, and the file being written.
class FolderWriter {
  public:
    explicit FolderWriter(fs::path root) : root_(std::move(root)) {}

    // Appends to the file that open made last, so open must have succeeded before; one record may
    // arrive in many pieces.
    bool write(std::string_view piece, std::string& error) {
        if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
            error = "cannot write " + path_.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool close(std::string& error) {
        // release gives up the handle before fclose, so that file_ cannot close it a second time,
        // even when fclose fails. The result counts because buffered bytes may reach the disk only
        // here. With no file open this succeeds, which covers the first record.
        if (file_ && std::fclose(file_.release()) != 0) {
            error = "cannot write " + path_.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Closes the file before and makes the one of record.
    bool open(const ListedRecord& record, std::string& error) {
        // Has to come before path_ changes, so that an error on closing names the file it belongs
        // to.
        if (!close(error)) {
            return false;
        }
        fs::path folder = root_;
        std::u16string key;
        std::size_t start = 0;
        const std::u16string& name = record.units;
        // Each turn handles one folder of the name and leaves start behind its backslash. For
        // "bin\data\a.txt" the keys are "BIN\" and "BIN\DATA\", and "a.txt" remains for the file.
        for (std::size_t end = name.find(u'\\'); end != std::u16string::npos;
             start = end + 1, end = name.find(u'\\', start)) {
            const std::u16string component = name.substr(start, end - start);
            for (const char16_t unit : component) {
                key.push_back(payload_name_upcase(unit));
            }
            key.push_back(u'\\');
            // Folders are looked up by their upper-case path but kept as first spelled: after
            // "Lib\a", a record "LIB\b" goes into Lib, also on a file system that tells the two
            // apart.
            const auto made = folders_.find(key);
            if (made != folders_.end()) {
                folder = made->second;
                continue;
            }
            folder /= component_path(component);
            std::error_code code;
            // create_directory returns false without an error code when the folder is already
            // there. In a fresh temporary folder every folder made so far is in folders_, so one
            // that exists but is not in the map is refused.
            if (!fs::create_directory(folder, code) || code) {
                error = "cannot make the folder " + folder.string() + ": " +
                        (code ? code.message() : "it exists");
                return false;
            }
            folders_.emplace(key, folder);
        }
        path_ = folder / component_path(name.substr(start));
        file_.reset(create_new_file(path_));
        if (!file_) {
            error = "cannot make " + path_.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

  private:
    fs::path root_;
    // From the upper-case path of a folder, each component ended by a backslash, to the path it
    // was created under.
    std::map<std::u16string, fs::path> folders_;
    // The file opened last, kept for the messages of write and close.
    fs::path path_;
    UniqueFile file_;
};

// A new folder beside target, of a name that the folder scan knows as the tool's own.
bool make_temporary_folder(const fs::path& target, fs::path& folder, std::string& error) {
    // A bare name such as "app" has no parent path, so the current directory is used. Staying
    // beside the target lets the final step be a plain rename rather than a copy.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device random;
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
        folder = parent / temporary_file_name(bits);
        std::error_code code;
        if (fs::create_directory(folder, code) && !code) {
            return true;
        }
        // A name that is taken leads to another try with new random bits; any other error, such as
        // a missing parent, would only repeat and ends the search.
        if (code && code != std::errc::file_exists) {
            error = "cannot make " + target.string() + ": " + code.message();
            return false;
        }
    }
    error = "cannot make " + target.string() + ": no free temporary name in " + parent.string();
    return false;
}

} // namespace

bool extract_payload(std::string_view payload, const fs::path& target, std::string& error) {
    std::error_code code;
    // symlink_status does not follow links, so a link counts as existing even when it points
    // nowhere.
    if (fs::symlink_status(target, code).type() != fs::file_type::not_found) {
        error = "-o " + target.string() + " exists; extract makes a new folder";
        return false;
    }
    fs::path folder;
    if (!make_temporary_folder(target, folder, error)) {
        return false;
    }
    FolderWriter writer(folder);
    // Kept apart from error, which belongs to stream_payload_records: the callbacks can only
    // return false, and their reason travels here.
    std::string write_error;
    ListedRecordSink sink;
    sink.begin = [&writer, &write_error](const ListedRecord& record) {
        return writer.open(record, write_error);
    };
    sink.contents = [&writer, &write_error](std::string_view piece) {
        return writer.write(piece, write_error);
    };
    // open closes only the file before it, so the last one is closed here, where a failed final
    // write can still stop the rename.
    const bool written = stream_payload_records(payload, sink, error) && writer.close(write_error);
    if (!written || !rename_without_replacing(folder, target, error)) {
        // A message from the writer names the real cause and wins over the reader's; when it is
        // empty, error already holds the reason from the reader or the rename.
        error = write_error.empty() ? error : write_error;
        fs::remove_all(folder, code);
        return false;
    }
    return true;
}
