// A library that the application library imports from: it must be found beside it or in the
// target directory.
extern "C" __declspec(dllexport) int runner_dependency_value() {
    return 42;
}
