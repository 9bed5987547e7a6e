#include "rundir/target_template.h"

#include "platform/build_strings.h"
#include "platform/path.h"
#include "rundir/run_identity.h"

#include <cwchar>

namespace {

bool reference_is(const wchar_t* at, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    return _wcsnicmp(at, name, length) == 0 && at[length] == L'}';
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
    const wchar_t* reference = form + 1;
    const wchar_t* close = std::wcschr(reference, L'}');
    if (close == nullptr) {
        return false;
    }
    const wchar_t* rest = close + 1;
    const auto then = [rest](const wchar_t* after) { return match(after, rest); };
    if (reference_is(reference, L"PID") || reference_is(reference, L"TIME")) {
        return match_run(name, 1, 20, is_identity_digit, then);
    }
    if (reference_is(reference, L"TIME_US")) {
        return match_run(name, 6, 6, is_identity_digit, then);
    }
    if (reference_is(reference, L"RANDOM")) {
        return match_run(name, 11, 11, is_identity_base64url, then);
    }
    if (reference_is(reference, L"PAYLOAD_ID")) {
        return match_run(name, 32, 32, is_hex_digit, then);
    }
    if (reference_is(reference, L"VERSION") || reference_is(reference, L"FILE_VERSION") ||
        reference_is(reference, L"PRODUCT_VERSION")) {
        return match_version(name, rest, 4);
    }
    if (reference_is(reference, L"COMPANY")) {
        return match_literal(name, build_string(BuildString::company), rest);
    }
    if (reference_is(reference, L"PRODUCT")) {
        return match_literal(name, build_string(BuildString::product), rest);
    }
    // The build tool lets no other variable into a last folder name.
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
        if (reference_is(at + 1, L"PID") || reference_is(at + 1, L"TIME_US") ||
            reference_is(at + 1, L"RANDOM") || reference_is(at + 1, L"TIME")) {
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
