#pragma once
// Generated contents of test payload records, shared by the fixture generator (native) and the
// tests that check what a reader delivered (native and Windows): the same seed and size always
// give the same bytes. The bytes are letters drawn at random, so they compress to about half,
// into real compressed blocks rather than runs.

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string fixture_contents(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 0x2545F4914F6CDD1Du;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 8 == 0) {
            // splitmix64
            state += 0x9E3779B97F4A7C15u;
        }
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        bytes[i] = static_cast<char>('a' + ((z >> (8 * (i % 8))) & 0x0F));
    }
    return bytes;
}

// 64-bit FNV-1a, fed in pieces: start from fixture_hash_start.
constexpr std::uint64_t fixture_hash_start = 0xCBF29CE484222325u;

inline std::uint64_t fixture_hash(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3u;
    }
    return hash;
}
