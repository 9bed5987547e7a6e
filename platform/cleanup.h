#pragma once
// End-of-run cleanup: waits for (or ends) the child and deletes the run directory.

#include <windows.h>

void cleanup_run();

// Console control handler of the parent role: cleans up on interrupt, close, logoff and
// shutdown, and always lets the next handler run.
BOOL WINAPI console_ctrl_handler(DWORD event);
