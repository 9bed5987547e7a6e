/*
 * Supports tests that run programs and look at what they leave behind. One group starts processes,
 * with captured output or inside a job object, and finds their descendants or sends them console
 * events; another creates, ages, links, lists and removes files and directories. Failures are
 * mostly reported to the running test through ADD_FAILURE or ASSERT_TRUE, while the functions
 * still return a value that the caller can recognise. Links are made by Unix programs under Wine,
 * whose effect is polled for because their process handles are signalled too early.
 */
#include "tests/windows/support/process.h"

#include "platform/process_start.h"
#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <map>
#include <thread>

namespace {

// Owns both ends, so either can be closed early by resetting it. Both are empty when the pipe
// could not be made.
struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// One end inheritable (the child's), the other not (ours).
Pipe make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return {};
    }
    // CreatePipe made both ends inheritable. A child that also held the write end of its own
    // standard input would never see that input end.
    SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
    return {UniqueHandle(read), UniqueHandle(write)};
}

// Reads until the pipe breaks, which happens once the last handle to its write end is closed. It
// runs on a thread of its own for each stream, and out must stay in place until that thread is
// joined.
void drain(HANDLE pipe, std::string* out) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out->append(buffer, got);
    }
}

// Windows treats Path and PATH as one variable, so the map must as well; otherwise an override
// would add a second entry beside the inherited one.
struct CaseInsensitiveLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

// Starts from this process's own variables and applies options.environment on top: a value sets or
// replaces the variable, no value removes it. The block is a run of null-terminated NAME=value
// strings closed by one more null, and it must be passed with CREATE_UNICODE_ENVIRONMENT.
std::wstring environment_block(const ProcessOptions& options) {
    std::map<std::wstring, std::wstring, CaseInsensitiveLess> variables;
    std::vector<std::wstring> hidden; // "=C:" style entries keep their place
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p != 0; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        // The search starts at the second unit because hidden entries begin with an equals sign:
        // "=C:=C:\dir" is recognised by its first unit below, while "A=1" splits at index 1.
        const std::size_t equals = entry.find(L'=', 1);
        if (entry[0] == L'=' || equals == std::wstring::npos) {
            hidden.push_back(entry);
            continue;
        }
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : options.environment) {
        if (value) {
            // An existing key keeps its spelling: setting PATH where Path was inherited changes
            // the value and leaves the name Path.
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::wstring block;
    for (const auto& entry : hidden) {
        block += entry;
        block += L'\0';
    }
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

// Runs the program to its end and collects its exit code and both output streams. A process that
// cannot be started or put in its job gives a test failure and exit code 0xDEADDEAD; one that
// outlasts timeout_ms is terminated with 0xDEAD and marked timed_out, which by itself is not a
// test failure. An empty application leaves it to the command line to name the program.
ProcessResult run_process(const std::wstring& application, const std::wstring& command_line,
                          const ProcessOptions& options) {
    ProcessResult result;
    Pipe input = make_pipe(true);
    Pipe output = make_pipe(false);
    Pipe error = make_pipe(false);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    startup.hStdError = error.write.get();

    std::wstring environment = environment_block(options);
    // CreateProcessW may write into the command line it is given, so it gets a copy.
    std::wstring line = command_line;
    // With a job, the process must not run before it has been assigned; children it started
    // earlier would stay outside the job.
    const DWORD suspended = options.job != nullptr ? CREATE_SUSPENDED : 0;
    UniqueProcessInformation info;
    if (!create_process_retrying(
            application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
            TRUE, CREATE_UNICODE_ENVIRONMENT | suspended | options.creation_flags,
            environment.data(),
            options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
            &startup, info.put())) {
        ADD_FAILURE() << "CreateProcessW failed for " << narrow(application) << ": "
                      << GetLastError();
        result.exit_code = 0xDEADDEAD;
        return result;
    }
    const UniqueHandle process = info.take_process();
    if (options.job != nullptr && (!AssignProcessToJobObject(options.job, process.get()) ||
                                   ResumeThread(info.get().hThread) == static_cast<DWORD>(-1))) {
        ADD_FAILURE() << "cannot run " << narrow(application) << " in a job: " << GetLastError();
        // It may still be suspended and would then never end by itself.
        TerminateProcess(process.get(), 0xDEAD);
        result.exit_code = 0xDEADDEAD;
        return result;
    }
    info.reset();
    // These are this process's copies of the child's ends. While the write ends stayed open here,
    // the pipes would never break and the drain threads would never finish.
    input.read.reset();
    output.write.reset();
    error.write.reset();

    // The readers start before any input is written. A child that fills its output pipe before it
    // reads its input would otherwise block while WriteFile here waits for it.
    std::thread out_reader(drain, output.read.get(), &result.standard_output);
    std::thread err_reader(drain, error.read.get(), &result.standard_error);
    if (!options.standard_input.empty()) {
        DWORD written = 0;
        WriteFile(input.write.get(), options.standard_input.data(),
                  static_cast<DWORD>(options.standard_input.size()), &written, nullptr);
    }
    // Closing the last write end is what tells the child that its input is over, also when there
    // was none to write.
    input.write.reset();

    if (WaitForSingleObject(process.get(), options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.get(), 0xDEAD);
        // Termination is only requested above. Without this wait the exit code could still read as
        // STILL_ACTIVE.
        WaitForSingleObject(process.get(), INFINITE);
    }
    GetExitCodeProcess(process.get(), &result.exit_code);
    // The strings in result are complete only after the joins. Those return once every holder of
    // the write ends has closed them, including any grandchild that inherited them.
    out_reader.join();
    err_reader.join();
    return result;
}

// The result has no trailing backslash: C:\t\tests.exe gives C:\t.
std::wstring test_binary_directory() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\'));
}

std::wstring launcher_path(const wchar_t* name) {
    return test_binary_directory() + L"\\" + name + L".exe";
}

// Quotes one argument so that the usual Windows parsing, as in CommandLineToArgvW, gives it back
// unchanged. Arguments without blanks or quotes pass as they are; an empty one must become a pair
// of quotes, or it would vanish from the line.
std::wstring quote_argument(const std::wstring& argument) {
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
        // Backslashes are special only in front of a quote. One backslash before a quote becomes
        // three, two for the backslash and one to escape the quote; the one in "a\b c" stays
        // single.
        quoted.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(unit);
    }
    // Trailing backslashes end up before the closing quote, so they are doubled: "C:\my dir\" is
    // written with two at its end. Undoubled, the last one would escape that quote.
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring launcher_command_line(const wchar_t* name,
                                   const std::vector<std::wstring>& arguments) {
    std::wstring line = quote_argument(launcher_path(name));
    for (const std::wstring& argument : arguments) {
        line += L" " + quote_argument(argument);
    }
    return line;
}

ScratchDirectory::ScratchDirectory() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    static LONG counter = 0;
    // The counter tells directories of one process apart, the process id those of test programs
    // running side by side, and the tick count those of an earlier process that had the same id.
    const LONG n = InterlockedIncrement(&counter);
    path_ = std::wstring(temp) + L"bruvik_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(n) + L"_" + std::to_wstring(GetTickCount64());
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchDirectory::~ScratchDirectory() {
    remove_tree(path_);
}

namespace {

const char canary_contents[] = "a file of the user's";

const wchar_t canary_file_name[] = L"canary.txt";
const wchar_t canary_folder_name[] = L"canary folder";

std::wstring canary_file(const std::wstring& directory) {
    return directory + L"\\" + canary_file_name;
}

std::wstring canary_folder(const std::wstring& directory) {
    return directory + L"\\" + canary_folder_name;
}

// The attributes are checked first because read_file reports a test failure for a file it cannot
// open. A missing file or a directory in its place simply gives false here.
bool holds(const std::wstring& path, const std::string& contents) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           read_file(path) == contents;
}

} // namespace

// Plants a file and a folder with a file in it, so that the loss of single files shows as well as
// the loss of a whole folder.
CanaryDirectory::CanaryDirectory() {
    write_file(canary_file(path()), canary_contents);
    CreateDirectoryW(canary_folder(path()).c_str(), nullptr);
    write_file(canary_folder(path()) + L"\\inner.txt", canary_contents);
}

// Checks the three planted items in turn and names the first that fails. Additional entries do not
// matter here; untouched() looks for those.
testing::AssertionResult CanaryDirectory::intact() const {
    if (!holds(canary_file(path()), canary_contents)) {
        return testing::AssertionFailure() << "the canary file is gone or changed";
    }
    const DWORD folder = GetFileAttributesW(canary_folder(path()).c_str());
    if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return testing::AssertionFailure() << "the canary folder is gone";
    }
    if (!holds(canary_folder(path()) + L"\\inner.txt", canary_contents)) {
        return testing::AssertionFailure() << "the canary folder's file is gone or changed";
    }
    return testing::AssertionSuccess();
}

// Stricter than intact(): the top level must also hold nothing besides the two canaries. Names are
// compared exactly, and all strangers are gathered so that the message lists them together.
testing::AssertionResult CanaryDirectory::untouched() const {
    const testing::AssertionResult canaries = intact();
    if (!canaries) {
        return canaries;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((path() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return testing::AssertionFailure() << "the directory cannot be listed";
    }
    std::wstring others;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L".." && name != canary_file_name &&
            name != canary_folder_name) {
            others += L" " + name;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (!others.empty()) {
        return testing::AssertionFailure() << "it holds more than the canaries:" << narrow(others);
    }
    return testing::AssertionSuccess();
}

// Runs the program in a fresh canary directory, which replaces any current directory in options,
// and expects to find it untouched afterwards. The check is an EXPECT, so the result is returned
// even when it fails.
ProcessResult run_launcher_process(const std::wstring& application,
                                   const std::wstring& command_line, ProcessOptions options,
                                   std::wstring* current_directory) {
    const CanaryDirectory current;
    options.current_directory = current.path();
    if (current_directory != nullptr) {
        *current_directory = current.path();
    }
    ProcessResult result = run_process(application, command_line, options);
    EXPECT_TRUE(current.untouched())
        << "after running " << narrow(command_line) << " in " << narrow(current.path());
    return result;
}

namespace {

// Wine's Unix name for a Windows path, or empty when it has none (not running under Wine).
std::wstring unix_name(const std::wstring& path) {
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // The export exists only under Wine; elsewhere the lookup gives nullptr, which ends in the
    // failure below.
    char* name = unix_file_name != nullptr ? unix_file_name(path.c_str()) : nullptr;
    if (name == nullptr) {
        ADD_FAILURE() << "no Unix name for " << narrow(path);
        return L"";
    }
    std::wstring text = widen(name);
    // Wine allocates the name on the process heap and leaves freeing it to the caller.
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

} // namespace

// Reaches the Unix /bin through drive Z:, which Wine maps to the Unix root by default. Options go
// in unquoted and paths quoted, as in Z:\bin\ln -s "/tmp/a" "/tmp/b". Nothing is started when a
// path has no Unix name. The program's exit code is not examined, so callers must check for the
// effect themselves.
void run_unix_program(const std::wstring& name, const std::wstring& options,
                      const std::vector<std::wstring>& paths) {
    const std::wstring program = L"Z:\\bin\\" + name;
    std::wstring line = program + L" " + options;
    for (const std::wstring& path : paths) {
        const std::wstring unix_path = unix_name(path);
        if (unix_path.empty()) {
            return;
        }
        line += L" \"" + unix_path + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    if (!create_process_retrying(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, created.put())) {
        ADD_FAILURE() << "cannot start " << narrow(program) << ": " << GetLastError();
        return;
    }
    WaitForSingleObject(created.get().hProcess, 60000);
}

namespace {

// Whether done() holds within 10 s. The handle of a Unix program started through Wine is
// signalled before the program has done its work.
template <typename Done>
bool becomes_true(Done done) {
    // 1000 polls with 10 ms between them make the 10 s; the check after the loop covers the last
    // sleep.
    for (int poll = 0; poll < 1000; ++poll) {
        if (done()) {
            return true;
        }
        Sleep(10);
    }
    return done();
}

} // namespace

// Waits for the reparse point attribute and not just for the name, so an ordinary directory at
// link does not pass for the link.
bool make_directory_link(const std::wstring& link, const std::wstring& target) {
    run_unix_program(L"ln", L"-s", {target, link});
    return becomes_true([&link] {
        const DWORD attributes = GetFileAttributesW(link.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    });
}

bool make_file_link(const std::wstring& link, const std::wstring& target) {
    run_unix_program(L"ln", L"-s", {target, link});
    return becomes_true([&link] { return path_exists(link); });
}

// Without -r, rm removes the link itself and refuses a real directory, so the target's contents
// stay.
bool remove_directory_link(const std::wstring& link) {
    run_unix_program(L"rm", L"-f", {link});
    return becomes_true([&link] { return !path_exists(link); });
}

// Moves path to aside, then puts a link to target under the old name. For a moment nothing exists
// at path.
bool swap_for_directory_link(const std::wstring& path, const std::wstring& aside,
                             const std::wstring& target) {
    run_unix_program(L"mv", L"--", {path, aside});
    // The move must be complete before ln runs: given an existing directory as its last argument,
    // ln would create the link inside that directory instead of in its place.
    if (!becomes_true([&] { return !path_exists(path) && path_exists(aside); })) {
        return false;
    }
    return make_directory_link(path, target);
}

// Works depth first, because RemoveDirectoryW takes only empty directories. Errors are not
// reported; whatever cannot be deleted stays, together with the directories above it.
void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = path + L"\\" + name;
            // Never into a link: what it points to is not the tree's.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(child);
            } else {
                // DeleteFileW refuses read-only files, such as those that add_many_small_files
                // makes.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // When path is a file, the listing finds nothing and RemoveDirectoryW fails, so the file is
    // deleted here.
    if (!RemoveDirectoryW(path.c_str())) {
        DeleteFileW(path.c_str());
    }
}

// Any failure to get the attributes counts as absence, whatever its cause.
bool path_exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Checks before each sleep, so a path that is already gone returns at once; 6000 sleeps of 10 ms
// make the minute.
bool gone_within_a_minute(const std::wstring& path) {
    for (int poll = 0; path_exists(path); ++poll) {
        if (poll == 6000) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

// share is what other handles to the file may do: without FILE_SHARE_WRITE the open fails while
// someone has it open for writing. A failed open gives a test failure and an empty string, the
// same string as for an empty file.
std::string read_file(const std::wstring& path, DWORD share) {
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string contents;
    if (!file) {
        ADD_FAILURE() << "cannot open " << narrow(path) << ": " << GetLastError();
        return contents;
    }
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        contents.append(buffer, got);
    }
    return contents;
}

// Replaces a file that already exists. A failed ASSERT_TRUE leaves only this function, so the
// caller carries on unless it checks for the failure.
void write_file(const std::wstring& path, const std::string& contents) {
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid()) << "cannot create " << narrow(path);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()),
                          &written, nullptr));
}

// Makes 12 packages of 40 files, 480 in all. In each package the 10 files whose number divides by
// 4 go into tests, and the 6 whose number divides by 7 (0, 7, 14, 21, 28, 35) become read-only, 72
// altogether. Files 0 and 28 are both.
void add_many_small_files(const std::wstring& folder) {
    for (int package = 0; package < 12; ++package) {
        const std::wstring pkg = folder + L"\\pkg" + std::to_wstring(package);
        ASSERT_TRUE(CreateDirectoryW(pkg.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((pkg + L"\\tests").c_str(), nullptr));
        for (int file = 0; file < 40; ++file) {
            const std::wstring path = pkg + (file % 4 == 0 ? L"\\tests" : L"") + L"\\module" +
                                      std::to_wstring(file) + L".py";
            write_file(path, "many small files");
            if (file % 7 == 0) {
                ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
            }
        }
    }
}

// The system allocates the message and text owns it. Placeholders such as %1 stay as they are,
// since no arguments are passed for them. A code without a message gives "(null)", and the line
// break that ends system messages is cut off.
std::string system_error_text(DWORD code) {
    UniqueLocal<char*> text;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 1033, reinterpret_cast<char*>(text.put()), 0, nullptr);
    std::string result = text ? text.get() : "(null)";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
        result.pop_back();
    }
    return result;
}

DWORD processes_in_job(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
        return 0xFFFFFFFF; // never mistaken for "none left"
    }
    return accounting.ActiveProcesses;
}

DWORD RunProcesses::alive() const {
    return processes_in_job(job);
}

// Closing the last handle to this job kills every process in it, so the caller must keep the
// handle open for as long as they should run. Returns nullptr when the job or its limit cannot be
// set up.
HANDLE make_run_job() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Starts the program in job and returns without waiting for it. Unlike in run_process, application
// must not be empty, because it is passed on as it is. An empty handle means failure, which is
// also reported to the test.
UniqueHandle start_in_job(HANDLE job, const std::wstring& application,
                          const std::wstring& command_line, const ProcessOptions& options) {
    std::wstring environment = environment_block(options);
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag and the handle fields left null, the process gets none of this process's
    // standard handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    UniqueProcessInformation created;
    if (!create_process_retrying(
            application.c_str(), line.data(), nullptr, nullptr, FALSE,
            CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | options.creation_flags,
            environment.data(),
            options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
            &startup, created.put())) {
        ADD_FAILURE() << "CreateProcessW failed for " << narrow(application) << ": "
                      << GetLastError();
        return UniqueHandle();
    }
    UniqueHandle process = created.take_process();
    const UniqueHandle thread = created.take_thread();
    if (!AssignProcessToJobObject(job, process.get()) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        ADD_FAILURE() << "cannot run " << narrow(application) << " in a job: " << GetLastError();
        TerminateProcess(process.get(), 0xDEAD);
        return UniqueHandle();
    }
    return process;
}

// The process shares this one's console, environment and current directory. Failure is told only
// by the empty handle, with no test failure, so the caller must check it. command_line is taken by
// value to give CreateProcessW a buffer it may write to.
UniqueHandle start_here_in_job(HANDLE job, const std::wstring& program, std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    if (!create_process_retrying(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &startup, created.put())) {
        return UniqueHandle();
    }
    UniqueHandle process = created.take_process();
    const UniqueHandle thread = created.take_thread();
    // In the job before it runs, so that every process it starts is counted.
    if (!AssignProcessToJobObject(job, process.get()) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        TerminateProcess(process.get(), 0xDEAD);
        return UniqueHandle();
    }
    return process;
}

// Walks a chain of FILE_FULL_DIR_INFO entries, of which buffer must hold at least one. With
// single, only the first is looked at. The comparison is case-sensitive.
bool listing_names(const void* buffer, bool single, const std::wstring& name) {
    for (const auto* bytes = static_cast<const unsigned char*>(buffer);;) {
        const auto& entry = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes);
        // The name has no terminator and its length is in bytes: 16 means 8 units.
        if (std::wstring(entry.FileName, entry.FileNameLength / sizeof(wchar_t)) == name) {
            return true;
        }
        if (single || entry.NextEntryOffset == 0) {
            return false;
        }
        // The offset counts from the current entry, not from the start of the buffer.
        bytes += entry.NextEntryOffset;
    }
}

// Polls for up to a minute (600 times 100 ms) for a UTF-16 file that contains a line feed, so a
// line still being written is not returned half done. An empty result means that none came or that
// the first line is empty.
std::wstring first_line(const std::wstring& path) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        if (path_exists(path)) {
            const std::string bytes = read_file(path);
            const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                                    bytes.size() / sizeof(wchar_t));
            const std::size_t end = text.find(L'\n');
            if (end != std::wstring::npos) {
                return text.substr(0, end);
            }
        }
        Sleep(100);
    }
    return L"";
}

void make_stale_directory(const std::wstring& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << narrow(path);
    write_file(path + L"\\main.dll", "MZ");
    // Must come last: creating main.dll sets the directory's write time to now.
    make_old(path);
}

namespace {

// The system's control routine, which calls a process's console handlers in turn; Wine's
// kernelbase exports it.
LPTHREAD_START_ROUTINE control_routine() {
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
}

// A thread of the process at the control routine for event; nullptr when none could start.
HANDLE start_control_thread(DWORD id, DWORD event) {
    const LPTHREAD_START_ROUTINE routine = control_routine();
    const HANDLE process =
        routine == nullptr
            ? nullptr
            : OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                              PROCESS_VM_WRITE | PROCESS_VM_READ,
                          FALSE, id);
    if (process == nullptr) {
        return nullptr;
    }
    // The routine's address was looked up in this process, so it is right in the other one only if
    // kernelbase is loaded at the same address there. The event travels as the thread's parameter.
    const HANDLE thread =
        CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    CloseHandle(process);
    return thread;
}

} // namespace

namespace {

// When the process id was made, in FILETIME units; 0 when it cannot be asked, as for one that
// has ended.
ULONGLONG creation_time(DWORD id) {
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id));
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

} // namespace

// Follows parent ids through one snapshot of all processes and returns children, grandchildren and
// so on, without root itself. A process that has ended or cannot be queried is left out, and what
// it started is not reached through it. The result is empty when the snapshot fails or root's
// creation time is unknown.
std::vector<DWORD> descendant_processes(DWORD root) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<std::pair<DWORD, DWORD>> processes; // id, parent's id
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    }
    CloseHandle(snapshot);
    std::vector<DWORD> descendants;
    std::vector<std::pair<DWORD, ULONGLONG>> parents = {{root, creation_time(root)}};
    while (!parents.empty()) {
        const auto [parent, parent_created] = parents.back();
        parents.pop_back();
        for (const auto& [id, its_parent] : processes) {
            // Reused ids can make parent links run in a circle. Skipping root and whatever was
            // already found makes the walk end.
            if (its_parent != parent || id == root ||
                std::find(descendants.begin(), descendants.end(), id) != descendants.end()) {
                continue;
            }
            const ULONGLONG created = creation_time(id);
            // A parent id may have been reused since the child started. If the parent was created
            // at 500 and the process at 300, its real parent was an earlier holder of that id, so
            // it does not count.
            if (parent_created != 0 && created >= parent_created) {
                descendants.push_back(id);
                parents.push_back({id, created});
            }
        }
    }
    return descendants;
}

// Starts the threads in all processes before it waits for any, so that a slow handler in one does
// not delay the event in the others. True only when the list is not empty and every thread started
// and ended within its wait of a minute.
bool send_console_event_to(const std::vector<DWORD>& processes, DWORD event) {
    std::vector<HANDLE> threads;
    bool all = !processes.empty();
    for (const DWORD id : processes) {
        const HANDLE thread = start_control_thread(id, event);
        if (thread != nullptr) {
            threads.push_back(thread);
        }
        all = all && thread != nullptr;
    }
    for (HANDLE thread : threads) {
        // The wait stands first in the condition so that it takes place even when all is already
        // false.
        all = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0 && all;
        CloseHandle(thread);
    }
    return all;
}

// TRUE marks the event as handled, so the default handler, which would end the process, is not
// called.
BOOL WINAPI survive_console_event(DWORD) {
    return TRUE;
}

// Converts UTF-16 to UTF-8 in two calls, the first only to learn the size. The length is passed
// explicitly, so embedded nulls survive and no terminator is counted. Empty text returns early
// because the conversion rejects a length of 0.
std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// The reverse of narrow, with the same early return for empty text.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Gives the path's access list in SDDL form, which can be compared as text; empty when it cannot
// be read or converted.
std::wstring dacl_text(const std::wstring& path) {
    UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, descriptor.put()) != ERROR_SUCCESS) {
        descriptor.release();
        return L"";
    }
    UniqueLocal<wchar_t*> text;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
        text.release();
        return L"";
    }
    return text.get();
}

std::wstring current_user_sid() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        token.release();
        return L"";
    }
    // TOKEN_USER only points to the SID, which the system writes into the same buffer behind it.
    // The buffer therefore has room for the longest SID and the alignment of the structure.
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    UniqueLocal<wchar_t*> text;
    if (!GetTokenInformation(token.get(), TokenUser, user, sizeof user, &needed) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, text.put())) {
        text.release();
        return L"";
    }
    return text.get();
}

void make_old(const std::wstring& path, int hours) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, and make_stale_directory passes
    // one.
    UniqueFileHandle handle(CreateFileW(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(handle) << narrow(path);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts units of 100 ns, 10,000,000 to the second, so one hour takes off
    // 36,000,000,000. That exceeds 32 bits, hence the arithmetic on the joined 64-bit value.
    value.QuadPart -= static_cast<ULONGLONG>(hours) * 3600ull * 10'000'000ull;
    const FILETIME old{value.LowPart, value.HighPart};
    ASSERT_TRUE(SetFileTime(handle.get(), &old, &old, &old));
}

// Lists one level only, files and folders alike. A directory that cannot be listed gives a test
// failure and an empty set, as an empty directory gives without the failure.
std::set<std::wstring> directory_entries(const std::wstring& directory) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list " << narrow(directory);
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}
