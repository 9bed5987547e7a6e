// Writes noise, bytes that no compressor can shorten, so that a compressed payload holds them
// as they are and a test can find them there:
//
//   make_noise OUTPUT SIZE
//
// The same SIZE always gives the same bytes (splitmix64 from a fixed seed).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_noise OUTPUT SIZE\n");
        return 1;
    }
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);
    std::string bytes(size, '\0');
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 8 == 0) {
            state += 0x9E3779B97F4A7C15u;
        }
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        bytes[i] = static_cast<char>(z >> (8 * (i % 8)));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_noise: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
