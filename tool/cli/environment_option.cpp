/*
 * Checks the --env entries of a build and turns the first bad one into a one-line message.
 * check_environment takes the entries in order; entry_mistake tests the encoding, then the shape,
 * then the name, and passes the text after '=' to value_mistake for its references and length. The
 * helpers return the reason as text, where an empty string means no mistake.
 */
#include "tool/cli/environment_option.h"

#include "common/image_sections.h"
#include "common/template_variables.h"
#include "tool/text_conversion.h"

#include <cctype>

namespace {

bool is_launcher_name(const std::string& name) {
    const std::string prefix = launcher_variable_prefix;
    if (name.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Just the name is raised, so the prefix has to be in capitals. The cast keeps bytes above
        // 127 from reaching toupper as negative values.
        if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool is_known_reference(const std::string& name) {
    std::string upper = name;
    for (char& unit : upper) {
        unit = static_cast<char>(std::toupper(static_cast<unsigned char>(unit)));
    }
    return upper == environment_run_directory_name ||
           find_template_variable(name.data(), name.size()) != nullptr;
}

// Why the value is refused, or empty.
std::string value_mistake(const std::string& value) {
    for (std::size_t at = value.find('{'); at != std::string::npos; at = value.find('{', at)) {
        const std::size_t close = value.find('}', at);
        if (close == std::string::npos) {
            return "a '{' without its '}'";
        }
        // The name runs to the first '}', whatever lies between: {A{B} is read as the one name
        // A{B.
        const std::string name = value.substr(at + 1, close - at - 1);
        if (!is_known_reference(name)) {
            return "unknown variable {" + name +
                   "}; a value may hold {RUN_DIR} and the target template's variables (see "
                   "'bruvik-onefile build --help')";
        }
        at = close + 1;
    }
    // The result needs no test: entry_mistake has converted the whole entry already, and valid
    // UTF-8 cut behind an ASCII '=' stays valid.
    std::u16string units;
    utf8_to_utf16(value, units);
    if (units.size() >= environment_value_capacity) {
        return std::to_string(units.size()) + " UTF-16 units; a variable's value takes at most " +
               std::to_string(environment_value_capacity - 1);
    }
    return "";
}

std::string entry_mistake(const std::string& entry) {
    std::u16string units;
    if (!utf8_to_utf16(entry, units)) {
        return "not valid UTF-8";
    }
    // The first '=' divides the entry, so A=B=C is the name A with the value B=C.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
        return "expected NAME=VALUE";
    }
    const std::string name = entry.substr(0, equals);
    if (name.empty()) {
        return "the name before '=' is empty";
    }
    if (is_launcher_name(name)) {
        return std::string("names beginning with ") + launcher_variable_prefix +
               " are the launcher's own; choose another name";
    }
    return value_mistake(entry.substr(equals + 1));
}

} // namespace

bool check_environment(const std::vector<std::string>& entries, std::string& error) {
    for (const std::string& entry : entries) {
        const std::string mistake = entry_mistake(entry);
        if (!mistake.empty()) {
            error = "--env " + entry + ": " + mistake;
            return false;
        }
    }
    return true;
}
