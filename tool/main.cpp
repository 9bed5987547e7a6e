// bruvik-onefile: turns an application folder into one launcher executable for Windows.
//
// Exit codes: 0 done; 1 the input was refused or the build failed (one line on stderr);
// 2 the command line itself is wrong (unknown command or option, a missing value).

#include "tool/payload_listing.h"
#include "tool/payload_writer.h"
#include "tool/sdk.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int exit_refused = 1;
constexpr int exit_usage = 2;
constexpr int default_level = 19;
constexpr std::size_t max_name_units = 1023;

const char usage_text[] =
    "usage: bruvik-onefile COMMAND ...\n"
    "\n"
    "Turns an application folder into one Windows executable that unpacks it, runs its main\n"
    "library's run_code and removes the files again.\n"
    "\n"
    "commands:\n"
    "  build APP_DIR -o APP.exe [options]     pack a folder and link the launcher executable\n"
    "  build --payload PAYLOAD -o APP.exe     link the launcher around a ready payload\n"
    "  pack APP_DIR -o PAYLOAD [options]      write the payload only\n"
    "  list PAYLOAD|APP.exe                   list the files of a payload or an executable\n"
    "\n"
    "Run 'bruvik-onefile COMMAND --help' for the options of a command.\n";

const char build_help[] =
    "usage: bruvik-onefile build APP_DIR -o APP.exe [options]\n"
    "       bruvik-onefile build --payload PAYLOAD -o APP.exe [options]\n"
    "\n"
    "Packs every file of APP_DIR (the main library first) into a Zstandard payload and links\n"
    "the launcher executable APP.exe around it, with its manifest, icon and version\n"
    "information. With --payload, embeds PAYLOAD byte for byte instead.\n"
    "\n"
    "options:\n"
    "  -o, --output APP.exe    the executable to write (required)\n"
    "  --main NAME             the main library, relative to APP_DIR (default: main.dll, or\n"
    "                          the only .dll directly in APP_DIR)\n"
    "  --payload PAYLOAD       embed this payload instead of packing a folder\n"
    "  --company TEXT          company name (default: empty)\n"
    "  --product TEXT          product name (default: the name of APP.exe without .exe)\n"
    "  --version A.B.C.D       file and product version, four numbers 0-65535 (default 1.0.0.0)\n"
    "  --description TEXT      file description (default: the product name)\n"
    "  --icon FILE.ico         the executable's icon (default: the bruvik icon)\n"
    "  --level N               Zstandard level 1-22 (default 19)\n"
    "  --sdk DIR               the launcher SDK (default: $BRUVIK_ONEFILE_SDK, else\n"
    "                          ../share/bruvik-onefile next to this program, else the\n"
    "                          source tree's build/windows/sdk)\n"
    "  -h, --help              show this help\n"
    "\n"
    "The cross toolchain is x86_64-w64-mingw32-g++-posix and x86_64-w64-mingw32-windres, or\n"
    "$BRUVIK_ONEFILE_CXX and $BRUVIK_ONEFILE_WINDRES.\n";

const char pack_help[] =
    "usage: bruvik-onefile pack APP_DIR -o PAYLOAD [options]\n"
    "\n"
    "Writes the payload of APP_DIR: the magic ZEQ, then the Zstandard-compressed records of\n"
    "every file, the main library first.\n"
    "\n"
    "options:\n"
    "  -o, --output PAYLOAD    the payload file to write (required)\n"
    "  --main NAME             the main library, relative to APP_DIR (default: main.dll, or\n"
    "                          the only .dll directly in APP_DIR)\n"
    "  --level N               Zstandard level 1-22 (default 19)\n"
    "  -h, --help              show this help\n";

const char list_help[] =
    "usage: bruvik-onefile list PAYLOAD|APP.exe\n"
    "\n"
    "Lists the records of a payload, or of the payload built into a launcher executable: each\n"
    "file's size in bytes and its name, in payload order, then the totals.\n"
    "\n"
    "options:\n"
    "  -h, --help              show this help\n";

struct Options {
    std::vector<std::string> positional;
    std::string output;
    std::optional<std::string> main_library;
    std::optional<std::string> payload;
    std::optional<std::string> company;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::string> level;
    std::optional<std::string> sdk;
    bool help = false;
};

int refuse(const std::string& message) {
    std::fprintf(stderr, "bruvik-onefile: %s\n", message.c_str());
    return exit_refused;
}

int usage_error(const std::string& message, const char* command) {
    std::fprintf(stderr, "bruvik-onefile: %s (see 'bruvik-onefile %s--help')\n", message.c_str(),
                 command);
    return exit_usage;
}

// Parses the arguments after the command. allowed names the value options that the command
// takes. False with a message on a usage error.
bool parse_options(int argc, char** argv, const std::vector<std::string>& allowed, Options& options,
                   std::string& error) {
    bool only_positional = false;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (only_positional || argument.empty() || argument[0] != '-' || argument == "-") {
            options.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            only_positional = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const std::size_t equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = argument.substr(equals + 1);
            argument.resize(equals);
        }
        if (argument == "-o") {
            argument = "--output";
        }
        if (std::find(allowed.begin(), allowed.end(), argument) == allowed.end()) {
            error = "unknown option " + argument;
            return false;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "option " + argument + " needs a value";
            return false;
        }
        const std::pair<const char*, std::optional<std::string>*> targets[] = {
            {"--main", &options.main_library}, {"--payload", &options.payload},
            {"--company", &options.company},   {"--product", &options.product},
            {"--version", &options.version},   {"--description", &options.description},
            {"--icon", &options.icon},         {"--level", &options.level},
            {"--sdk", &options.sdk},
        };
        if (argument == "--output") {
            options.output = value;
        }
        for (const auto& [name, target] : targets) {
            if (argument == name) {
                *target = value;
            }
        }
    }
    return true;
}

bool parse_level(const std::optional<std::string>& text, int& level, std::string& error) {
    level = default_level;
    if (!text) {
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || value < 1 || value > ZSTD_maxCLevel()) {
        error = "--level " + *text + ": expected a number from 1 to " +
                std::to_string(ZSTD_maxCLevel());
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

// True when name ends in extension (lower case), ignoring the case of ASCII letters.
bool has_extension(const std::string& name, const std::string& extension) {
    if (name.size() <= extension.size()) {
        return false;
    }
    std::string end = name.substr(name.size() - extension.size());
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == extension;
}

// The main library's name relative to the folder, with '/' between components, checked for
// the shape a record name must have.
bool normalise_main_name(const std::string& given, std::string& name, std::string& error) {
    const bool has_drive =
        given.size() >= 2 && given[1] == ':' && std::isalpha(static_cast<unsigned char>(given[0]));
    if (given.empty()) {
        error = "--main: the name is empty";
        return false;
    }
    if (given[0] == '/' || given[0] == '\\' || has_drive) {
        error = "--main " + given + ": an absolute name; name the library relative to APP_DIR";
        return false;
    }
    name.clear();
    std::size_t start = 0;
    while (start <= given.size()) {
        std::size_t end = given.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = given.size();
        }
        const std::string component = given.substr(start, end - start);
        if (component == "..") {
            error = "--main " + given + ": a '..' component leads out of APP_DIR";
            return false;
        }
        if (!component.empty() && component != ".") {
            name += name.empty() ? "" : "/";
            name += component;
        }
        start = end + 1;
    }
    std::u16string units;
    if (name.empty()) {
        error = "--main " + given + ": names no file";
        return false;
    }
    if (!utf8_to_utf16(name, units)) {
        error = "--main " + given + ": not valid UTF-8";
        return false;
    }
    if (units.size() > max_name_units) {
        error = "--main: the name has " + std::to_string(units.size()) +
                " UTF-16 units; the launcher takes at most 1023";
        return false;
    }
    return true;
}

// Checks the folder and settles the main library: the one named, else main.dll, else the only
// .dll at the top level.
bool choose_main_library(const fs::path& folder, const std::optional<std::string>& given,
                         std::string& name, std::string& error) {
    std::error_code code;
    if (!fs::is_directory(folder, code)) {
        error = folder.string() + ": no such folder";
        return false;
    }
    bool any_file = false;
    for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end;
         it.increment(code)) {
        if (it->is_regular_file(code)) {
            any_file = true;
            break;
        }
    }
    if (code) {
        error = folder.string() + ": cannot read the folder: " + code.message();
        return false;
    }
    if (!any_file) {
        error = folder.string() + ": the folder holds no files";
        return false;
    }
    if (given) {
        if (!normalise_main_name(*given, name, error)) {
            return false;
        }
        if (!fs::is_regular_file(folder / fs::path(name), code)) {
            error = "--main " + *given + ": no such file in " + folder.string();
            return false;
        }
        return true;
    }
    if (fs::is_regular_file(folder / "main.dll", code)) {
        name = "main.dll";
        return true;
    }
    std::vector<std::string> libraries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, code)) {
        std::error_code ignored;
        const std::string file = entry.path().filename().string();
        if (entry.is_regular_file(ignored) && has_extension(file, ".dll")) {
            libraries.push_back(file);
        }
    }
    if (libraries.size() == 1) {
        name = libraries[0];
        return true;
    }
    error = folder.string() + ": no main library (no main.dll, and " +
            (libraries.empty() ? std::string("no other .dll")
                               : std::to_string(libraries.size()) + " .dll files") +
            " at the top level); name it with --main";
    return false;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Collects the folder's records and writes their payload to output.
bool pack_folder(const fs::path& folder, const std::optional<std::string>& main_option, int level,
                 const fs::path& output, std::size_t& record_count, std::uint64_t& input_bytes,
                 std::uint64_t& payload_bytes, std::string& error) {
    std::string main_library;
    if (!choose_main_library(folder, main_option, main_library, error)) {
        return false;
    }
    std::vector<PayloadRecord> records;
    if (!collect_folder_records(folder, main_library, records, error)) {
        return false;
    }
    PayloadWriteOptions options;
    options.compression_level = level;
    // A progress line only for a person watching, and only when there is time to watch.
    const bool show_progress = isatty(fileno(stderr)) != 0;
    int shown_percent = -1;
    if (show_progress) {
        options.progress = [&shown_percent](std::uint64_t done, std::uint64_t total) {
            if (total < (std::uint64_t{32} << 20)) {
                return;
            }
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != shown_percent) {
                shown_percent = percent;
                std::fprintf(stderr, "\rbruvik-onefile: packing %3d%% of %s", percent,
                             megabytes(total).c_str());
                std::fflush(stderr);
            }
        };
    }
    const PayloadWriteResult result = write_payload(output, records, options);
    if (shown_percent >= 0) {
        std::fputc('\n', stderr);
    }
    if (!result) {
        error = result.error;
        return false;
    }
    record_count = records.size();
    input_bytes = 0;
    for (const PayloadRecord& record : records) {
        input_bytes += record.size;
    }
    payload_bytes = result.payload_length;
    return true;
}

bool read_file(const fs::path& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// An .ico file: a header of type 1 with at least one image, every image inside the file.
bool check_icon(const std::string& path, std::string& error) {
    std::string data;
    std::error_code code;
    if (!fs::is_regular_file(path, code) || !read_file(path, data)) {
        error = "--icon " + path + ": cannot read the file";
        return false;
    }
    auto le = [&data](std::size_t at, int count) {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(data[at + i]);
        }
        return value;
    };
    bool valid = data.size() >= 6 && le(0, 2) == 0 && le(2, 2) == 1 && le(4, 2) > 0 &&
                 data.size() >= 6 + 16 * le(4, 2);
    for (std::uint64_t i = 0; valid && i < le(4, 2); ++i) {
        const std::uint64_t size = le(6 + 16 * i + 8, 4);
        const std::uint64_t offset = le(6 + 16 * i + 12, 4);
        valid = size > 0 && offset <= data.size() && size <= data.size() - offset;
    }
    if (!valid) {
        error = "--icon " + path + ": not an .ico file";
        return false;
    }
    return true;
}

// A build-time string: valid UTF-8, since it goes into the code and the version information.
bool check_text(const char* option, const std::string& text, std::string& error) {
    std::u16string units;
    if (!utf8_to_utf16(text, units)) {
        error = std::string(option) + ": not valid UTF-8";
        return false;
    }
    return true;
}

int command_build(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv,
                       {"--output", "--main", "--payload", "--company", "--product", "--version",
                        "--description", "--icon", "--level", "--sdk"},
                       options, error)) {
        return usage_error(error, "build ");
    }
    if (options.help) {
        std::fputs(build_help, stdout);
        return 0;
    }
    const std::size_t folders_wanted = options.payload ? 0 : 1;
    if (options.positional.size() != folders_wanted) {
        return usage_error(options.payload ? "--payload takes no APP_DIR" : "expected one APP_DIR",
                           "build ");
    }
    if (options.output.empty()) {
        return usage_error("the output is missing: -o APP.exe", "build ");
    }
    if (options.payload && (options.main_library || options.level)) {
        return usage_error("--main and --level belong to packing a folder, not to --payload",
                           "build ");
    }
    const fs::path output = fs::path(options.output);
    std::string stem = output.filename().string();
    if (has_extension(stem, ".exe")) {
        stem.resize(stem.size() - 4);
    }

    LauncherInputs inputs;
    inputs.company = options.company.value_or("");
    inputs.product = options.product.value_or(stem);
    inputs.version = options.version.value_or("1.0.0.0");
    inputs.description = options.description.value_or(inputs.product);
    inputs.file_name = output.filename().string();
    unsigned numbers[4];
    int level = default_level;
    if (!check_text("--company", inputs.company, error) ||
        !check_text("--product", inputs.product, error) ||
        !check_text("--description", inputs.description, error) ||
        !check_text("-o", inputs.file_name, error) || !parse_level(options.level, level, error)) {
        return refuse(error);
    }
    if (!parse_version(inputs.version, numbers)) {
        return refuse("--version " + inputs.version +
                      ": expected four numbers from 0 to 65535, like 1.2.3.4");
    }
    if (options.icon) {
        if (!check_icon(*options.icon, error)) {
            return refuse(error);
        }
        inputs.icon = fs::path(*options.icon);
    }
    // Everything that can fail quickly is checked before the folder is packed.
    fs::path sdk;
    Toolchain toolchain;
    if (!find_sdk(options.sdk.value_or(""), sdk, error) || !find_toolchain(toolchain, error)) {
        return refuse(error);
    }

    std::size_t record_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    fs::path packed;
    if (options.payload) {
        std::error_code code;
        inputs.payload = fs::path(*options.payload);
        if (!fs::is_regular_file(inputs.payload, code)) {
            return refuse("--payload " + *options.payload + ": cannot read the file");
        }
        payload_bytes = fs::file_size(inputs.payload, code);
    } else {
        packed = output;
        packed += ".payload";
        if (!pack_folder(fs::path(options.positional[0]), options.main_library, level, packed,
                         record_count, input_bytes, payload_bytes, error)) {
            return refuse(error);
        }
        inputs.payload = packed;
    }
    const bool linked = link_launcher(sdk, toolchain, inputs, output, error);
    if (!packed.empty()) {
        std::error_code ignored;
        fs::remove(packed, ignored);
    }
    if (!linked) {
        return refuse(error);
    }
    if (options.payload) {
        std::printf("bruvik-onefile: wrote %s (payload of %s)\n", options.output.c_str(),
                    megabytes(payload_bytes).c_str());
    } else {
        std::printf("bruvik-onefile: wrote %s (%zu files, %s packed into %s)\n",
                    options.output.c_str(), record_count, megabytes(input_bytes).c_str(),
                    megabytes(payload_bytes).c_str());
    }
    return 0;
}

int command_pack(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, {"--output", "--main", "--level"}, options, error)) {
        return usage_error(error, "pack ");
    }
    if (options.help) {
        std::fputs(pack_help, stdout);
        return 0;
    }
    if (options.positional.size() != 1) {
        return usage_error("expected one APP_DIR", "pack ");
    }
    if (options.output.empty()) {
        return usage_error("the output is missing: -o PAYLOAD", "pack ");
    }
    int level = default_level;
    if (!parse_level(options.level, level, error)) {
        return refuse(error);
    }
    std::size_t record_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t payload_bytes = 0;
    if (!pack_folder(fs::path(options.positional[0]), options.main_library, level,
                     fs::path(options.output), record_count, input_bytes, payload_bytes, error)) {
        return refuse(error);
    }
    std::printf("bruvik-onefile: wrote %s (%zu files, %s packed into %s)\n", options.output.c_str(),
                record_count, megabytes(input_bytes).c_str(), megabytes(payload_bytes).c_str());
    return 0;
}

int command_list(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, {}, options, error)) {
        return usage_error(error, "list ");
    }
    if (options.help) {
        std::fputs(list_help, stdout);
        return 0;
    }
    if (options.positional.size() != 1) {
        return usage_error("expected one PAYLOAD or APP.exe", "list ");
    }
    const std::string& path = options.positional[0];
    std::string data;
    std::error_code code;
    if (!fs::is_regular_file(fs::path(path), code) || !read_file(fs::path(path), data)) {
        return refuse(path + ": cannot read the file");
    }
    std::string_view payload = data;
    if (payload.substr(0, 2) == "MZ" && !find_payload_in_executable(data, payload, error)) {
        return refuse(path + ": " + error);
    }
    std::vector<ListedRecord> records;
    const bool complete = read_payload_records(payload, records, error);
    std::uint64_t total = 0;
    for (const ListedRecord& record : records) {
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(record.size),
                    record.name.c_str());
        total += record.size;
    }
    if (!complete) {
        std::fflush(stdout);
        return refuse(path + ": " + error);
    }
    std::printf("%12llu  (%zu files; payload of %zu bytes)\n",
                static_cast<unsigned long long>(total), records.size(), payload.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_usage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (command == "build") {
        return command_build(argc, argv);
    }
    if (command == "pack") {
        return command_pack(argc, argv);
    }
    if (command == "list") {
        return command_list(argc, argv);
    }
    return usage_error("unknown command " + command, "");
}
