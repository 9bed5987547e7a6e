// A GUI-subsystem program that ends at once. Built twice: alone, for the cost of starting any
// process, and with a payload in its image, for the cost of starting one as large as the
// launcher.

#include <windows.h>

#ifdef BENCH_LARGE_IMAGE
#include <cstdint>
extern "C" const std::uint64_t bruvik_payload_size;
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef BENCH_LARGE_IMAGE
    // Read, so the payload is part of the image and not left out as unused.
    return bruvik_payload_size == 0 ? 1 : 0;
#else
    return 0;
#endif
}
