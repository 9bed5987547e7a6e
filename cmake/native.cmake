# Settings for the native configuration: the build tool and its tests.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(Threads REQUIRED)
add_compile_options(-Wall -Wextra)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${BRUVIK_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)
