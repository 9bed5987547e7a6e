#pragma once
// The variables of a target template, {NAME} in any ASCII case: the one table that the build
// tool's check (tool/target_template.cpp) and the launcher's expansion and name forms
// (rundir/template_expansion.cpp, rundir/target_template.cpp) read, so that both know the same
// names and agree on which of them make a template per-run.

#include <cstddef>

// The variable of the running system that, when set, gives {TEMP} and {CACHE_DIR} its value
// instead: one folder for every template's root, for machines whose temp folder may not run
// programs. Every role of a run reads it from the environment, as it reads TMP.
constexpr char root_override_variable[] = "BRUVIK_ONEFILE_ROOT";

enum class TemplateVariableId {
    temp,
    home,
    cache_dir,
    program,
    program_base,
    program_dir,
    company,
    product,
    version,
    file_version,
    product_version,
    payload_id,
    pid,
    time_us,
    random,
    time,
};

// Where a variable may stand in a template.
enum class TemplateVariableKind {
    root,    // a folder of the running system: only at the start, followed by '\'
    build,   // a build-time string of the executable
    per_run, // new for every start: a template that names one makes a directory per run
};

// The form of the text that a variable inserts, which the tool checks names with and the
// launcher recognises its directories by.
enum class TemplateValueForm {
    folder,     // a path of the running system
    decimal,    // 1 to 20 decimal digits
    six_digits, // exactly 6 decimal digits
    base64url,  // exactly 11 base64url characters
    payload_id, // exactly 32 lowercase hexadecimal digits
    version,    // four dot-separated numbers of 1 to 5 digits
    company,    // the build-time company text
    product,    // the build-time product text
};

struct TemplateVariable {
    const char* name; // in upper case
    TemplateVariableId id;
    TemplateVariableKind kind;
    TemplateValueForm form;
};

inline constexpr TemplateVariable template_variables[] = {
    {"TEMP", TemplateVariableId::temp, TemplateVariableKind::root, TemplateValueForm::folder},
    {"PROGRAM", TemplateVariableId::program, TemplateVariableKind::root, TemplateValueForm::folder},
    {"PROGRAM_BASE", TemplateVariableId::program_base, TemplateVariableKind::root,
     TemplateValueForm::folder},
    {"PROGRAM_DIR", TemplateVariableId::program_dir, TemplateVariableKind::root,
     TemplateValueForm::folder},
    {"PID", TemplateVariableId::pid, TemplateVariableKind::per_run, TemplateValueForm::decimal},
    {"HOME", TemplateVariableId::home, TemplateVariableKind::root, TemplateValueForm::folder},
    {"CACHE_DIR", TemplateVariableId::cache_dir, TemplateVariableKind::root,
     TemplateValueForm::folder},
    {"COMPANY", TemplateVariableId::company, TemplateVariableKind::build,
     TemplateValueForm::company},
    {"PRODUCT", TemplateVariableId::product, TemplateVariableKind::build,
     TemplateValueForm::product},
    {"VERSION", TemplateVariableId::version, TemplateVariableKind::build,
     TemplateValueForm::version},
    {"FILE_VERSION", TemplateVariableId::file_version, TemplateVariableKind::build,
     TemplateValueForm::version},
    {"PRODUCT_VERSION", TemplateVariableId::product_version, TemplateVariableKind::build,
     TemplateValueForm::version},
    {"PAYLOAD_ID", TemplateVariableId::payload_id, TemplateVariableKind::build,
     TemplateValueForm::payload_id},
    {"RANDOM", TemplateVariableId::random, TemplateVariableKind::per_run,
     TemplateValueForm::base64url},
    {"TIME_US", TemplateVariableId::time_us, TemplateVariableKind::per_run,
     TemplateValueForm::six_digits},
    {"TIME", TemplateVariableId::time, TemplateVariableKind::per_run, TemplateValueForm::decimal},
};

// The variable that the length units at name call (what stands between '{' and '}'), compared
// without regard to ASCII case, as the launcher compares them; null for none. Unit is char for
// the tool's UTF-8 and wchar_t for the launcher's UTF-16.
template <typename Unit>
constexpr const TemplateVariable* find_template_variable(const Unit* name, std::size_t length) {
    for (const TemplateVariable& variable : template_variables) {
        std::size_t at = 0;
        for (; at < length && variable.name[at] != '\0'; ++at) {
            const Unit unit = name[at];
            const Unit upper =
                unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - 'a' + 'A') : unit;
            if (upper != static_cast<Unit>(variable.name[at])) {
                break;
            }
        }
        if (at == length && variable.name[at] == '\0') {
            return &variable;
        }
    }
    return nullptr;
}
