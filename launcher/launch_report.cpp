/*
 * Turns a launch failure into its message and the end of the process. launcher_main passes in the
 * errors of both roles, those a work thread left in RunWork included, and the switch picks the
 * fatal function that formats the text and exits. fatal_error writes to standard output, the other
 * reports to standard error.
 */
#include "launcher/launch_report.h"

#include "common/template_variables.h"
#include "platform/system_message.h"

#include <cstdio>
#include <cstdlib>

void end_with_report(const LaunchError& error) {
    switch (error.kind) {
    // Callers test the error before coming here; a none that arrives all the same ends in the
    // abort below.
    case LaunchErrorKind::none:
        break;
    case LaunchErrorKind::payload_missing:
        // The fatal functions do not return, so no break is needed and no case falls into the
        // next.
        fatal_error("Error, couldn't find attached data header.");
    case LaunchErrorKind::payload_damaged:
        fatal_error("Error, couldn't decode attached data.");
    case LaunchErrorKind::memory:
        fatal_error("Error, couldn't allocate memory.");
    case LaunchErrorKind::unpack_failed:
        // A start that lost the race for a cache whose directory then failed its check brings
        // ERROR_ALREADY_EXISTS, printed as [Error 183].
        fatal_system_error("Error, couldn't unpack file to target path.", error.system_code);
    case LaunchErrorKind::open_for_writing:
        std::fprintf(stderr, "Error, failed to open '%ls' for writing.\n", error.subject);
        std::exit(2);
    case LaunchErrorKind::folder_unusable:
        fatal_folder_error("Error, couldn't create folder", error.subject, error.system_code);
    case LaunchErrorKind::folder_blocked:
        fatal_folder_error("Error, couldn't run programs in folder", error.subject,
                           error.system_code);
    case LaunchErrorKind::template_unexpandable:
        fatal_expand_error(error.subject);
    case LaunchErrorKind::capacity:
    case LaunchErrorKind::run_identity_malformed:
        // An abort without a message of the launcher's own, as for a state it cannot handle.
        break;
    case LaunchErrorKind::signal_handler:
        fatal_error("Error, failed to register signal handler.");
    case LaunchErrorKind::child_launch_failed:
        fatal_system_error("Error, couldn't launch child", error.system_code);
    case LaunchErrorKind::run_directory_unproven:
        fatal_error("Error, run directory not made by this run's parent.");
    case LaunchErrorKind::library_load_failed:
        fatal_system_error("Error, load DLL.", error.system_code);
    case LaunchErrorKind::entry_point_missing:
        fatal_error("Error, DLL entry point not found.");
    case LaunchErrorKind::made_to_wait:
        // Nothing to report: the parent has reported its own failure, or there was none.
        ExitProcess(2);
    }
    // Reached by the cases that break and by a kind without a case; the function must not return.
    std::abort();
}

void fatal_error(const char* message) {
    std::puts(message);
    std::exit(2);
}

void fatal_system_error(const char* message, DWORD error_code) {
    {
        // std::exit destroys no local objects, so the inner block ends system_message's life
        // before the exit.
        const SystemMessage system_message(error_code);
        // The code is printed signed: 0x80070005 appears as -2147024891.
        std::fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(error_code),
                     system_message.text());
    }
    std::exit(2);
}

void fatal_expand_error(const wchar_t* template_text) {
    std::fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", template_text);
    // Unlike std::exit, abort need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void fatal_folder_error(const char* message, const wchar_t* folder, DWORD error_code) {
    {
        const SystemMessage system_message(error_code);
        std::fprintf(stderr,
                     "%s '%ls'. ([Error %ld] %s) Set %s to a folder where programs may run.\n",
                     message, folder, static_cast<long>(error_code), system_message.text(),
                     root_override_variable);
    }
    std::exit(2);
}
