#pragma once
// The launcher's one entry, called once by the runtime start-up.

#include <windows.h>

int launcher_main(HINSTANCE instance, HINSTANCE previous_instance, wchar_t* command_line,
                  int show_command);
