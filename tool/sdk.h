#pragma once
// The launcher SDK that the Windows build produces, the cross toolchain, and the link of a
// launcher executable from them.
//
// SDK layout (installed as <prefix>/share/bruvik-onefile, built as <windows build>/sdk):
//   lib/libbruvik_launcher_core.a    the launcher's code
//   lib/libzstd.a                    libzstd for Windows
//   lib/launcher_entry.o             the runtime entry (wWinMain)
//   resources/payload.S.in           the payload embedding, @PAYLOAD_FILE@ and @PAYLOAD_SYMBOL@
//   resources/build_config.h.in      the build-time strings, @BUILD_...@
//   resources/build_strings.c        the build-time strings as the launcher's wide constants
//   resources/launcher.rc            manifest, icon group and version information
//   resources/launcher.manifest
//   resources/bruvik.ico             the default icon

#include <filesystem>
#include <string>

struct Toolchain {
    std::string cxx;     // x86_64-w64-mingw32-g++-posix or $BRUVIK_ONEFILE_CXX
    std::string windres; // x86_64-w64-mingw32-windres or $BRUVIK_ONEFILE_WINDRES
};

// Finds the SDK: sdk_option when given, else $BRUVIK_ONEFILE_SDK, else
// <tool's directory>/../share/bruvik-onefile, else the SDK of the source tree's Windows build.
// False with a one-line message when none is complete.
bool find_sdk(const std::string& sdk_option, std::filesystem::path& sdk, std::string& error);

// Finds the cross compiler and the resource compiler. False with a one-line message when one is
// missing.
bool find_toolchain(Toolchain& toolchain, std::string& error);

// What goes into one launcher executable besides the SDK's code.
struct LauncherInputs {
    std::filesystem::path payload; // the payload file, embedded byte for byte
    std::string company;           // UTF-8
    std::string product;
    std::string version; // A.B.C.D, each 0 to 65535
    std::string description;
    std::string file_name;      // the executable's file name, for the version information
    std::filesystem::path icon; // empty: the SDK's default icon
};

// Links the launcher executable to output, a file that the caller owns and puts in place
// (tool/output_file.h); on failure it may hold anything. False with a one-line message on
// failure; the toolchain's own messages have then gone to stderr.
bool link_launcher(const std::filesystem::path& sdk, const Toolchain& toolchain,
                   const LauncherInputs& inputs, const std::filesystem::path& output,
                   std::string& error);

// The text as it goes between double quotes into both the C source and the resource script:
// printable ASCII as it is, UTF-8 sequences as they are (compiled with the UTF-8 code page),
// and the double quote, the backslash, the question mark and control characters as octal
// escapes, which the C compiler and windres read alike.
std::string escape_build_string(const std::string& text);

// True when version is four dot-separated decimal numbers of 0 to 65535; their values go to
// numbers.
bool parse_version(const std::string& version, unsigned (&numbers)[4]);
