#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for the payload's identity that an executable carries.

#include <array>
#include <cstdint>
#include <string_view>

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
