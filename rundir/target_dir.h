#pragma once
// The run directory's path, as the target template expands to it.

#include <cstddef>

// In UTF-16 units, the terminating NUL included.
constexpr std::size_t target_dir_capacity = 4096;
