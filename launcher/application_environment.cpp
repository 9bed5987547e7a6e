#include "launcher/application_environment.h"

#include "common/image_sections.h"
#include "platform/own_image.h"
#include "platform/unique_handle.h"
#include "rundir/template_expansion.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Longer than any variable's name: a reference to one.
constexpr std::size_t reference_capacity = 64;

// The value being written: environment_value_capacity units, the terminator included.
struct ValueText {
    wchar_t* text;
    std::size_t length;
};

bool is_run_directory_name(const wchar_t* name, std::size_t length) {
    const std::size_t expected = sizeof environment_run_directory_name - 1;
    if (length != expected) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t unit = name[i] >= L'a' && name[i] <= L'z' ? name[i] - L'a' + L'A' : name[i];
        if (unit != static_cast<wchar_t>(environment_run_directory_name[i])) {
            return false;
        }
    }
    return true;
}

bool append(ValueText& value, const wchar_t* text, std::size_t length) {
    if (length >= environment_value_capacity - value.length) {
        return false;
    }
    std::wmemcpy(value.text + value.length, text, length);
    value.length += length;
    value.text[value.length] = L'\0';
    return true;
}

// One {NAME} of the value: the run directory, or a template variable expanded where the value
// ends. A run directory's name may hold braces of its own, so the value is never expanded as
// one template.
LaunchError append_reference(ValueText& value, const wchar_t* name, std::size_t length,
                             const wchar_t* run_dir, const wchar_t* whole) {
    if (is_run_directory_name(name, length)) {
        return append(value, run_dir, std::wcslen(run_dir))
                   ? LaunchError{}
                   : launch_error(LaunchErrorKind::capacity);
    }
    wchar_t reference[reference_capacity];
    if (length + 3 > reference_capacity) {
        return launch_error(LaunchErrorKind::template_unexpandable, 0, whole);
    }
    reference[0] = L'{';
    std::wmemcpy(reference + 1, name, length);
    reference[length + 1] = L'}';
    reference[length + 2] = L'\0';
    LaunchError error = expand_template_path(value.text + value.length, reference,
                                             environment_value_capacity - value.length);
    if (error.kind == LaunchErrorKind::template_unexpandable) {
        error.set_subject(whole);
    }
    value.length += std::wcslen(value.text + value.length);
    return error;
}

// text: the value as built, terminated. A '{' without its '}' is text, as the tool refuses it.
LaunchError expand_value(ValueText& value, const wchar_t* text, const wchar_t* run_dir) {
    value.length = 0;
    value.text[0] = L'\0';
    for (const wchar_t* unit = text; *unit != L'\0';) {
        const wchar_t* close = *unit == L'{' ? std::wcschr(unit, L'}') : nullptr;
        if (close == nullptr) {
            if (!append(value, unit, 1)) {
                return launch_error(LaunchErrorKind::capacity);
            }
            ++unit;
            continue;
        }
        const LaunchError error = append_reference(
            value, unit + 1, static_cast<std::size_t>(close - unit - 1), run_dir, text);
        if (error) {
            return error;
        }
        unit = close + 1;
    }
    return {};
}

} // namespace

LaunchError set_application_environment(const wchar_t* run_dir) {
    const unsigned char* contents = nullptr;
    std::uint64_t length = 0;
    if (!find_own_image_section(environment_section_name, environment_section_tag, &contents,
                                &length)) {
        return {};
    }
    const std::size_t units = static_cast<std::size_t>(length / sizeof(wchar_t));
    if (length % sizeof(wchar_t) != 0 || length > SIZE_MAX / 2) {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    // The section's bytes need not be aligned for wchar_t: copied first, then read.
    const UniqueWideString section(
        static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t))));
    const UniqueWideString expanded(
        static_cast<wchar_t*>(std::malloc(environment_value_capacity * sizeof(wchar_t))));
    if (!section || !expanded) {
        return launch_error(LaunchErrorKind::memory);
    }
    std::memcpy(section.get(), contents, static_cast<std::size_t>(length));
    if (units > 0 && section.get()[units - 1] != L'\0') {
        return launch_error(LaunchErrorKind::payload_damaged);
    }
    ValueText value{expanded.get(), 0};
    for (std::size_t at = 0; at < units;) {
        wchar_t* entry = section.get() + at;
        const std::size_t entry_units = std::wcslen(entry);
        // The first '=' past the name's first unit ends the name, as the system splits them.
        wchar_t* equals = entry_units > 1 ? std::wcschr(entry + 1, L'=') : nullptr;
        if (equals == nullptr) {
            return launch_error(LaunchErrorKind::payload_damaged);
        }
        *equals = L'\0';
        if (const LaunchError error = expand_value(value, equals + 1, run_dir)) {
            return error;
        }
        if (!SetEnvironmentVariableW(entry, value.text)) {
            return launch_error(LaunchErrorKind::memory);
        }
        at += entry_units + 1;
    }
    return {};
}
