#include "launcher/cleaner.h"

#include "launcher/child_launch.h"
#include "launcher/run_target.h"
#include "platform/environment.h"
#include "platform/process_start.h"
#include "platform/unique_handle.h"

#include <cwchar>

namespace {

// The quoted launch path: the cleaner reads no argument.
constexpr std::size_t cleaner_command_line_capacity = launch_path_capacity + 2;

} // namespace

bool start_cleaner(const wchar_t* directory) {
    wchar_t launch_path[launch_path_capacity];
    if (!is_per_run_directory(directory) ||
        GetModuleFileNameW(nullptr, launch_path, launch_path_capacity) == 0) {
        return false;
    }
    wchar_t command_line[cleaner_command_line_capacity];
    std::swprintf(command_line, cleaner_command_line_capacity, L"\"%ls\"", launch_path);
    // Its current directory would be held open for as long as it runs: the caller's might be
    // one the caller wants to remove next.
    wchar_t system_directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    // No handle is inherited: a caller that reads the launcher's output through a pipe sees its
    // end when the parent ends, not when the cleaner does. The environment is this process's,
    // with the run identity values that name the directory, and the role's variable for the
    // moment of the start only.
    set_environment_value(cleaner_variable, L"1");
    const bool started = create_process_retrying(
        launch_path, command_line, nullptr, nullptr, FALSE,
        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | BELOW_NORMAL_PRIORITY_CLASS, nullptr,
        system_directory, &startup, created.put());
    set_environment_value(cleaner_variable, nullptr);
    return started;
}
