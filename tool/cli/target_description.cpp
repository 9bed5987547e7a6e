/*
 * Turns a launcher's target template into words for a person. The template is scanned for names in
 * braces, each looked up with find_template_variable; typical_directory then replaces what
 * typical_value knows and leaves the rest as variables, while template_is_per_run only asks
 * whether one of them is per-run. unpack_text joins both answers into one sentence. An empty
 * template stands for the default one in all three, through template_or_default.
 */
#include "tool/cli/target_description.h"

#include "common/template_variables.h"

#include <optional>

namespace {

// Returns a reference, not a copy: either to the static default, which lives as long as the
// program, or to the argument itself, which must therefore outlive the result.
const std::string& template_or_default(const std::string& template_text) {
    static const std::string fallback = default_target_template;
    return template_text.empty() ? fallback : template_text;
}

// What the variable gives on a typical machine; none keeps it as a variable.
std::optional<std::string> typical_value(const TemplateVariable& variable,
                                         const TemplateValues& values,
                                         const std::string& payload_id) {
    // An empty company or product still counts as a value and gives empty text; only nullopt makes
    // typical_directory write the variable back.
    switch (variable.id) {
    case TemplateVariableId::temp:
        return "%TEMP%";
    case TemplateVariableId::home:
        return "%USERPROFILE%";
    case TemplateVariableId::cache_dir:
        return "%LOCALAPPDATA%";
    case TemplateVariableId::company:
        return values.company;
    case TemplateVariableId::product:
        return values.product;
    case TemplateVariableId::version:
    case TemplateVariableId::file_version:
    case TemplateVariableId::product_version:
        return values.version;
    case TemplateVariableId::payload_id:
        return payload_id;
    default:
        return std::nullopt;
    }
}

} // namespace

bool template_is_per_run(const std::string& template_text) {
    const std::string& text = template_or_default(template_text);
    for (std::size_t open = text.find('{'); open != std::string::npos;
         open = text.find('{', open + 1)) {
        // A brace that closes nothing known is skipped by one unit only, so a variable further in
        // is still found: in "{a{PID}" the first look is at "a{PID", the next, from the second
        // brace, at "PID".
        const std::size_t close = text.find('}', open);
        const TemplateVariable* variable =
            close == std::string::npos
                ? nullptr
                : find_template_variable(text.data() + open + 1, close - open - 1);
        if (variable != nullptr && variable->kind == TemplateVariableKind::per_run) {
            return true;
        }
    }
    return false;
}

std::string typical_directory(const std::string& template_text, const TemplateValues& values,
                              const std::string& payload_id) {
    const std::string& text = template_or_default(template_text);
    std::string directory;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t close = text[at] == '{' ? text.find('}', at) : std::string::npos;
        const TemplateVariable* variable =
            close == std::string::npos
                ? nullptr
                : find_template_variable(text.data() + at + 1, close - at - 1);
        // No variable starts here, so one unit is copied as it is and the scan goes on right
        // behind it; a '{' without '}' ends up in the result this way too.
        if (variable == nullptr) {
            directory += text[at++];
            continue;
        }
        const std::optional<std::string> value = typical_value(*variable, values, payload_id);
        // With "{PID}" at 0, close is 4 and the name is the 3 units between; having no typical
        // value, it is written back in braces from the variable's own name, and the scan resumes
        // at 5.
        directory += value ? *value : "{" + std::string(variable->name) + "}";
        at = close + 1;
    }
    return directory;
}

std::string unpack_text(const std::string& template_text, const TemplateValues& values,
                        const std::string& payload_id) {
    const std::string directory = typical_directory(template_text, values, payload_id);
    if (template_is_per_run(template_text)) {
        return "per-run: every start unpacks into a new " + directory +
               " and removes it at its end";
    }
    return "cached: the first start unpacks into " + directory + ", later starts run from it";
}
