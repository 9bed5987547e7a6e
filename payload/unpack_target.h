#pragma once
// What the parent's unpacking takes of its run: where it writes, what it hands back, and the stop
// it answers to. The run's own, lent for the unpacking.

#include "common/payload_format.h"
#include "platform/run_stop.h"

#include <windows.h>

#include <atomic>

struct UnpackTarget {
    // The run directory, named by its full path; the unpacking makes it.
    const wchar_t* directory;
    // Set once decoding starts: from then on a cleanup removes the directory.
    std::atomic<bool>* cleanup_armed;
    // The parent's hold on the directory once it has made it (rundir/run_directory_hold.h).
    std::atomic<HANDLE>* hold;
    // Checked between records and chunks; the main thread stops there once a stop is asked.
    RunStop* stop;
};
