/*
 * Writes and checks the small text file that marks a cache directory as completely unpacked for
 * one payload. Writer and checker build the expected text with the same helper, so the check is a
 * plain comparison with nothing to parse. The checker first lists the directory once, to rule out
 * extra entries and a seal of the wrong size, and only then opens the seal and compares its
 * content. No state is kept between calls; both work relative to the directory handle that the
 * caller passes.
 */
#include "rundir/cache_seal.h"

#include "platform/relative_file.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr wchar_t seal_header[] = L"bruvik-onefile seal 2\n";
// The header, a payload identity of 32 digits and a line break.
constexpr std::size_t seal_capacity = sizeof seal_header / sizeof(wchar_t) + 32 + 2;

// The seal's text for payload_id, without a terminator; 0 when the identity does not fit.
std::size_t seal_text(const wchar_t* payload_id, wchar_t (&text)[seal_capacity]) {
    // Counted in units, without terminators: the header has 22, so an identity of 32 gives 22 + 32
    // + 1 = 55, within the capacity of 57.
    const std::size_t header = std::wcslen(seal_header);
    const std::size_t id = std::wcslen(payload_id);
    if (header + id + 1 > seal_capacity) {
        return 0;
    }
    std::wmemcpy(text, seal_header, header);
    std::wmemcpy(text + header, payload_id, id);
    text[header + id] = L'\n';
    return header + id + 1;
}

bool is_named(const FILE_FULL_DIR_INFO& entry, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    // FileNameLength counts bytes and the entry's name has no terminator, so the lengths are
    // compared first; the comparison itself ignores case.
    return entry.FileNameLength == length * sizeof(wchar_t) &&
           CompareStringOrdinal(entry.FileName, static_cast<int>(length), name,
                                static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

bool is_dots(const FILE_FULL_DIR_INFO& entry) {
    return (entry.FileNameLength == 2 && entry.FileName[0] == L'.') ||
           (entry.FileNameLength == 4 && entry.FileName[0] == L'.' && entry.FileName[1] == L'.');
}

// Whether top holds a plain folder cache_tree_name, a plain file cache_seal_name of seal_size
// bytes, and nothing else, from one listing.
bool holds_tree_and_seal_only(HANDLE top, std::uint64_t seal_size) {
    // A handle of its own, so that the listing starts at the first entry whatever was listed
    // through top before.
    const UniqueFileHandle listed(open_relative(
        top, L"", 0, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE));
    auto* listing = static_cast<unsigned char*>(std::malloc(directory_entry_room));
    if (listing == nullptr) {
        std::abort();
    }
    bool tree = false;
    bool seal = false;
    bool other = false;
    while (listed && !other &&
           next_directory_entries(listed.get(), listing, directory_entry_room)) {
        for (std::size_t at = 0;;) {
            const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(listing + at);
            const DWORD attributes = entry.FileAttributes;
            const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // The dot entries are skipped. A link, a wrong kind, a wrong size or a second entry
            // matching a name already found falls through to other, which ends the listing.
            if (is_dots(entry)) {
            } else if (!tree && !link && folder && is_named(entry, cache_tree_name)) {
                tree = true;
            } else if (!seal && !link && !folder && is_named(entry, cache_seal_name) &&
                       static_cast<std::uint64_t>(entry.EndOfFile.QuadPart) == seal_size) {
                seal = true;
            } else {
                other = true;
            }
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
    // Taken before free, which may change the thread's last error.
    const DWORD error = GetLastError();
    std::free(listing);
    // Any other error means that the listing broke off early, and entries not seen could be there.
    return listed && tree && seal && !other &&
           (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND);
}

} // namespace

LaunchError write_cache_seal(HANDLE top, const wchar_t* payload_id) {
    wchar_t text[seal_capacity];
    // Built before the file is created, so an identity that does not fit leaves no seal behind.
    const std::size_t length = seal_text(payload_id, text);
    if (length == 0) {
        return launch_error(LaunchErrorKind::unpack_failed, ERROR_INVALID_DATA);
    }
    const UniqueFileHandle seal(create_relative(top, cache_seal_name, std::wcslen(cache_seal_name),
                                                GENERIC_WRITE, 0, FILE_NON_DIRECTORY_FILE));
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(length * sizeof(wchar_t));
    // Flushed before the directory is put in place: a seal that a later start finds is whole.
    if (!seal || !WriteFile(seal.get(), text, size, &written, nullptr) || written != size ||
        !FlushFileBuffers(seal.get())) {
        return launch_error(LaunchErrorKind::unpack_failed, GetLastError());
    }
    return {};
}

bool cache_seal_matches(HANDLE top, const wchar_t* payload_id) {
    wchar_t text[seal_capacity];
    const std::size_t length = seal_text(payload_id, text);
    // The listing reports sizes in bytes: 55 units make 110.
    if (length == 0 || !holds_tree_and_seal_only(top, length * sizeof(wchar_t))) {
        return false;
    }
    const UniqueFileHandle seal(open_relative(top, cache_seal_name, std::wcslen(cache_seal_name),
                                              GENERIC_READ, FILE_SHARE_READ,
                                              FILE_NON_DIRECTORY_FILE));
    // One more unit than the seal has: a seal that grew since the listing shows.
    wchar_t read[seal_capacity + 1];
    DWORD got = 0;
    // The byte count is tested before the text, so only units that were really read are compared.
    return seal && ReadFile(seal.get(), read, sizeof read, &got, nullptr) &&
           got == length * sizeof(wchar_t) && std::wmemcmp(read, text, length) == 0;
}
