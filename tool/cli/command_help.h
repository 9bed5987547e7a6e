#pragma once
// A command's help in the tool's own layout, for CLI11.

#include <CLI/CLI.hpp>

#include <string>
#include <utility>

// A command's help in the tool's own layout: its usage lines, its description, then each option
// with its names, its value and its description (continuation lines indented under the first),
// then the footer.
class CommandHelp : public CLI::FormatterBase {
  public:
    explicit CommandHelp(std::string usage) : usage_(std::move(usage)) {}

    std::string make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const override;

  private:
    static std::string option_line(const CLI::Option& option);

    std::string usage_;
};
