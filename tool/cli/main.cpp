// bruvik-onefile: turns an application folder into one launcher executable for Windows.
// This file is the command line, parsed by CLI11: the commands and their options, and the
// mistakes that are usage errors (exit code 2); the help texts are in help_text.cpp, the
// commands themselves behind commands.h.

#include "tool/cli/command_help.h"
#include "tool/cli/commands.h"
#include "tool/cli/help_text.h"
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
    add_text(command, "--run", options.run, "PROGRAM.exe", run_text);
    add_text(command, "--run-args", options.run_args, "TEXT", run_args_text);
}

// --env, which may be given any number of times; each takes one word, so that APP_DIR after it
// stays APP_DIR.
void add_environment_option(CLI::App* command, Options& options) {
    command->add_option("--env", options.environment, environment_text)
        ->type_name("NAME=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
}

// pack takes --env only to say where it belongs, so its help does not list it.
void add_pack_environment_option(CLI::App* command, Options& options) {
    add_environment_option(command, options);
    command->get_option("--env")->group("");
}

// --env belongs to the executable: a payload carries the application's files only.
std::string pack_environment_mistake(const Options& options) {
    return options.environment.empty()
               ? ""
               : "--env belongs to the executable, not to its payload: give it to 'build "
                 "--payload PAYLOAD --env NAME=VALUE'";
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
    command->set_help_flag("-h,--help", help_text);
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

// The tool's command line: the tool itself and its commands, whose options fill one Options.
struct CommandLine {
    CLI::App tool{"", "bruvik-onefile"};
    CLI::App* build = nullptr;
    CLI::App* pack = nullptr;
    CLI::App* list = nullptr;
    CLI::App* verify = nullptr;
    CLI::App* info = nullptr;
    CLI::App* extract = nullptr;
};

void add_tool_options(CLI::App& tool) {
    tool.formatter(std::make_shared<CLI::FormatterLambda>(
        [](const CLI::App*, std::string, CLI::AppFormatMode) { return std::string(usage_text); }));
    tool.set_help_flag("-h,--help");
    tool.set_version_flag("--version", "bruvik-onefile " BRUVIK_ONEFILE_VERSION);
    tool.allow_extras();
    // The last of an option given twice holds.
    tool.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::App* add_build(CLI::App& tool, Options& options) {
    CLI::App* build = add_command(tool, "build", build_usage, build_description,
                                  std::string(target_dir_footer) + progress_text);
    build->add_option("-o,--output", options.output, build_output_text)->type_name("APP.exe");
    add_text(build, "--main", options.main_library, "NAME", main_text);
    add_run_options(build, options);
    add_text(build, "--payload", options.payload, "PAYLOAD", payload_text);
    add_text(build, "--company", options.company, "TEXT", company_text);
    add_text(build, "--product", options.product, "TEXT", product_text);
    add_text(build, "--version", options.version, "A.B.C.D", version_text);
    add_text(build, "--description", options.description, "TEXT", description_text);
    add_text(build, "--icon", options.icon, "FILE.ico", icon_text);
    add_switch(build, "--console", options.console, console_text);
    add_switch(build, "--gui", options.gui, gui_text);
    add_text(build, "--target-dir", options.target_dir, "TEMPLATE", target_dir_text);
    add_environment_option(build, options);
    add_switch(build, "--cache", options.cache, cache_text);
    add_text(build, "--level", options.level, "N", level_text);
    add_text(build, "--threads", options.threads, "N", threads_text);
    add_switch(build, "--no-checksum", options.no_checksum, no_checksum_text);
    add_switch(build, "--single-frame", options.single_frame, single_frame_text);
    add_text(build, "--sdk", options.sdk, "DIR", build_sdk_text);
    add_switch(build, "-q,--quiet", options.quiet, quiet_text);
    build->add_option("APP_DIR", options.positional);
    finish_command(build);
    return build;
}

CLI::App* add_pack(CLI::App& tool, Options& options) {
    CLI::App* pack = add_command(tool, "pack", pack_usage, pack_description, progress_text);
    pack->add_option("-o,--output", options.output, pack_output_text)->type_name("PAYLOAD");
    add_text(pack, "--main", options.main_library, "NAME", main_text);
    add_run_options(pack, options);
    add_pack_environment_option(pack, options);
    add_text(pack, "--level", options.level, "N", level_text);
    add_text(pack, "--threads", options.threads, "N", threads_text);
    add_switch(pack, "--no-checksum", options.no_checksum, no_checksum_text);
    add_switch(pack, "--single-frame", options.single_frame, single_frame_text);
    add_text(pack, "--sdk", options.sdk, "DIR", pack_sdk_text);
    add_switch(pack, "-q,--quiet", options.quiet, quiet_text);
    pack->add_option("APP_DIR", options.positional);
    finish_command(pack);
    return pack;
}

// list and verify, which take one PAYLOAD|APP.exe.
CLI::App* add_reading(CLI::App& tool, const char* name, const char* usage, const char* description,
                      Options& options) {
    CLI::App* command = add_command(tool, name, usage, description);
    command->add_option("PAYLOAD", options.positional);
    finish_command(command);
    return command;
}

CLI::App* add_extract(CLI::App& tool, Options& options) {
    CLI::App* extract = add_command(tool, "extract", extract_usage, extract_description);
    extract->add_option("-o,--output", options.output, extract_output_text)->type_name("DIR");
    extract->add_option("PAYLOAD", options.positional);
    finish_command(extract);
    return extract;
}

void add_commands(CommandLine& line, Options& options) {
    add_tool_options(line.tool);
    line.build = add_build(line.tool, options);
    line.pack = add_pack(line.tool, options);
    line.list = add_reading(line.tool, "list", list_usage, list_description, options);
    line.verify = add_reading(line.tool, "verify", verify_usage, verify_description, options);
    line.info = add_reading(line.tool, "info", info_usage, info_description, options);
    line.extract = add_extract(line.tool, options);
}

// Parses the arguments into options and finds the command given. Returns the exit code when
// the parse itself ends the run (help, the version, a usage error), else nothing.
std::optional<int> parse(CommandLine& line, int argc, char** argv, Options& options,
                         CLI::App*& command) {
    const std::vector<std::string> words = split_empty_values(argc, argv);
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        line.tool.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::fputs(line.tool.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return 0;
    } catch (const CLI::ParseError& error) {
        const std::vector<CLI::App*> parsed = line.tool.get_subcommands();
        return usage_error(usage_message(error), parsed.empty() ? "" : parsed[0]->get_name());
    }
    command = nullptr;
    for (CLI::App* candidate :
         {line.build, line.pack, line.list, line.verify, line.info, line.extract}) {
        command = candidate->parsed() ? candidate : command;
    }
    if (command == nullptr) {
        const std::vector<std::string> words_left = line.tool.remaining();
        return usage_error(
            words_left.empty() ? "no command given" : "unknown command " + words_left[0], "");
    }
    if (const std::string unknown = take_leftovers(line.tool, *command, options.positional);
        !unknown.empty()) {
        return usage_error(unknown, command->get_name());
    }
    return std::nullopt;
}

// The mistakes of build's options that are usage errors: a message, or empty.
std::string build_mistake(const Options& options) {
    const std::size_t folders_wanted = options.payload ? 0 : 1;
    if (options.positional.size() != folders_wanted) {
        return options.payload ? "--payload takes no APP_DIR" : "expected one APP_DIR";
    }
    if (options.output.empty()) {
        return "the output is missing: -o APP.exe";
    }
    if (options.payload && (options.main_library || options.level || options.threads ||
                            options.no_checksum || options.single_frame)) {
        return "--main, --level, --threads, --single-frame and --no-checksum belong to packing a "
               "folder, not to --payload";
    }
    if (options.console && options.gui) {
        return "--console and --gui exclude each other";
    }
    if (options.cache && options.target_dir) {
        return "--cache is a --target-dir of its own: give one of them";
    }
    return run_option_mistake(options);
}

// The mistakes of pack's options that are usage errors: a message, or empty.
std::string pack_mistake(const Options& options) {
    if (options.positional.size() != 1) {
        return "expected one APP_DIR";
    }
    if (options.output.empty()) {
        return "the output is missing: -o PAYLOAD";
    }
    if (const std::string mistake = pack_environment_mistake(options); !mistake.empty()) {
        return mistake;
    }
    return run_option_mistake(options);
}

int run_command(const CommandLine& line, const CLI::App* command, const Options& options) {
    std::string mistake;
    if (command == line.build || command == line.pack) {
        mistake = command == line.build ? build_mistake(options) : pack_mistake(options);
    } else if (options.positional.size() != 1) {
        mistake = "expected one PAYLOAD or APP.exe";
    } else if (command == line.extract && options.output.empty()) {
        mistake = "the output is missing: -o DIR";
    }
    if (!mistake.empty()) {
        return usage_error(mistake, command->get_name());
    }
    if (command == line.build) {
        return build_command(options);
    }
    if (command == line.pack) {
        return pack_command(options);
    }
    if (command == line.extract) {
        return extract_command(options);
    }
    if (command == line.info) {
        return info_command(options.positional[0]);
    }
    return command == line.list ? list_command(options.positional[0])
                                : verify_command(options.positional[0]);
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
    CommandLine line;
    Options options;
    add_commands(line, options);
    CLI::App* command = nullptr;
    if (const std::optional<int> ended = parse(line, argc, argv, options, command)) {
        return *ended;
    }
    return run_command(line, command, options);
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
