#include "rundir/target_template.h"

#include "common/template_variables.h"
#include "platform/build_strings.h"
#include "platform/path.h"
#include "rundir/run_identity.h"

#include <cwchar>

namespace {

// A reference to a variable, as the text after its '{' gives it: the variable named up to the
// next '}' (null for none, or for a reference without its '}') and the text after that '}'.
struct Reference {
    const TemplateVariable* variable = nullptr;
    const wchar_t* rest = nullptr;
};

Reference read_reference(const wchar_t* reference) {
    const wchar_t* close = std::wcschr(reference, L'}');
    if (close == nullptr) {
        return {};
    }
    return {find_template_variable(reference, static_cast<std::size_t>(close - reference)),
            close + 1};
}

bool is_hex_digit(wchar_t unit) {
    return (unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f');
}

// A value of least to most units of one class at the start of name, followed by what rest
// accepts: each length is tried, since the text after a value may begin with units of its class.
template <typename Rest>
bool match_run(const wchar_t* name, std::size_t least, std::size_t most, bool (*accepted)(wchar_t),
               const Rest& rest) {
    std::size_t length = 0;
    while (length < most && accepted(name[length])) {
        ++length;
    }
    for (; length >= least; --length) {
        if (rest(name + length)) {
            return true;
        }
    }
    return false;
}

bool match(const wchar_t* name, const wchar_t* form);

// A version as --version writes it: four numbers of one to five digits, dot-separated.
bool match_version(const wchar_t* name, const wchar_t* rest_form, int numbers_left) {
    return match_run(name, 1, 5, is_identity_digit, [&](const wchar_t* after) {
        if (numbers_left == 1) {
            return match(after, rest_form);
        }
        return after[0] == L'.' && match_version(after + 1, rest_form, numbers_left - 1);
    });
}

bool match_literal(const wchar_t* name, const wchar_t* value, const wchar_t* rest_form) {
    const std::size_t length = std::wcslen(value);
    return std::wcsncmp(name, value, length) == 0 && match(name + length, rest_form);
}

bool match(const wchar_t* name, const wchar_t* form) {
    if (form[0] == L'\0') {
        return name[0] == L'\0';
    }
    if (form[0] != L'{') {
        return name[0] == form[0] && match(name + 1, form + 1);
    }
    const Reference reference = read_reference(form + 1);
    if (reference.variable == nullptr) {
        return false;
    }
    const wchar_t* rest = reference.rest;
    const auto then = [rest](const wchar_t* after) { return match(after, rest); };
    switch (reference.variable->form) {
    case TemplateValueForm::decimal:
        return match_run(name, 1, 20, is_identity_digit, then);
    case TemplateValueForm::six_digits:
        return match_run(name, 6, 6, is_identity_digit, then);
    case TemplateValueForm::base64url:
        return match_run(name, 11, 11, is_identity_base64url, then);
    case TemplateValueForm::payload_id:
        return match_run(name, 32, 32, is_hex_digit, then);
    case TemplateValueForm::version:
        return match_version(name, rest, 4);
    case TemplateValueForm::company:
        return match_literal(name, build_string(BuildString::company), rest);
    case TemplateValueForm::product:
        return match_literal(name, build_string(BuildString::product), rest);
    case TemplateValueForm::folder:
        // The build tool lets no folder of the running system into a last folder name.
        return false;
    }
    return false;
}

} // namespace

const wchar_t* built_target_template() {
    const wchar_t* stored = build_string(BuildString::target_template);
    return stored[0] == L'\0' ? default_target_template : stored;
}

bool is_per_run_template(const wchar_t* template_text) {
    for (const wchar_t* at = std::wcschr(template_text, L'{'); at != nullptr;
         at = std::wcschr(at + 1, L'{')) {
        const TemplateVariable* variable = read_reference(at + 1).variable;
        if (variable != nullptr && variable->kind == TemplateVariableKind::per_run) {
            return true;
        }
    }
    return false;
}

const wchar_t* template_last_name(const wchar_t* template_text) {
    return path_leaf(template_text);
}

bool matches_name_form(const wchar_t* name, const wchar_t* last_name) {
    return match(name, last_name);
}
