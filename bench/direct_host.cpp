// The floor of a start: a plain program that loads an application's main library from a plain
// folder and calls its run_code, as a program that ships its folder unpacked would.
//
//   bench_direct_host.exe FOLDER\main.dll [ARGUMENTS...]

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const HMODULE library = LoadLibraryExW(
        argv[1], nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) {
        return 3;
    }
    using RunCode = int (*)(int, wchar_t**, const wchar_t*);
    const auto run_code =
        reinterpret_cast<RunCode>(reinterpret_cast<void*>(GetProcAddress(library, "run_code")));
    return run_code == nullptr ? 4 : run_code(argc - 1, argv + 1, argv[1]);
}
