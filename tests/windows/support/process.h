#pragma once
// Runs a real Windows process for a test and collects what it did: its full 32-bit exit code
// (GetExitCodeProcess), its standard output and its standard error.

#include "platform/process_start.h"
#include "platform/unique_handle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    DWORD exit_code = 0;
    std::string standard_output;
    std::string standard_error;
    bool timed_out = false;
};

struct ProcessOptions {
    // Changes to a copy of this process's environment: a value of nullopt removes the variable.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
    std::wstring current_directory;
    std::string standard_input;
    DWORD timeout_ms = 120000;
    // CreateProcessW flags besides CREATE_UNICODE_ENVIRONMENT.
    DWORD creation_flags = 0;
    // A job that the process is put in before its first instruction, so that it holds every
    // process that this one starts too; none when null. The caller owns it.
    HANDLE job = nullptr;
};

// Starts application with command_line (the whole line, argv[0] included), waits for it and
// returns what it did. Fails the current test when the process cannot be started.
ProcessResult run_process(const std::wstring& application, const std::wstring& command_line,
                          const ProcessOptions& options = {});

// The directory that holds the running test executable, without a trailing backslash; the
// helper programs a test starts are built next to it.
std::wstring test_binary_directory();

// The executable NAME.exe that the build put beside the test executable.
std::wstring launcher_path(const wchar_t* name);

// Quoted by the rules by which the runtime splits a command line; the empty argument too. The
// tests keep their own quoting rather than use the launcher's or the tool's: a fault shared
// with the code under test would pass unseen.
std::wstring quote_argument(const std::wstring& argument);

// The command line of the launcher NAME.exe with arguments, each quoted as a user would.
std::wstring launcher_command_line(const wchar_t* name, const std::vector<std::wstring>& arguments);

// A fresh empty directory below the temporary directory, removed with its contents when the
// owner goes out of scope.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::wstring& path() const { return path_; }

  private:
    std::wstring path_;
};

// A scratch directory holding a canary file and a canary folder with a file in it, for code
// that deletes files to run beside: a launcher that deletes anything outside its run directory
// shows here.
class CanaryDirectory {
  public:
    CanaryDirectory();
    const std::wstring& path() const { return scratch_.path(); }
    // Whether both canaries are still there with their contents; a failure names what is not.
    testing::AssertionResult intact() const;
    // Whether, besides, the directory holds nothing else: for a launcher's current directory,
    // which a run leaves as it found it.
    testing::AssertionResult untouched() const;

  private:
    ScratchDirectory scratch_;
};

// The names directly inside directory, folders included; fails the test when it cannot be
// listed.
std::set<std::wstring> directory_entries(const std::wstring& directory);

// Where a launcher runs in a test that needs more than run_launcher_process: a current
// directory with canaries, and a temporary directory of its own (TMP, TEMP) for the run
// directory, so that everything that a run leaves or changes outside its run directory shows.
class RunPlace {
  public:
    // temp_name: the temporary directory's name in the scratch folder (one with blanks, say).
    explicit RunPlace(const wchar_t* temp_name = L"temp")
        : temp_(scratch_.path() + L"\\" + temp_name) {
        EXPECT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr));
    }
    ProcessOptions options() const {
        ProcessOptions options;
        options.current_directory = current_.path();
        options.environment = {{L"TMP", temp_}, {L"TEMP", temp_}};
        return options;
    }
    const std::wstring& current() const { return current_.path(); }
    const std::wstring& temp() const { return temp_; }
    // A file of the scratch folder, outside both directories.
    std::wstring aside(const wchar_t* name) const { return scratch_.path() + L"\\" + name; }
    void expect_current_directory_untouched() const { EXPECT_TRUE(current_.untouched()); }

  private:
    CanaryDirectory current_;
    ScratchDirectory scratch_;
    std::wstring temp_;
};

// Runs a launcher as run_process does, with a fresh CanaryDirectory as its current directory
// (in place of options.current_directory), and fails the test when the run left it otherwise
// than untouched.
// current_directory, when given, receives that directory's path; it is gone when the call
// returns.
ProcessResult run_launcher_process(const std::wstring& application,
                                   const std::wstring& command_line, ProcessOptions options = {},
                                   std::wstring* current_directory = nullptr);

// Makes link a symbolic link to the folder target the way a Unix program does on Wine's side,
// by running Wine's view of /bin/ln; Wine shows such a link as FILE_ATTRIBUTE_REPARSE_POINT |
// FILE_ATTRIBUTE_DIRECTORY. ln's exit code cannot be read: returns whether the link shows up.
bool make_directory_link(const std::wstring& link, const std::wstring& target);
// A Linux symbolic link to a file, made the same way. Wine shows it as the file itself, without
// FILE_ATTRIBUTE_REPARSE_POINT.
bool make_file_link(const std::wstring& link, const std::wstring& target);
// Removes such a link with /bin/rm: Wine's own deletion goes through a link to what it points
// to. Returns whether the link is gone.
bool remove_directory_link(const std::wstring& link);

// Runs the Unix program /bin/NAME through Wine's drive for the Unix root, with the Unix names of
// paths as its last arguments, and waits for it: what another account or the owner does to a
// file outside Wine (chmod, chown). Its exit code cannot be read, and its handle is signalled
// before the program has done its work.
void run_unix_program(const std::wstring& name, const std::wstring& options,
                      const std::vector<std::wstring>& paths);

// What an attacker outside Wine does: moves the folder path to aside with /bin/mv and puts a
// symbolic link to target in its place with /bin/ln. Share modes bind Windows programs only, so
// neither a handle held without delete sharing nor any other open can stop it. Returns whether
// the link shows up in path's place.
bool swap_for_directory_link(const std::wstring& path, const std::wstring& aside,
                             const std::wstring& target);

void remove_tree(const std::wstring& path);
bool path_exists(const std::wstring& path);
// Whether path is gone, or goes within a minute: the directory of a run of many files is
// removed by the run's cleaner after the launcher has ended.
bool gone_within_a_minute(const std::wstring& path);
// The whole file, opened with share, which is what other handles on it may do meanwhile; fails
// the test when it cannot be opened.
std::string read_file(const std::wstring& path, DWORD share = FILE_SHARE_READ);
void write_file(const std::wstring& path, const std::string& contents);

// Fills the existing folder with 480 small files in 24 folders, every seventh read-only: a
// tree that a removal shares among its helper threads.
void add_many_small_files(const std::wstring& folder);

// Sets a file's or directory's times hours back (one by default), as if nothing had happened in
// it since.
void make_old(const std::wstring& path, int hours = 1);

// The DACL of a file or directory in SDDL ("D:P(A;OICI;FA;;;S-1-5-...)"), empty when it cannot
// be read.
std::wstring dacl_text(const std::wstring& path);

// The SID of this process's user in SDDL.
std::wstring current_user_sid();

// The system's text for an error code as the launcher reports it: FormatMessageA in English,
// trailing line breaks removed, "(null)" when there is none.
std::string system_error_text(DWORD code);

// The processes of a run that interrupt_from_own_console starts: the program and every process
// it starts in turn, held in a job that ends any of them still alive when the run is over.
struct RunProcesses {
    HANDLE job = nullptr; // set before ready() is first asked
    // After the program has ended: how many of them were still alive on the console once they
    // had had up to five seconds to end, and how many off it (a cleaner, which removes the run
    // directory) had not ended by themselves within two minutes.
    DWORD left = 0;
    // How many are alive now; 0xFFFFFFFF when the job cannot be asked.
    DWORD alive() const;
};

// Starts program (command_line with argv[0]) from a console of this process's own making: under
// Wine a console event reaches a GUI-subsystem process only from there. Waits until ready()
// holds, sends CTRL_C_EVENT and waits for the program to end. Returns 0, or the number of the
// step that failed (20 to 24); the program is terminated then. With processes, it reports on
// the run's processes there.
// The processes that the process root started, and the ones they started in turn. A process
// names its parent by id only, and an ended parent's id goes to later processes: one made before
// the process that its parent's id now names is not that process's child.
std::vector<DWORD> descendant_processes(DWORD root);

// Delivers a console event to each of the processes as the system delivers one: on a new thread
// of each at the system's control routine, which calls the process's handlers in turn. Waits up
// to a minute for each of those threads to end, for each process to have handled the event.
// Wine's console sends no event but Ctrl+C (GenerateConsoleCtrlEvent fails for
// CTRL_BREAK_EVENT), and always to every process on it at once. False when there is no process,
// a thread cannot be started or one has not ended.
bool send_console_event_to(const std::vector<DWORD>& processes, DWORD event);

template <typename Ready>
int interrupt_from_own_console(const std::wstring& program, std::wstring command_line, Ready ready,
                               RunProcesses* processes = nullptr);

std::string narrow(const std::wstring& text); // UTF-8
std::wstring widen(const std::string& text);  // from UTF-8

// Starts program with command_line (argv[0] included) as a plain start would, with this
// process's environment, current directory, console and standard handles, but inside job from
// its first instruction, so that the job counts it and every process that it starts. An empty
// handle, with nothing left running, when it cannot be started or put into the job.
UniqueHandle start_here_in_job(HANDLE job, const std::wstring& program, std::wstring command_line);

// Whether a listing that NtQueryDirectoryFile returned into buffer (FILE_FULL_DIR_INFO entries
// chained by NextEntryOffset, or one alone when single) names name: a listing of many entries
// at once counts as the listing of each of them.
bool listing_names(const void* buffer, bool single, const std::wstring& name);

// The first line of a file that an application writes in UTF-16, once it is there (within a
// minute); empty otherwise.
std::wstring first_line(const std::wstring& path);

// A directory at path that looks like a run's leftover, a minute old or more.
void make_stale_directory(const std::wstring& path);

// Not SetConsoleCtrlHandler(nullptr, TRUE): the program would inherit the ignoring of the
// interrupt.
BOOL WINAPI survive_console_event(DWORD event);

// A job that ends its processes when its last handle is closed; nullptr when it cannot be made.
HANDLE make_run_job();

// How many processes of job are alive now; 0xFFFFFFFF when the job cannot be asked.
DWORD processes_in_job(HANDLE job);

// Starts application with command_line (argv[0] included) and the environment and current
// directory of options, inside job from its first instruction, so that the job counts it and
// every process that it starts; returns at once. It gets none of this process's handles, the
// standard ones included. An empty handle, and the test failed, when it cannot be started.
UniqueHandle start_in_job(HANDLE job, const std::wstring& application,
                          const std::wstring& command_line, const ProcessOptions& options);

template <typename Ready>
int interrupt_from_own_console(const std::wstring& program, std::wstring command_line, Ready ready,
                               RunProcesses* processes) {
    FreeConsole();
    if (!AllocConsole()) {
        return 20;
    }
    SetConsoleCtrlHandler(survive_console_event, TRUE);
    const HANDLE job = make_run_job();
    UniqueHandle started;
    if (job != nullptr) {
        started = start_here_in_job(job, program, std::move(command_line));
    }
    if (!started) {
        if (job != nullptr) {
            CloseHandle(job);
        }
        return 21;
    }
    const HANDLE process = started.release();
    if (processes != nullptr) {
        processes->job = job;
    }
    int failed_step = 0;
    for (int poll = 0; !ready(); ++poll) {
        if (poll == 6000 || WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
            failed_step = 22;
            break;
        }
    }
    if (failed_step == 0 && !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        failed_step = 23;
    }
    if (failed_step == 0 && WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
        failed_step = 24;
    }
    if (failed_step != 0) {
        TerminateProcess(process, 0xDEAD);
    }
    CloseHandle(process);
    if (processes != nullptr) {
        // Everything on this console but this process is the run's.
        const auto on_console = [] {
            DWORD ids[64];
            const DWORD count = GetConsoleProcessList(ids, 64);
            return count == 0 ? 0xFFFFFFFF : count - 1;
        };
        for (int poll = 0; (processes->left = on_console()) != 0 && poll < 500; ++poll) {
            Sleep(10);
        }
        // The event can end the child before the parent's handler runs: the parent then sees a
        // child that ended and hands the removal of a large run directory to a cleaner, detached
        // from the console and in the job, which ends once the directory is gone.
        DWORD off_console = processes->alive();
        for (int poll = 0; off_console != 0 && poll < 12000; ++poll) {
            Sleep(10);
            off_console = processes->alive();
        }
        processes->left += off_console;
        processes->job = nullptr;
    }
    CloseHandle(job);
    return failed_step;
}
