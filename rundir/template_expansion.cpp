#include "rundir/template_expansion.h"

#include "common/template_variables.h"
#include "platform/build_strings.h"
#include "rundir/run_identity.h"

#include "platform/environment.h"
#include "platform/launch_error.h"
#include "platform/path.h"

#include <windows.h>

#include <shlobj.h>

#include <cstdlib>
#include <cwchar>

namespace {

constexpr std::size_t name_capacity = 1024;

// The caller's buffer: capacity units with the NUL included, length units of text before it.
struct Output {
    wchar_t* text;
    std::size_t capacity;
    std::size_t length;
};

bool has_room(const Output& output) {
    return output.length + 2 <= output.capacity;
}

// The inner steps leave the template to the outermost expansion, which names it.
LaunchError unexpandable() {
    return launch_error(LaunchErrorKind::template_unexpandable);
}

bool append_literal(Output& output, wchar_t unit) {
    if (!has_room(output)) {
        return false;
    }
    output.text[output.length++] = unit;
    output.text[output.length] = L'\0';
    return true;
}

// A value that does not fit can only come from an oversized environment or system path.
LaunchError append_value(Output& output, const wchar_t* value) {
    for (const wchar_t* unit = value; *unit != L'\0'; ++unit) {
        if (!has_room(output)) {
            return launch_error(LaunchErrorKind::capacity);
        }
        output.text[output.length++] = *unit;
        output.text[output.length] = L'\0';
    }
    return {};
}

// Directory values are joined with the template's own backslash, so their trailing backslashes
// go, together with any that ended the text before an empty value.
void trim_backslashes(Output& output) {
    while (output.length > 0 && output.text[output.length - 1] == L'\\') {
        output.text[--output.length] = L'\0';
    }
}

// BRUVIK_ONEFILE_ROOT in place of {TEMP} and {CACHE_DIR}: true when it is set, with its full
// form written after the text. Every role reads it from its environment, which the child and the
// cleaner inherit, so all of them name the same directory. A value that names no drive or share
// is taken relative to nothing that the roles share (the cleaner runs in the system folder):
// nothing is inserted, and the run directory that then names no root ends the run.
bool insert_root_override(Output& output) {
    const UniqueWideString root = get_environment_value(root_override_variable);
    if (!root) {
        return false;
    }
    wchar_t* end = output.text + output.length;
    const std::size_t room = output.capacity - output.length;
    const DWORD room_units = static_cast<DWORD>(room < MAXDWORD ? room : MAXDWORD);
    const std::size_t stored =
        names_its_root(root.get()) ? GetFullPathNameW(root.get(), room_units, end, nullptr) : 0;
    if (stored == 0 || stored >= room) {
        end[0] = L'\0';
    } else {
        output.length += stored;
    }
    output.text[output.length] = L'\0';
    trim_backslashes(output);
    return true;
}

// The folder that GetTempPathW reports, read as it reads it (TMP, else TEMP, else USERPROFILE,
// made a full path) but whatever its length: GetTempPathW stops at MAX_PATH and then reports
// nothing, or another folder. Written straight after the text, in the room that is left; a
// folder that does not fit leaves TEMP empty.
void insert_temp(Output& output) {
    if (insert_root_override(output)) {
        return;
    }
    wchar_t* end = output.text + output.length;
    const std::size_t room = output.capacity - output.length;
    const DWORD room_units = static_cast<DWORD>(room < MAXDWORD ? room : MAXDWORD);
    UniqueWideString folder;
    for (const char* variable : {"TMP", "TEMP", "USERPROFILE"}) {
        if ((folder = get_environment_value(variable))) {
            break;
        }
    }
    std::size_t stored = folder ? GetFullPathNameW(folder.get(), room_units, end, nullptr)
                                : GetTempPathW(room_units, end);
    // With the backslash that GetTempPathW ends its folder with, so that the room it takes is
    // the same either way.
    if (folder && stored > 0 && stored < room && end[stored - 1] != L'\\') {
        end[stored++] = L'\\';
    }
    if (stored == 0 || stored >= room) {
        end[0] = L'\0';
    } else {
        output.length += stored;
    }
    output.text[output.length] = L'\0';
    trim_backslashes(output);
}

// shell32 is loaded at the first {HOME} or {CACHE_DIR}, not with the image: the child and a
// parent that never expands either would pay for loading it and everything it loads.
using GetFolderPath = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

GetFolderPath folder_path_function() {
    static GetFolderPath function = [] {
        const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shell == nullptr ? nullptr
                                : reinterpret_cast<GetFolderPath>(reinterpret_cast<void*>(
                                      GetProcAddress(shell, "SHGetFolderPathW")));
    }();
    return function;
}

LaunchError insert_folder(Output& output, int folder) {
    wchar_t path[MAX_PATH];
    const GetFolderPath get_folder_path = folder_path_function();
    if (get_folder_path == nullptr ||
        get_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return unexpandable();
    }
    if (const LaunchError error = append_value(output, path)) {
        return error;
    }
    trim_backslashes(output);
    return {};
}

LaunchError insert_program(Output& output) {
    if (__wargv == nullptr || __wargv[0] == nullptr) {
        std::abort();
    }
    return append_value(output, __wargv[0]);
}

// PROGRAM expanded once more at the end of the output; returns where its value starts.
LaunchError insert_nested_program(Output& output, std::size_t* value_start) {
    *value_start = output.length;
    wchar_t* end = output.text + output.length;
    const LaunchError error =
        expand_template_path(end, L"{PROGRAM}", output.capacity - output.length);
    output.length += std::wcslen(end);
    return error;
}

LaunchError insert_program_base(Output& output) {
    std::size_t start = 0;
    if (const LaunchError error = insert_nested_program(output, &start)) {
        return error;
    }
    if (output.length - start >= 4 && _wcsicmp(output.text + output.length - 4, L".exe") == 0) {
        output.length -= 4;
        output.text[output.length] = L'\0';
    }
    return {};
}

LaunchError insert_program_dir(Output& output) {
    std::size_t start = 0;
    if (const LaunchError error = insert_nested_program(output, &start)) {
        return error;
    }
    for (std::size_t i = output.length; i > start; --i) {
        if (output.text[i - 1] == L'\\') {
            output.length = i - 1;
            output.text[output.length] = L'\0';
            break;
        }
    }
    return {};
}

LaunchError insert_pid(Output& output) {
    RunIdentityValue pid;
    if (const LaunchError error = run_identity_pid(pid)) {
        return error;
    }
    return append_value(output, pid.text());
}

LaunchError insert_variable(Output& output, TemplateVariableId variable) {
    switch (variable) {
    case TemplateVariableId::temp:
        insert_temp(output);
        return {};
    case TemplateVariableId::program:
        return insert_program(output);
    case TemplateVariableId::program_base:
        return insert_program_base(output);
    case TemplateVariableId::program_dir:
        return insert_program_dir(output);
    case TemplateVariableId::pid:
        return insert_pid(output);
    case TemplateVariableId::home:
        return insert_folder(output, CSIDL_PROFILE);
    case TemplateVariableId::cache_dir:
        if (insert_root_override(output)) {
            return {};
        }
        return insert_folder(output, CSIDL_LOCAL_APPDATA);
    case TemplateVariableId::company:
        return append_value(output, build_string(BuildString::company));
    case TemplateVariableId::product:
        return append_value(output, build_string(BuildString::product));
    case TemplateVariableId::version:
        return append_value(output, build_string(BuildString::version));
    case TemplateVariableId::file_version:
        return append_value(output, build_string(BuildString::file_version));
    case TemplateVariableId::product_version:
        return append_value(output, build_string(BuildString::product_version));
    case TemplateVariableId::payload_id:
        return append_value(output, build_string(BuildString::payload_id));
    case TemplateVariableId::random:
        return append_value(output, run_identity_random().text());
    case TemplateVariableId::time_us:
        return append_value(output, run_identity_time_us().text());
    case TemplateVariableId::time:
        return append_value(output, run_identity_time().text());
    }
    return unexpandable();
}

LaunchError insert_reference(Output& output, const wchar_t* name) {
    const TemplateVariable* variable = find_template_variable(name, std::wcslen(name));
    return variable == nullptr ? unexpandable() : insert_variable(output, variable->id);
}

} // namespace

LaunchError expand_template_path(wchar_t* output_text, const wchar_t* template_text,
                                 std::size_t capacity) {
    Output output{output_text, capacity, 0};
    output.text[0] = L'\0';

    wchar_t name[name_capacity];
    std::size_t name_length = 0;
    bool name_too_long = false;
    bool inside_reference = false;
    for (const wchar_t* unit = template_text; *unit != L'\0'; ++unit) {
        if (*unit == L'{') {
            inside_reference = true;
            name_length = 0;
            name_too_long = false;
        } else if (inside_reference && *unit == L'}') {
            inside_reference = false;
            name[name_length] = L'\0';
            // A name that overflows the buffer is longer than any variable's.
            LaunchError error = name_too_long ? unexpandable() : insert_reference(output, name);
            if (error) {
                if (error.kind == LaunchErrorKind::template_unexpandable) {
                    error.set_subject(template_text);
                }
                return error;
            }
        } else if (inside_reference) {
            if (name_length + 1 < name_capacity) {
                name[name_length++] = *unit;
            } else {
                name_too_long = true;
            }
        } else if (!append_literal(output, *unit)) {
            return launch_error(LaunchErrorKind::template_unexpandable, 0, template_text);
        }
    }
    return {};
}
