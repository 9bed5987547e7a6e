/*
 * Builds the names that temporaries get, and sorts names found in a folder into a user's file, a
 * running build's temporary or a leftover one. A name is matched from both ends, and the process
 * id left in the middle is then asked of the system. Writing and matching share the prefix and the
 * suffix, but the 16 digits stand again in the format string, which must keep in step with
 * random_digits.
 */
#include "tool/folder/temporary_names.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

namespace {

constexpr char prefix[] = ".bruvik-onefile-";
constexpr char suffix[] = ".tmp";
constexpr std::size_t random_digits = 16;

std::uint64_t own_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(getpid());
#endif
}

// A process id that names no process is free; a process that cannot be asked is taken for a
// live one, so that its temporary is left out without a warning.
bool process_lives(std::uint64_t id) {
#ifdef _WIN32
    // The cast to DWORD would cut a larger id down to another one: 4294967297 would be asked for
    // as 1.
    if (id > 0xFFFFFFFFu) {
        return false;
    }
    const HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    // An ended process can still be opened while a handle to it is held elsewhere; it is then
    // signalled, so the zero wait does not time out.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    // To kill, 0 means the caller's own process group and a negative id a group or every process,
    // so neither may reach it.
    if (id == 0 || id > static_cast<std::uint64_t>(INT32_MAX)) {
        return false;
    }
    return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
#endif
}

bool all_digits(const std::string& text, std::size_t from, std::size_t to, bool hex) {
    if (from >= to) {
        return false;
    }
    for (std::size_t i = from; i < to; ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(hex && c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string temporary_file_name(std::uint64_t random) {
    char name[80];
    std::snprintf(name, sizeof name, "%s%llu-%016llx%s", prefix,
                  static_cast<unsigned long long>(own_process_id()),
                  static_cast<unsigned long long>(random), suffix);
    return name;
}

TemporaryKind temporary_kind(const std::string& file_name) {
    const std::size_t prefix_size = sizeof prefix - 1;
    const std::size_t suffix_size = sizeof suffix - 1;
    // The size is tested first, so that the subtractions below cannot wrap.
    if (file_name.size() < prefix_size + random_digits + suffix_size ||
        file_name.compare(0, prefix_size, prefix) != 0 ||
        file_name.compare(file_name.size() - suffix_size, suffix_size, suffix) != 0) {
        return TemporaryKind::none;
    }
    const std::size_t random_end = file_name.size() - suffix_size;
    const std::size_t random_start = random_end - random_digits;
    if (!all_digits(file_name, random_start, random_end, true)) {
        return TemporaryKind::none;
    }
    // The earlier form: the random digits alone, with no process to ask.
    if (random_start == prefix_size) {
        return TemporaryKind::leftover;
    }
    // In .bruvik-onefile-4242-0123456789abcdef.tmp the id is at 16 to 19 and the dash at 20. At
    // most ten digits pass, which strtoull holds without overflow.
    if (file_name[random_start - 1] != '-' ||
        !all_digits(file_name, prefix_size, random_start - 1, false) ||
        random_start - 1 - prefix_size > 10) {
        return TemporaryKind::none;
    }
    const std::uint64_t id = std::strtoull(
        file_name.substr(prefix_size, random_start - 1 - prefix_size).c_str(), nullptr, 10);
    return process_lives(id) ? TemporaryKind::running : TemporaryKind::leftover;
}
