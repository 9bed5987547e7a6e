// A library that loads but has no run_code.
extern "C" __declspec(dllexport) int run_something_else() {
    return 0;
}
