// The runtime start-up of the console variant of the launcher: the same program in the console
// subsystem, so that started from a terminal it shares that console, and so does the
// application. The C runtime splits the command line into __argc and __wargv and calls wmain.

#include "launcher/launcher_main.h"

int wmain(int, wchar_t**) {
    return launcher_main(GetModuleHandleW(nullptr), nullptr, GetCommandLineW(), SW_SHOWDEFAULT);
}
