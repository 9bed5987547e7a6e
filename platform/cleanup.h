#pragma once
// End-of-run cleanup: waits for (or ends) the child and deletes the run directory.

#include <windows.h>

void cleanup_run();

// Console control handler of the parent role: on interrupt, close, logoff and shutdown it
// stops the main thread (or lets it finish starting the child) and then cleans up; it always
// lets the next handler run.
BOOL WINAPI console_ctrl_handler(DWORD event);
