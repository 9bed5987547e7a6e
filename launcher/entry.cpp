// The runtime start-up of the launcher, a GUI-subsystem program with wide arguments: the C
// runtime splits the command line into __argc and __wargv and calls wWinMain, whose result
// becomes the process exit code.

#include "launcher/launcher_main.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous_instance, PWSTR command_line,
                    int show_command) {
    return launcher_main(instance, previous_instance, command_line, show_command);
}
