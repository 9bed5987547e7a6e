// An application library without the run_code export.

extern "C" __declspec(dllexport) int run_something_else() {
    return 0;
}
