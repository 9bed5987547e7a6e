// bruvik-onefile: turns an application folder into one launcher executable for Windows.
// This file is the command line, parsed by CLI11: the commands and their options, the help
// texts, and the mistakes that are usage errors (exit code 2); the commands themselves are in
// commands.cpp.

#include "tool/cli/commands.h"
#include "tool/cli/options.h"
#include "tool/text_conversion.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const char usage_text[] =
    "usage: bruvik-onefile COMMAND ...\n"
    "       bruvik-onefile --version\n"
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
    "Run 'bruvik-onefile COMMAND --help' for the options of a command, 'bruvik-onefile\n"
    "--version' for the version of this tool.\n";

// The texts of the options that build and pack share.
const char main_text[] = "the main library, relative to APP_DIR (default: main.dll, or\n"
                         "the only .dll directly in APP_DIR)";
const char level_text[] = "Zstandard level 1-22 (default 19)";
const char no_checksum_text[] = "leave out each frame's content checksum: saves 4 bytes and about\n"
                                "3 % of the decoding time, but a damaged executable may then\n"
                                "run its application on altered files";
const char single_frame_text[] = "one frame without an index, decoded front to back on one\n"
                                 "core (default: an index and frames of 32 MiB, which the\n"
                                 "launcher decodes on several cores)";
const char target_dir_text[] = "where the executable unpacks to, a template of the variables\n"
                               "below (default: {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM})";
const char cache_text[] = "unpack once into a cache below {CACHE_DIR} and run from it\n"
                          "on every later start (see 'Cached start' below)";
const char quiet_text[] = "print errors only: no progress, no summary";
const char progress_text[] =
    "\nOn a terminal, a progress line on standard error shows how far the compression is.";

// The build command's footer: the template variables, then the progress note.
const char target_dir_footer[] =
    "\nTarget templates. --target-dir takes literal text with {NAME} variables (any case);\n"
    "the launcher expands it at every start, in both of its processes. Examples show what a\n"
    "variable gives on a typical machine:\n"
    "  {TEMP}             the user's temp folder      C:\\Users\\ann\\AppData\\Local\\Temp\n"
    "  {HOME}             the user's profile folder   C:\\Users\\ann\n"
    "  {CACHE_DIR}        local application data      C:\\Users\\ann\\AppData\\Local\n"
    "  {PROGRAM}          argv[0] as typed            C:\\Tools\\app.exe\n"
    "  {PROGRAM_BASE}     argv[0] without .exe        C:\\Tools\\app\n"
    "  {PROGRAM_DIR}      argv[0] up to its last \\    C:\\Tools\n"
    "  {COMPANY}          --company                   Example Co\n"
    "  {PRODUCT}          --product                   app\n"
    "  {VERSION}          --version                   1.2.0.0\n"
    "  {FILE_VERSION}     --version                   1.2.0.0\n"
    "  {PRODUCT_VERSION}  --version                   1.2.0.0\n"
    "  {PAYLOAD_ID}       the payload's digest        3f0c9a1e5b7d24c68e01f2a3b4c5d6e7\n"
    "  {PID}              the launcher's process id   4660\n"
    "  {TIME_US}          microsecond of the start    042000\n"
    "  {RANDOM}           11 random characters        IQHFT9HQGrI\n"
    "  {TIME}             start time, 100 ns units    133790000000000000\n"
    "It must begin with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM}, {PROGRAM_BASE},\n"
    "a drive or a share. {PID}, {TIME_US}, {RANDOM} and {TIME} make it per-run and belong in\n"
    "its last folder name, which also needs text of its own: that directory is new for every\n"
    "start and removed at its end, and leftovers of that name form are swept. A template\n"
    "without them is a cache and needs {PAYLOAD_ID} in its last folder name.\n"
    "\nCached start. A cache is unpacked by the first start (into a private sibling, sealed,\n"
    "then renamed into place) and checked and used by later ones, which start the application\n"
    "in their own process and set BRUVIK_ONEFILE_CACHED=1. --cache stands for\n"
    "{CACHE_DIR}\\bruvik-onefile\\{COMPANY}\\{PRODUCT}\\{VERSION}_{PAYLOAD_ID} (no {COMPANY}\\\n"
    "without --company); delete that folder to clear it.\n";

const char build_usage[] =
    "usage: bruvik-onefile build APP_DIR -o APP.exe [options]\n"
    "       bruvik-onefile build APP_DIR --run PROGRAM.exe [--run-args TEXT] -o APP.exe [options]\n"
    "       bruvik-onefile build --payload PAYLOAD [--run-args TEXT] -o APP.exe [options]\n";

const char build_description[] =
    "Packs every file of APP_DIR (the main library first) into a Zstandard payload and writes\n"
    "APP.exe: a copy of the SDK's prebuilt launcher with the payload, the manifest, icon and\n"
    "version information, and the build-time strings added as sections. With --payload,\n"
    "embeds PAYLOAD byte for byte instead, once it has checked that PAYLOAD decodes to a\n"
    "complete list of files. No compiler or linker is needed.\n"
    "\n"
    "With --run, APP_DIR holds an ordinary program instead of a main library: the SDK's runner\n"
    "library goes first and starts PROGRAM.exe from the run directory with the --run-args text\n"
    "and then the executable's own arguments, with its standard handles and current directory,\n"
    "and passes on its exit code. The executable is a console program when PROGRAM.exe is one,\n"
    "else a GUI program, unless --console or --gui says otherwise. In the --run-args text\n"
    "{RUN_DIR} stands for the run directory (quote it: \"{RUN_DIR}\\app\\main.js\"). With\n"
    "--payload, --run-args replaces the arguments of a payload packed with --run, without\n"
    "packing again.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. APP.exe may lie inside APP_DIR: it is not packed.\n"
    "An existing APP.exe is replaced only by a complete new one. The tool's own temporary\n"
    "files (.bruvik-onefile-PID-RANDOM.tmp, of this build, of another one running, or left by\n"
    "a build that was killed) are not packed; a left one gets a warning. Names that Windows\n"
    "cannot create, and names that differ only in case, are refused.";

const char pack_description[] =
    "Writes the payload of APP_DIR: the magic ZEQ, then the Zstandard-compressed records of\n"
    "every file, the main library first. With --run, the payload of a folder whose program is an\n"
    "ordinary executable, as build --run packs it: 'build --payload PAYLOAD' makes it an\n"
    "executable, and its --run-args there replace the ones packed.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. PAYLOAD may lie inside APP_DIR: it is not packed.\n"
    "An existing PAYLOAD is replaced only by a complete new one. The tool's own temporary\n"
    "files (.bruvik-onefile-PID-RANDOM.tmp, of this build, of another one running, or left by\n"
    "a build that was killed) are not packed; a left one gets a warning. Names that Windows\n"
    "cannot create, and names that differ only in case, are refused.";

const char list_description[] =
    "Lists the records of a payload, or of the payload built into a launcher executable: each\n"
    "file's size in bytes and its name, in payload order, then the totals. Everything is\n"
    "decoded, and every frame's checksum checked, as the launcher does: on damage the listing\n"
    "stops, says which file the damage falls into and exits with 1.";

const char verify_description[] =
    "Decodes a payload, or the payload built into a launcher executable, as the launcher does,\n"
    "and writes nothing but a one-line verdict. Exit code 0: it decodes, and the line says\n"
    "whether every frame carries a checksum that matches (a payload packed with --no-checksum\n"
    "or by another writer may carry none, and its damage can go unnoticed). Exit code 1: it is\n"
    "damaged or cannot be read; the line, on standard error, says which file the damage falls\n"
    "into. A launcher that fails to decode its payload ends with exit code 2 before the\n"
    "application starts.";

// A command's help in the tool's own layout: its usage lines, its description, then each option
// with its names, its value and its description (continuation lines indented under the first),
// then the footer.
class CommandHelp : public CLI::FormatterBase {
  public:
    explicit CommandHelp(std::string usage) : usage_(std::move(usage)) {}

    std::string make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const override {
        std::string text = usage_ + "\n" + command->get_description() + "\n\noptions:\n";
        for (const CLI::Option* option : command->get_options()) {
            if (option->nonpositional()) {
                text += option_line(*option);
            }
        }
        const std::string footer = command->get_footer();
        return text + footer + (footer.empty() ? "" : "\n");
    }

  private:
    static std::string option_line(const CLI::Option& option) {
        constexpr std::size_t description_column = 26;
        std::string names;
        for (const std::string& name : option.get_snames()) {
            names += (names.empty() ? "-" : ", -") + name;
        }
        for (const std::string& name : option.get_lnames()) {
            names += (names.empty() ? "--" : ", --") + name;
        }
        if (option.get_type_size() > 0) {
            names += " " + option.get_type_name();
        }
        std::string line = "  " + names;
        line.append(line.size() + 1 < description_column ? description_column - line.size() : 1,
                    ' ');
        for (const char c : option.get_description()) {
            line += c;
            if (c == '\n') {
                line.append(description_column, ' ');
            }
        }
        return line + "\n";
    }

    std::string usage_;
};

// A command of the tool, with help in the tool's layout; finish_command adds -h, --help after
// its options, so that the help lists it last.
CLI::App* add_command(CLI::App& tool, const char* name, std::string usage, std::string description,
                      std::string footer = "") {
    CLI::App* command = tool.add_subcommand(name, std::move(description));
    command->formatter(std::make_shared<CommandHelp>(std::move(usage)));
    command->footer(std::move(footer));
    command->set_help_flag();
    // What the command does not know is reported by take_leftovers, in the tool's words.
    command->allow_extras();
    return command;
}

// An option with a text value; target stays empty when the option is not given.
CLI::Option* add_text(CLI::App* command, const char* names, std::optional<std::string>& target,
                      const char* value_name, const char* description) {
    return command
        ->add_option_function<std::string>(
            names, [&target](const std::string& value) { target = value; }, description)
        ->type_name(value_name);
}

// A switch: given a value (--console=yes) it is a usage error.
CLI::Option* add_switch(CLI::App* command, const char* names, bool& target,
                        const char* description) {
    return command->add_flag(names, target, description)->disable_flag_override();
}

// --run and --run-args, which build and pack share.
void add_run_options(CLI::App* command, Options& options) {
    add_text(command, "--run", options.run, "PROGRAM.exe",
             "the program to run, relative to APP_DIR, instead of a main\n"
             "library: a 64-bit Windows program");
    add_text(command, "--run-args", options.run_args, "TEXT",
             "command-line text that PROGRAM.exe gets before the executable's\n"
             "own arguments, as it is: quote inside it as the program expects;\n"
             "{RUN_DIR} stands for the run directory");
}

// The mistakes of --run and --run-args in build and pack: a message, or empty.
std::string run_option_mistake(const Options& options) {
    if (options.run && (options.main_library || options.payload)) {
        return "--run names the program instead of a main library: not with " +
               std::string(options.payload
                               ? "--payload (a payload packed with --run keeps its program; "
                                 "--run-args changes its arguments)"
                               : "--main");
    }
    if (options.run_args && !options.run && !options.payload) {
        return "--run-args belongs to --run";
    }
    return "";
}

void finish_command(CLI::App* command) {
    command->set_help_flag("-h,--help", "show this help");
}

int usage_error(const std::string& message, const std::string& command) {
    std::fprintf(stderr, "bruvik-onefile: %s (see 'bruvik-onefile %s--help')\n", message.c_str(),
                 command.empty() ? "" : (command + " ").c_str());
    return exit_usage;
}

// CLI11's message in the tool's words where it has its own for the mistake.
std::string usage_message(const CLI::ParseError& error) {
    const std::string message = error.what();
    const std::string flag_value = " was given a disallowed flag override";
    const std::string missing = " missing";
    if (message.size() > flag_value.size() &&
        message.compare(message.size() - flag_value.size(), flag_value.size(), flag_value) == 0) {
        return "option --" + message.substr(0, message.size() - flag_value.size()) +
               " takes no value";
    }
    const std::size_t colon = message.find(": ");
    if (colon != std::string::npos && message.size() > missing.size() &&
        message.compare(message.size() - missing.size(), missing.size(), missing) == 0) {
        return "option " + message.substr(0, colon) + " needs a value";
    }
    return message;
}

// The words that the command did not take: its unknown options, which are usage errors, and
// the words after "--" that CLI11 hands back to the tool, which belong to positional. Returns
// the message for the first unknown option, or empty.
std::string take_leftovers(const CLI::App& tool, const CLI::App& command,
                           std::vector<std::string>& positional) {
    for (const std::string& word : command.remaining()) {
        if (word != "--") {
            return "unknown option " + word.substr(0, word.find('='));
        }
    }
    for (const std::string& word : tool.remaining()) {
        positional.push_back(word);
    }
    return "";
}

// CLI11 reads "--name=" followed by a word as that word given to --name; here, as before, it
// is the empty value.
std::vector<std::string> split_empty_values(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::vector<std::string> split;
    bool options_end = false;
    for (const std::string& word : words) {
        options_end = options_end || word == "--";
        if (!options_end && word.size() > 3 && word.compare(0, 2, "--") == 0 &&
            word.find('=') == word.size() - 1) {
            split.push_back(word.substr(0, word.size() - 1));
            split.emplace_back();
        } else {
            split.push_back(word);
        }
    }
    return split;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_usage;
    }
    if (std::string(argv[1]) == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }

    CLI::App tool("", "bruvik-onefile");
    tool.formatter(std::make_shared<CLI::FormatterLambda>(
        [](const CLI::App*, std::string, CLI::AppFormatMode) { return std::string(usage_text); }));
    tool.set_help_flag("-h,--help");
    tool.set_version_flag("--version", "bruvik-onefile " BRUVIK_ONEFILE_VERSION);
    tool.allow_extras();
    // As before: the last of an option given twice holds.
    tool.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    Options options;
    CLI::App* build = add_command(tool, "build", build_usage, build_description,
                                  std::string(target_dir_footer) + progress_text);
    build->add_option("-o,--output", options.output, "the executable to write (required)")
        ->type_name("APP.exe");
    add_text(build, "--main", options.main_library, "NAME", main_text);
    add_run_options(build, options);
    add_text(build, "--payload", options.payload, "PAYLOAD",
             "embed this payload instead of packing a folder");
    add_text(build, "--company", options.company, "TEXT", "company name (default: empty)");
    add_text(build, "--product", options.product, "TEXT",
             "product name (default: the name of APP.exe without .exe)");
    add_text(build, "--version", options.version, "A.B.C.D",
             "file and product version, four numbers 0-65535 (default 1.0.0.0)");
    add_text(build, "--description", options.description, "TEXT",
             "file description (default: the product name)");
    add_text(build, "--icon", options.icon, "FILE.ico",
             "the executable's icon (default: the bruvik icon)");
    add_switch(build, "--console", options.console,
               "a console program: started from a terminal, the application\n"
               "writes to it and Ctrl+C reaches it (default: a GUI program,\n"
               "which opens no console window of its own; with --run, what\n"
               "PROGRAM.exe is)");
    add_switch(build, "--gui", options.gui,
               "a GUI program, even when the --run program is a console one");
    add_text(build, "--target-dir", options.target_dir, "TEMPLATE", target_dir_text);
    add_switch(build, "--cache", options.cache, cache_text);
    add_text(build, "--level", options.level, "N", level_text);
    add_switch(build, "--no-checksum", options.no_checksum, no_checksum_text);
    add_switch(build, "--single-frame", options.single_frame, single_frame_text);
    add_text(build, "--sdk", options.sdk, "DIR",
             "the launcher SDK (default: $BRUVIK_ONEFILE_SDK, else\n"
             "../share/bruvik-onefile next to this program, else the\n"
             "source tree's build/windows/sdk)");
    add_switch(build, "-q,--quiet", options.quiet, quiet_text);
    build->add_option("APP_DIR", options.positional);
    finish_command(build);

    CLI::App* pack =
        add_command(tool, "pack",
                    "usage: bruvik-onefile pack APP_DIR -o PAYLOAD [options]\n"
                    "       bruvik-onefile pack APP_DIR --run PROGRAM.exe [--run-args TEXT] -o "
                    "PAYLOAD [options]\n",
                    pack_description, progress_text);
    pack->add_option("-o,--output", options.output, "the payload file to write (required)")
        ->type_name("PAYLOAD");
    add_text(pack, "--main", options.main_library, "NAME", main_text);
    add_run_options(pack, options);
    add_text(pack, "--level", options.level, "N", level_text);
    add_switch(pack, "--no-checksum", options.no_checksum, no_checksum_text);
    add_switch(pack, "--single-frame", options.single_frame, single_frame_text);
    add_text(pack, "--sdk", options.sdk, "DIR",
             "the launcher SDK, whose runner library --run packs (default:\n"
             "as for build)");
    add_switch(pack, "-q,--quiet", options.quiet, quiet_text);
    pack->add_option("APP_DIR", options.positional);
    finish_command(pack);

    CLI::App* list =
        add_command(tool, "list", "usage: bruvik-onefile list PAYLOAD|APP.exe\n", list_description);
    list->add_option("PAYLOAD", options.positional);
    finish_command(list);

    CLI::App* verify = add_command(tool, "verify", "usage: bruvik-onefile verify PAYLOAD|APP.exe\n",
                                   verify_description);
    verify->add_option("PAYLOAD", options.positional);
    finish_command(verify);

    const std::vector<std::string> words = split_empty_values(argc, argv);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    CLI::App* command = nullptr;
    try {
        tool.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(tool.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return 0;
    } catch (const CLI::ParseError& error) {
        const std::vector<CLI::App*> parsed = tool.get_subcommands();
        return usage_error(usage_message(error), parsed.empty() ? "" : parsed[0]->get_name());
    }
    for (CLI::App* candidate : {build, pack, list, verify}) {
        command = candidate->parsed() ? candidate : command;
    }
    if (command == nullptr) {
        const std::vector<std::string> words_left = tool.remaining();
        return usage_error(
            words_left.empty() ? "no command given" : "unknown command " + words_left[0], "");
    }
    const std::string name = command->get_name();
    if (const std::string unknown = take_leftovers(tool, *command, options.positional);
        !unknown.empty()) {
        return usage_error(unknown, name);
    }

    if (command == build) {
        const std::size_t folders_wanted = options.payload ? 0 : 1;
        if (options.positional.size() != folders_wanted) {
            return usage_error(
                options.payload ? "--payload takes no APP_DIR" : "expected one APP_DIR", name);
        }
        if (options.output.empty()) {
            return usage_error("the output is missing: -o APP.exe", name);
        }
        if (options.payload && (options.main_library || options.level || options.no_checksum ||
                                options.single_frame)) {
            return usage_error("--main, --level, --single-frame and --no-checksum belong to "
                               "packing a folder, not to --payload",
                               name);
        }
        if (options.console && options.gui) {
            return usage_error("--console and --gui exclude each other", name);
        }
        if (options.cache && options.target_dir) {
            return usage_error("--cache is a --target-dir of its own: give one of them", name);
        }
        if (const std::string mistake = run_option_mistake(options); !mistake.empty()) {
            return usage_error(mistake, name);
        }
        return build_command(options);
    }
    if (command == pack) {
        if (options.positional.size() != 1) {
            return usage_error("expected one APP_DIR", name);
        }
        if (options.output.empty()) {
            return usage_error("the output is missing: -o PAYLOAD", name);
        }
        if (const std::string mistake = run_option_mistake(options); !mistake.empty()) {
            return usage_error(mistake, name);
        }
        return pack_command(options);
    }
    if (options.positional.size() != 1) {
        return usage_error("expected one PAYLOAD or APP.exe", name);
    }
    return command == list ? list_command(options.positional[0])
                           : verify_command(options.positional[0]);
}

} // namespace

#ifdef _WIN32
// The arguments as UTF-8, whatever the system's code page: the tool takes every text as UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(utf16_to_utf8(std::u16string_view(
            reinterpret_cast<const char16_t*>(wide_argv[i]), std::wcslen(wide_argv[i]))));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
