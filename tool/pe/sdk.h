#pragma once
// The launcher SDK that the Windows build produces: the prebuilt launchers and the files of
// their resources.
//
// SDK layout (installed as <prefix>/share/bruvik-onefile, built as <windows build>/sdk):
//   launcher/bruvik-launcher.exe          the launcher, GUI subsystem (wWinMain)
//   launcher/bruvik-launcher-console.exe  the launcher, console subsystem (wmain)
//   resources/launcher.manifest           the application manifest
//   resources/bruvik.ico                  the default icon
//   launcher/bruvik-run.dll               the runner library of build --run, which starts an
//                                         ordinary program (needed only for --run)
// The launchers carry no payload, no resources and no build-time strings: the tool adds them as
// sections of a copy (tool/pe/launcher_image.h).

#include <filesystem>
#include <string>

constexpr const char* sdk_gui_launcher = "launcher/bruvik-launcher.exe";
constexpr const char* sdk_console_launcher = "launcher/bruvik-launcher-console.exe";
constexpr const char* sdk_manifest = "resources/launcher.manifest";
constexpr const char* sdk_default_icon = "resources/bruvik.ico";
constexpr const char* sdk_runner_library = "launcher/bruvik-run.dll";

// Finds the SDK: sdk_option when given, else $BRUVIK_ONEFILE_SDK, else
// <tool's directory>/../share/bruvik-onefile, else the SDK of the source tree's Windows build.
// False with a one-line message when none is complete.
bool find_sdk(const std::string& sdk_option, std::filesystem::path& sdk, std::string& error);

// True when version is four dot-separated decimal numbers of 0 to 65535; their values go to
// numbers.
bool parse_version(const std::string& version, unsigned (&numbers)[4]);

// The path of the running build tool itself, or empty when the system cannot tell.
std::filesystem::path own_executable_path();
