// A plain program of the launcher's kind (GUI subsystem, wide entry, the same C runtime) that
// only reports the arguments that the runtime split from its command line, in the application
// library's "argv[i]=UNITS" lines: what an application gets when nothing stands between it
// and the user.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    for (int i = 0; i < __argc; ++i) {
        std::printf("argv[%d]=", i);
        for (const wchar_t* unit = __wargv[i]; *unit != L'\0'; ++unit) {
            std::printf("%04x", static_cast<unsigned>(*unit));
        }
        std::printf("\n");
    }
    return 0;
}
