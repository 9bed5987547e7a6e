#pragma once
// Runs a real Windows process for a test and collects what it did: its full 32-bit exit code
// (GetExitCodeProcess), its standard output and its standard error.

#include <windows.h>

#include <optional>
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
};

// Starts application with command_line (the whole line, argv[0] included), waits for it and
// returns what it did. Fails the current test when the process cannot be started.
ProcessResult run_process(const std::wstring& application, const std::wstring& command_line,
                          const ProcessOptions& options = {});

// The directory that holds the running test executable, without a trailing backslash; the
// helper programs a test starts are built next to it.
std::wstring test_binary_directory();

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

void remove_tree(const std::wstring& path);
bool path_exists(const std::wstring& path);
std::string read_file(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& contents);

std::string narrow(const std::wstring& text); // UTF-8
std::wstring widen(const std::string& text);  // from UTF-8
