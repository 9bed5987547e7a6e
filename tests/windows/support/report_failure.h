#pragma once
// For scenarios that call the launcher's parts directly: a returned failure ends the process
// with the launcher's own report and exit code, as launcher_main ends it.

#include "launcher/launch_report.h"

inline void report_failure(const LaunchError& error) {
    if (error) {
        end_with_report(error);
    }
}
