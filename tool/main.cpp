// bruvik-onefile: turns an application folder into one launcher executable for Windows.
// This file is the command line: the help texts, the options each command takes, and the
// mistakes that are usage errors (exit code 2); the commands themselves are in commands.cpp.

#include "tool/commands.h"
#include "tool/options.h"
#include "tool/text_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

// Goes to standard error when no command is given, which is a mistake, and to standard output when
// help is asked for.
const char usage_text[] =
    "usage: bruvik-onefile COMMAND ...\n"
    "\n"
    "Turns an application folder into one Windows executable that unpacks it, runs its main\n"
    "library's run_code and removes the files again.\n"
    "\n"
    "commands:\n"
    "  build APP_DIR -o APP.exe [options]     pack a folder into a launcher executable\n"
    "  build --payload PAYLOAD -o APP.exe     make a launcher executable of a ready payload\n"
    "  pack APP_DIR -o PAYLOAD [options]      write the payload only\n"
    "  list PAYLOAD|APP.exe                   list the files of a payload or an executable\n"
    "  verify PAYLOAD|APP.exe                 check that a payload or an executable is intact\n"
    "\n"
    "Run 'bruvik-onefile COMMAND --help' for the options of a command.\n";

// The options listed here must match those that command_build allows. The level's range and
// default are written out as text, while parse_level takes them from ZSTD_maxCLevel() and
// default_level, so a change there does not show here by itself.
const char build_help[] =
    "usage: bruvik-onefile build APP_DIR -o APP.exe [options]\n"
    "       bruvik-onefile build APP_DIR --run PROGRAM.exe [--run-args TEXT] -o APP.exe [options]\n"
    "       bruvik-onefile build --payload PAYLOAD -o APP.exe [options]\n"
    "\n"
    "Packs every file of APP_DIR (the main library first) into a Zstandard payload and writes\n"
    "APP.exe: a copy of the SDK's prebuilt launcher with the payload, the manifest, icon and\n"
    "version information, and the build-time strings added as sections. With --payload,\n"
    "embeds PAYLOAD byte for byte instead, once it has checked that PAYLOAD decodes to a\n"
    "complete list of files. No compiler or linker is needed.\n"
    "\n"
    "With --run, APP_DIR holds an ordinary program instead of a main library: the SDK's runner\n"
    "library goes first and starts PROGRAM.exe from the run directory with the --run-args text\n"
    "and then the executable's own arguments, with its standard handles and current directory,\n"
    "and passes on its exit code. A console program shows its output in a terminal only in an\n"
    "executable built with --console.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. APP.exe may lie inside APP_DIR: it is not packed.\n"
    "An existing APP.exe is replaced only by a complete new one.\n"
    "\n"
    "options:\n"
    "  -o, --output APP.exe    the executable to write (required)\n"
    "  --main NAME             the main library, relative to APP_DIR (default: main.dll, or\n"
    "                          the only .dll directly in APP_DIR)\n"
    "  --run PROGRAM.exe       the program to run, relative to APP_DIR, instead of a main\n"
    "                          library; a console program needs --console to write to a terminal\n"
    "  --run-args TEXT         command-line text that PROGRAM.exe gets before the executable's\n"
    "                          own arguments, as it is: quote inside it as the program expects\n"
    "  --payload PAYLOAD       embed this payload instead of packing a folder\n"
    "  --company TEXT          company name (default: empty)\n"
    "  --product TEXT          product name (default: the name of APP.exe without .exe)\n"
    "  --version A.B.C.D       file and product version, four numbers 0-65535 (default 1.0.0.0)\n"
    "  --description TEXT      file description (default: the product name)\n"
    "  --icon FILE.ico         the executable's icon (default: the bruvik icon)\n"
    "  --console               a console program: started from a terminal, the application\n"
    "                          writes to it and Ctrl+C reaches it (default: a GUI program,\n"
    "                          which opens no console window of its own)\n"
    "  --level N               Zstandard level 1-22 (default 19)\n"
    "  --no-checksum           leave out each frame's content checksum: saves 4 bytes and about\n"
    "                          3 % of the decoding time, but a damaged executable may then\n"
    "                          run its application on altered files\n"
    "  --sdk DIR               the launcher SDK (default: $BRUVIK_ONEFILE_SDK, else\n"
    "                          ../share/bruvik-onefile next to this program, else the\n"
    "                          source tree's build/windows/sdk)\n"
    "  -q, --quiet             print errors only: no progress, no summary\n"
    "  -h, --help              show this help\n"
    "\n"
    "On a terminal, a progress line on standard error shows how far the compression is.\n";

// Shares the wording on --main, --level, --no-checksum and links with the build help; a change of
// behaviour in packing has to be told in both texts.
const char pack_help[] =
    "usage: bruvik-onefile pack APP_DIR -o PAYLOAD [options]\n"
    "\n"
    "Writes the payload of APP_DIR: the magic ZEQ, then the Zstandard-compressed records of\n"
    "every file, the main library first.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. PAYLOAD may lie inside APP_DIR: it is not packed.\n"
    "An existing PAYLOAD is replaced only by a complete new one.\n"
    "\n"
    "options:\n"
    "  -o, --output PAYLOAD    the payload file to write (required)\n"
    "  --main NAME             the main library, relative to APP_DIR (default: main.dll, or\n"
    "                          the only .dll directly in APP_DIR)\n"
    "  --level N               Zstandard level 1-22 (default 19)\n"
    "  --no-checksum           leave out each frame's content checksum: saves 4 bytes and about\n"
    "                          3 % of the decoding time, but a damaged executable may then\n"
    "                          run its application on altered files\n"
    "  -q, --quiet             print errors only: no progress, no summary\n"
    "  -h, --help              show this help\n"
    "\n"
    "On a terminal, a progress line on standard error shows how far the compression is.\n";

// Help is the only option shown because command_read allows no others.
const char list_help[] =
    "usage: bruvik-onefile list PAYLOAD|APP.exe\n"
    "\n"
    "Lists the records of a payload, or of the payload built into a launcher executable: each\n"
    "file's size in bytes and its name, in payload order, then the totals. Everything is\n"
    "decoded, and every frame's checksum checked, as the launcher does: on damage the listing\n"
    "stops, says which file the damage falls into and exits with 1.\n"
    "\n"
    "options:\n"
    "  -h, --help              show this help\n";

// The exit codes promised here are what verify_command returns, which command_read and run pass on
// unchanged. A mistake in the command line ends with exit_usage instead.
const char verify_help[] =
    "usage: bruvik-onefile verify PAYLOAD|APP.exe\n"
    "\n"
    "Decodes a payload, or the payload built into a launcher executable, as the launcher does,\n"
    "and writes nothing but a one-line verdict. Exit code 0: it decodes, and the line says\n"
    "whether every frame carries a checksum that matches (a payload packed with --no-checksum\n"
    "or by another writer may carry none, and its damage can go unnoticed). Exit code 1: it is\n"
    "damaged or cannot be read; the line, on standard error, says which file the damage falls\n"
    "into. A launcher that fails to decode its payload ends with exit code 2 before the\n"
    "application starts.\n"
    "\n"
    "options:\n"
    "  -h, --help              show this help\n";

// command is either empty or a command's name with a space after it, since the format puts --help
// straight behind it: "build " gives 'bruvik-onefile build --help' and "" gives 'bruvik-onefile
// --help'. The exit code is returned so that a caller can print and leave in one statement.
int usage_error(const std::string& message, const char* command) {
    std::fprintf(stderr, "bruvik-onefile: %s (see 'bruvik-onefile %s--help')\n", message.c_str(),
                 command);
    return exit_usage;
}

// Parses the arguments after the command. allowed names the options that the command takes,
// with values except for the switches --console, --no-checksum and --quiet. False with a
// message on a usage error.
bool parse_options(int argc, char** argv, const std::vector<std::string>& allowed, Options& options,
                   std::string& error) {
    // Set by a bare --, after which even a name that starts with a dash is positional: 'pack -o
    // out -- -app' packs the folder -app.
    bool only_positional = false;
    // Starts behind the program's name and the command, which run has already read.
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        // A lone dash and an empty argument are positional too, so they count towards the one name
        // that a command expects.
        if (only_positional || argument.empty() || argument[0] != '-' || argument == "-") {
            options.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            only_positional = true;
            continue;
        }
        // Parsing goes on after a help option, so an unknown option further along is still a usage
        // error. Help is accepted by every command without being in its allowed list.
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            continue;
        }
        // Only long options are split, at the first equals sign: --run-args=a=b gives the value
        // a=b, and --product= gives an empty value that still counts as given. -o=x stays whole
        // and is refused as unknown.
        std::optional<std::string> inline_value;
        if (const std::size_t equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            inline_value = argument.substr(equals + 1);
            argument.resize(equals);
        }
        // The short forms are replaced before the lookup, because the allowed lists hold the long
        // names only. Messages about a missing value therefore say --output even when -o was
        // typed.
        if (argument == "-o") {
            argument = "--output";
        } else if (argument == "-q") {
            argument = "--quiet";
        }
        // Refused before a value is taken, so the message names the option itself and the argument
        // after it is never mistaken for its value.
        if (std::find(allowed.begin(), allowed.end(), argument) == allowed.end()) {
            error = "unknown option " + argument;
            return false;
        }
        // A switch leaves the loop before the code that takes a value, so the argument after it
        // stays free to be the folder. An attached value, as in --console=no, is an error, since
        // ignoring it would turn the switch on.
        if (argument == "--console") {
            if (inline_value) {
                error = "option --console takes no value";
                return false;
            }
            options.console = true;
            continue;
        }
        if (argument == "--no-checksum") {
            if (inline_value) {
                error = "option --no-checksum takes no value";
                return false;
            }
            options.no_checksum = true;
            continue;
        }
        if (argument == "--quiet") {
            if (inline_value) {
                error = "option --quiet takes no value";
                return false;
            }
            options.quiet = true;
            continue;
        }
        // The next argument is the value whatever it starts with, which lets --run-args take text
        // such as -v. It also means that '-o --quiet' writes to a file named --quiet. Advancing i
        // keeps the value from being parsed again as an argument.
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "option " + argument + " needs a value";
            return false;
        }
        // The targets are optionals so that a command can tell an option left out from one given
        // an empty text. An option that takes a value needs an entry here as well as in the
        // allowed list; with the list alone its value would be consumed and lost.
        const std::pair<const char*, std::optional<std::string>*> targets[] = {
            {"--main", &options.main_library}, {"--payload", &options.payload},
            {"--company", &options.company},   {"--product", &options.product},
            {"--version", &options.version},   {"--description", &options.description},
            {"--icon", &options.icon},         {"--level", &options.level},
            {"--sdk", &options.sdk},           {"--run", &options.run},
            {"--run-args", &options.run_args},
        };
        // output is a plain string, so an empty value given here is later reported as a missing
        // output. When an option is repeated, the last value wins, here and in the table.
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

// Checks only what can be judged from the command line itself, without looking at the disk, and
// leaves the rest to build_command. The checks run from parsing to combinations of options, and
// the first mistake found is the one reported.
int command_build(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv,
                       {"--output", "--main", "--payload", "--company", "--product", "--version",
                        "--description", "--icon", "--console", "--level", "--sdk", "--no-checksum",
                        "--quiet", "--run", "--run-args"},
                       options, error)) {
        return usage_error(error, "build ");
    }
    // Comes before the checks for required arguments, so that 'build --help' works with no folder
    // and no output.
    if (options.help) {
        std::fputs(build_help, stdout);
        return 0;
    }
    // A ready payload takes the folder's place, so the number of names wanted is exactly 0 or 1
    // and a surplus name is an error too.
    const std::size_t folders_wanted = options.payload ? 0 : 1;
    if (options.positional.size() != folders_wanted) {
        return usage_error(options.payload ? "--payload takes no APP_DIR" : "expected one APP_DIR",
                           "build ");
    }
    if (options.output.empty()) {
        return usage_error("the output is missing: -o APP.exe", "build ");
    }
    // The payload is embedded as it is, which leaves nothing to choose or compress. Whether
    // --level was given counts, not its number: --level 19 is refused here although it equals the
    // default.
    if (options.payload && (options.main_library || options.level || options.no_checksum)) {
        return usage_error(
            "--main, --level and --no-checksum belong to packing a folder, not to --payload",
            "build ");
    }
    // At most one of the two others is set by now, because --main together with --payload has been
    // refused above; the message can therefore name the right one by looking at payload alone.
    if (options.run && (options.main_library || options.payload)) {
        return usage_error("--run names the program instead of a main library: not with " +
                               std::string(options.payload ? "--payload" : "--main"),
                           "build ");
    }
    // Tests whether the option was given, so even an empty --run-args text needs --run.
    if (options.run_args && !options.run) {
        return usage_error("--run-args belongs to --run", "build ");
    }
    return build_command(options);
}

// The allowed list is shorter than that of build: options that concern the executable, such as
// --icon, --console or --run, end as unknown options. The level is passed on as text, unchecked at
// this stage.
int command_pack(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, {"--output", "--main", "--level", "--no-checksum", "--quiet"},
                       options, error)) {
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
    return pack_command(options);
}

// list and verify: one PAYLOAD or APP.exe, no options.
int command_read(int argc, char** argv, const char* help, int (*command)(const std::string&)) {
    // Taken from the command line so that one function serves both commands in its messages.
    // argv[1] is there, as run calls this only after it has matched a command; the added space is
    // what usage_error expects.
    const std::string name = std::string(argv[1]) + " ";
    Options options;
    std::string error;
    // With an empty allowed list even --quiet is unknown; what gets through is help, a bare -- and
    // names.
    if (!parse_options(argc, argv, {}, options, error)) {
        return usage_error(error, name.c_str());
    }
    if (options.help) {
        std::fputs(help, stdout);
        return 0;
    }
    if (options.positional.size() != 1) {
        return usage_error("expected one PAYLOAD or APP.exe", name.c_str());
    }
    // The function passed in by run does the work, and its result becomes the exit code.
    return command(options.positional[0]);
}

// Both entry points end here, with argv in UTF-8 on Windows and as the system gives it elsewhere.
// The value returned is the exit code of the process.
int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_usage;
    }
    const std::string command = argv[1];
    // These words are recognised only in the place of the command; after a command, -h and --help
    // are handled by parse_options and 'help' is an ordinary name.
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
        return command_read(argc, argv, list_help, list_command);
    }
    if (command == "verify") {
        return command_read(argc, argv, verify_help, verify_command);
    }
    // The empty name sends the user to the general help, since an unknown command has none of its
    // own.
    return usage_error("unknown command " + command, "");
}

} // namespace

#ifdef _WIN32
// The arguments as UTF-8, whatever the system's code page: the tool takes every text as UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        // On Windows wchar_t is one UTF-16 unit wide, so the characters can be read in place as
        // char16_t.
        arguments.push_back(utf16_to_utf8(std::u16string_view(
            reinterpret_cast<const char16_t*>(wide_argv[i]), std::wcslen(wide_argv[i]))));
    }
    // The pointers are taken in a second loop, once arguments has its final size. While it grows,
    // its strings may move, and a short string can keep its characters inside itself, so a pointer
    // taken earlier could dangle. arguments must also outlive the call of run.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // Ends the array with a null pointer, as the argv of an ordinary main does; argc does not
    // count it.
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
