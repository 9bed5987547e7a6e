/*
 * Lays out a command's help as one string: make_help joins the usage, description and footer
 * around the lines that option_line formats.
 */
#include "tool/cli/command_help.h"

std::string CommandHelp::make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const {
    std::string text = usage_ + "\n" + command->get_description() + "\n\noptions:\n";
    for (const CLI::Option* option : command->get_options()) {
        // Positional arguments get no line of their own here.
        if (option->nonpositional()) {
            text += option_line(*option);
        }
    }
    const std::string footer = command->get_footer();
    return text + footer + (footer.empty() ? "" : "\n");
}

std::string CommandHelp::option_line(const CLI::Option& option) {
    constexpr std::size_t description_column = 26;
    std::string names;
    for (const std::string& name : option.get_snames()) {
        names += (names.empty() ? "-" : ", -") + name;
    }
    for (const std::string& name : option.get_lnames()) {
        names += (names.empty() ? "--" : ", --") + name;
    }
    // A type size of 0 marks a flag, which takes no value to show.
    if (option.get_type_size() > 0) {
        names += " " + option.get_type_name();
    }
    std::string line = "  " + names;
    // Names that reach the column still get one space: 10 characters are padded by 16, but 30
    // characters by 1.
    line.append(line.size() + 1 < description_column ? description_column - line.size() : 1, ' ');
    for (const char c : option.get_description()) {
        line += c;
        if (c == '\n') {
            line.append(description_column, ' ');
        }
    }
    return line + "\n";
}
