/*
 * Finds programs and runs them to their end for the build tool, with one implementation for
 * Windows and one for POSIX systems. find_program searches PATH through search_path_entries and
 * is_program_file. The Windows run_program resolves the program with it and joins the arguments
 * into one quoted command line, while the POSIX one forks and leaves the search to execvp.
 */
#include "tool/process.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// An unset PATH gives no entries, but empty entries are kept, because find_program takes them as
// the current directory.
std::vector<std::string> search_path_entries() {
    std::vector<std::string> entries;
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return entries;
    }
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::string text = path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // For the last entry end is npos; the count is then huge and substr stops at the end of
        // the text.
        entries.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return entries;
        }
        start = end + 1;
    }
}

bool is_program_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
#ifdef _WIN32
    return true;
#else
    // On POSIX a regular file counts only when this process may execute it, so the search passes
    // over a plain data file of the same name.
    return access(path.c_str(), X_OK) == 0;
#endif
}

#ifdef _WIN32
// Quotes one argument so that the C runtime of the started program splits it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
    // An empty argument must be quoted or it would vanish from the command line. Backslashes alone
    // need no quoting.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there they are doubled and one more escapes
        // the quote itself. One backslash and a quote become three backslashes and a quote; before
        // any other character the held-back ones are written unchanged.
        quoted.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(unit);
    }
    // Doubled so that the closing quote is not escaped: an argument with a space that ends in one
    // backslash gets two there.
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}
#endif

} // namespace

// A name with a directory part is tested as it stands and never looked up in PATH.
std::filesystem::path find_program(const std::string& name) {
    const std::filesystem::path given(name);
    if (given.has_parent_path()) {
        return is_program_file(given) ? given : std::filesystem::path();
    }
    for (const std::string& directory : search_path_entries()) {
        std::filesystem::path candidate =
            std::filesystem::path(directory.empty() ? "." : directory) / given;
        if (is_program_file(candidate)) {
            return candidate;
        }
#ifdef _WIN32
        candidate += ".exe";
        if (is_program_file(candidate)) {
            return candidate;
        }
#endif
    }
    return {};
}

#ifdef _WIN32

// arguments must not be empty, as its first element is the program.
int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& directory) {
    const std::filesystem::path program = find_program(arguments[0]);
    if (program.empty()) {
        return -1;
    }
    std::wstring command_line;
    for (const std::string& argument : arguments) {
        if (!command_line.empty()) {
            command_line.push_back(L' ');
        }
        command_line += quote_argument(std::filesystem::path(argument).wstring());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
        return -1;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    const BOOL got = GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return got ? static_cast<int>(code) : -1;
}

std::filesystem::path own_executable_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), 32768);
    if (length == 0 || length >= 32768) {
        return {};
    }
    buffer.resize(length);
    return buffer;
}

#else

int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& directory) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers refer to the caller's strings, which live until exec replaces the child's
        // memory.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the parent, which would
            // otherwise run or be flushed twice.
            _exit(127);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR starts it again.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path own_executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

#endif
