/*
 * Walks a folder tree, links included, and turns its files into payload records in a fixed order.
 * walk_folder does the descent and refuses cycles, handing each entry to a visitor. The visitor of
 * collect_folder_records names and sizes the files and parts those at the top level from the
 * nested ones; both groups are sorted after the walk. The records are appended last, so a failure
 * leaves the caller's list alone, though leftover_temporaries and folders may have grown by then.
 */
#include "tool/folder/folder_records.h"

#include "common/payload_format.h"
#include "tool/folder/temporary_names.h"
#include "tool/text_conversion.h"

#include <algorithm>
#include <system_error>

namespace {

// The relative path of a file below the folder, with backslashes; false when a component is
// not valid UTF-8 or holds a backslash.
bool relative_name(const std::filesystem::path& relative, std::u16string& name,
                   std::string& error) {
    name.clear();
    for (const std::filesystem::path& component : relative) {
        const std::string text = component.string();
        std::u16string units;
        if (!utf8_to_utf16(text, units)) {
            error = "file name is not valid UTF-8: '" + relative.string() + "'";
            return false;
        }
        // Where a backslash is an ordinary character, a file called "a\b" would otherwise get the
        // same record name as the file b in the folder a.
        if (units.find(u'\\') != std::u16string::npos) {
            error = "file name holds a backslash: '" + relative.string() + "'";
            return false;
        }
        if (!name.empty()) {
            name.push_back(u'\\');
        }
        name += units;
    }
    // The joining backslashes count towards the limit too.
    if (name.size() > record_name_max_units) {
        error = "relative path longer than 1023 UTF-16 units: '" + relative.string() + "'";
        return false;
    }
    return true;
}

// The relative path of a folder below the folder, its components joined by backslashes, for
// naming it to the user: any bytes, as it is never a record's name.
std::string folder_name(const std::filesystem::path& relative) {
    std::string name;
    for (const std::filesystem::path& component : relative) {
        name += name.empty() ? "" : "\\";
        name += component.string();
    }
    return name;
}

// True when outer is inner or one of the folders that hold it; both canonical.
bool holds(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Comparing whole components makes /app hold /app/bin and itself but not /application, which a
    // comparison of text prefixes would accept.
    auto in = inner.begin();
    for (const std::filesystem::path& component : outer) {
        if (in == inner.end() || *in != component) {
            return false;
        }
        ++in;
    }
    return true;
}

} // namespace

bool walk_folder(
    const std::filesystem::path& folder,
    const std::function<bool(const std::filesystem::directory_entry& entry,
                             const std::filesystem::file_status& status, int depth)>& visit,
    std::string& error) {
    std::error_code failure;
    // The real folders on the way to the entries being visited: those of depth d lie in
    // real_path[d]. A link to one of them, or to a folder that holds one, would lead back.
    std::vector<std::filesystem::path> real_path{std::filesystem::canonical(folder, failure)};
    std::filesystem::recursive_directory_iterator walk;
    // When the folder itself cannot be resolved, walk stays equal to end, the loop is skipped and
    // the message after it reports the failure.
    if (!failure) {
        walk = std::filesystem::recursive_directory_iterator(
            folder, std::filesystem::directory_options::follow_directory_symlink, failure);
    }
    for (const std::filesystem::recursive_directory_iterator end; !failure && walk != end;
         walk.increment(failure)) {
        const std::filesystem::directory_entry& entry = *walk;
        const int depth = walk.depth();
        const std::filesystem::file_status status = entry.status(failure);
        if (failure) {
            std::error_code ignored;
            if (!entry.is_symlink(ignored)) {
                // A file left out of the payload would show only when the application misses
                // it: the entry is named, as the folder alone would not find it.
                error = "cannot read '" + entry.path().string() + "': " + failure.message();
                return false;
            }
            // A dangling link carries no file.
            failure.clear();
            // The error had to be cleared first, or the loop's condition would take the link for a
            // failed walk and end it.
            continue;
        }
        // Drops the folders of branches that the walk has left. After entries of a/b, real_path
        // holds the root, a and a/b; an entry at depth 0 cuts it back to the root alone.
        real_path.resize(static_cast<std::size_t>(depth) + 1);
        if (std::filesystem::is_directory(status)) {
            std::filesystem::path real;
            const bool is_link = entry.is_symlink(failure);
            if (!failure && is_link) {
                // Only a link has to be resolved on disk; an ordinary folder lies under its own
                // name in its parent's real path.
                real = std::filesystem::canonical(entry.path(), failure);
            } else if (!failure) {
                real = real_path.back() / entry.path().filename();
            }
            if (failure) {
                break;
            }
            const auto leads_back = [&real](const std::filesystem::path& on_the_way) {
                return holds(real, on_the_way);
            };
            // In root/a, a link to root is refused, since root holds root/a. A link to a sibling
            // root/b is followed, and the files of b are then visited under both paths.
            if (is_link && std::any_of(real_path.begin(), real_path.end(), leads_back)) {
                error = "the link '" + entry.path().string() + "' leads back to '" + real.string() +
                        "', a folder that holds it: a cycle, which cannot be packed";
                return false;
            }
            // The walk enters this folder next, and its entries, one level deeper, expect it at
            // the end of real_path.
            real_path.push_back(std::move(real));
        }
        // A stop by the visitor counts as success, so a visitor that stops because of a failure
        // must record that itself.
        if (!visit(entry, status, depth)) {
            return true;
        }
    }
    if (failure) {
        error = "cannot read the folder '" + folder.string() + "': " + failure.message();
        return false;
    }
    return true;
}

bool collect_folder_records(const std::filesystem::path& folder, std::string_view main_library,
                            std::vector<PayloadRecord>& records, std::string& error,
                            std::vector<std::filesystem::path>* leftover_temporaries,
                            std::vector<std::string>* folders) {
    // Backslashes become slashes so that the path splits into components on every platform.
    // Normalising then moves any ".." that leads out to the front.
    std::string main_text(main_library);
    std::replace(main_text.begin(), main_text.end(), '\\', '/');
    const std::filesystem::path main_relative = utf8_path(main_text).lexically_normal();
    const bool has_main = !main_library.empty();
    // "a/../../x.dll" has become "../x.dll", so looking at the first component is enough, while
    // "a/../x.dll" is plain "x.dll" and passes.
    if (has_main && (main_relative.is_absolute() || main_relative.has_root_path() ||
                     *main_relative.begin() == "..")) {
        error = "the main library must be a path inside the folder: '" + std::string(main_library) +
                "'";
        return false;
    }
    std::error_code failure;
    if (has_main && !std::filesystem::is_regular_file(folder / main_relative, failure)) {
        error = "main library '" + main_relative.string() + "' is not a file in '" +
                folder.string() + "'";
        return false;
    }
    std::u16string main_name;
    if (has_main && !relative_name(main_relative, main_name, error)) {
        return false;
    }

    std::vector<PayloadRecord> top_level;
    std::vector<PayloadRecord> nested;
    // named and sizing carry a failure out of the visitor, whose false only stops the walk.
    bool named = true;
    std::error_code sizing;
    const auto collect = [&](const std::filesystem::directory_entry& entry,
                             const std::filesystem::file_status& status, int depth) {
        // Returning true lets the walk go on into the folder. When folders is null, a folder falls
        // through to the next test, which passes it over.
        if (std::filesystem::is_directory(status) && folders != nullptr) {
            folders->push_back(folder_name(entry.path().lexically_relative(folder)));
            return true;
        }
        if (!std::filesystem::is_regular_file(status)) {
            return true;
        }
        // Tested before naming and sizing, so that neither step can fail on a file that is not
        // going to be packed.
        switch (temporary_kind(entry.path().filename().string())) {
        case TemporaryKind::none:
            break;
        case TemporaryKind::leftover:
            if (leftover_temporaries != nullptr) {
                leftover_temporaries->push_back(entry.path());
            }
            return true;
        case TemporaryKind::running:
            return true;
        }
        const std::filesystem::path relative = entry.path().lexically_relative(folder);
        PayloadRecord record;
        if (!relative_name(relative, record.name, error)) {
            named = false;
            return false;
        }
        // The walk meets the main library as well; it gets its own record after the walk, and
        // would be listed twice without this test.
        if (has_main && record.name == main_name) {
            return true;
        }
        record.size = entry.file_size(sizing);
        if (sizing) {
            return false;
        }
        record.source = entry.path();
        (depth == 0 ? top_level : nested).push_back(std::move(record));
        return true;
    };
    // The walk returns true when collect stopped it, so named is tested as well; relative_name has
    // already set error.
    if (!walk_folder(folder, collect, error) || !named) {
        return false;
    }
    if (sizing) {
        error = "cannot read the folder '" + folder.string() + "': " + sizing.message();
        return false;
    }

    PayloadRecord main_record;
    if (has_main) {
        main_record.name = main_name;
        main_record.source = folder / main_relative;
        main_record.size = std::filesystem::file_size(main_record.source, failure);
        if (failure) {
            error = "cannot read '" + main_record.source.string() + "': " + failure.message();
            return false;
        }
    }
    // std::u16string compares char16_t values, which are the unsigned UTF-16 units.
    const auto by_name = [](const PayloadRecord& a, const PayloadRecord& b) {
        return a.name < b.name;
    };
    // Directory order is unspecified, so sorting is what makes the order repeatable. The groups
    // stay apart: "z.dll" at the top comes before "a\b.dll". Within a group "B.dll" precedes
    // "a.dll", as 0x42 is less than 0x61.
    std::sort(top_level.begin(), top_level.end(), by_name);
    std::sort(nested.begin(), nested.end(), by_name);
    if (has_main) {
        records.push_back(std::move(main_record));
    }
    for (PayloadRecord& record : top_level) {
        records.push_back(std::move(record));
    }
    for (PayloadRecord& record : nested) {
        records.push_back(std::move(record));
    }
    return true;
}
