#include "tool/cli/run_arguments.h"

#include "common/payload_names.h"
#include "common/run_program_records.h"
#include "tool/text_conversion.h"

#include <algorithm>
#include <cstddef>

namespace {

const std::string reference = run_directory_reference;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v';
}

bool is_capital(char c) {
    return c >= 'A' && c <= 'Z';
}

// Whether each unit of text lies inside double quotes, as a program's C runtime splits its
// command line: a quote after an even number of backslashes opens or closes, after an odd
// number it is a literal quote. One more entry for the end of the text.
std::vector<bool> quoted_units(const std::string& text) {
    std::vector<bool> quoted(text.size() + 1, false);
    bool inside = false;
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        quoted[i] = inside;
        if (text[i] == '"' && backslashes % 2 == 0) {
            inside = !inside;
        }
        backslashes = text[i] == '\\' ? backslashes + 1 : 0;
    }
    quoted[text.size()] = inside;
    return quoted;
}

// The argument that holds the unit at, with its quotes taken out and all of it in quotes: the
// form that the program reads as the same argument, whatever the run directory holds.
std::string quoted_form(const std::string& text, const std::vector<bool>& quoted, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && !(is_blank(text[start - 1]) && !quoted[start - 1])) {
        --start;
    }
    std::size_t end = at;
    while (end < text.size() && !(is_blank(text[end]) && !quoted[end])) {
        ++end;
    }
    std::string form = "\"";
    for (std::size_t i = start; i < end; ++i) {
        form += text[i] == '"' ? "" : std::string(1, text[i]);
    }
    return form + "\"";
}

// The length of the name in braces at text[at] == '{' when it has the shape of a variable:
// ASCII letters, digits and '_', a letter first, then '}'. 0 otherwise.
std::size_t variable_shape(const std::string& text, std::size_t at, bool& capitals) {
    std::size_t end = at + 1;
    capitals = true;
    while (end < text.size()) {
        const char c = text[end];
        const bool letter = (c >= 'a' && c <= 'z') || is_capital(c);
        if (!(letter || c == '_' || (c >= '0' && c <= '9' && end > at + 1))) {
            break;
        }
        if (end == at + 1 && !letter) {
            return 0;
        }
        capitals = capitals && !(c >= 'a' && c <= 'z');
        ++end;
    }
    if (end == at + 1 || end >= text.size() || text[end] != '}') {
        return 0;
    }
    return end - at - 1;
}

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether path (backslashes) is one of names, or a folder on the way of one.
bool names_something(const std::u16string& path, const std::vector<std::u16string>& names) {
    for (const std::u16string& name : names) {
        if (compare_payload_names(name.data(), name.size(), path.data(), path.size()) == 0) {
            return true;
        }
        if (name.size() > path.size() && name[path.size()] == u'\\' &&
            compare_payload_names(name.data(), path.size(), path.data(), path.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The path of at most limit units that follows a reference, its separators made backslashes
// and those at its end taken off.
std::u16string path_part(const std::string& text, std::size_t from, std::size_t limit) {
    std::string part = text.substr(from, limit);
    for (char& c : part) {
        c = c == '/' ? '\\' : c;
    }
    while (!part.empty() && part.back() == '\\') {
        part.pop_back();
    }
    std::u16string units;
    utf8_to_utf16(part, units);
    return units;
}

} // namespace

bool check_run_argument_references(const std::string& text, std::string& error) {
    const std::vector<bool> quoted = quoted_units(text);
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
        bool capitals = false;
        const std::size_t length = variable_shape(text, at, capitals);
        if (length == 0) {
            continue;
        }
        const std::string written = text.substr(at, length + 2);
        if (written == reference) {
            if (quoted[at] && std::find(quoted.begin() + at, quoted.end(), false) == quoted.end()) {
                error = "--run-args: the quote before " + reference +
                        " is never closed (a backslash before a quote makes it a literal one): "
                        "write \"" +
                        reference + "\" or \"" + reference + "\\\\\"";
                return false;
            }
            if (!quoted[at]) {
                error = "--run-args: " + reference +
                        " outside double quotes splits the run directory's path at a blank; "
                        "write " +
                        quoted_form(text, quoted, at);
                return false;
            }
            continue;
        }
        if (same_ignoring_ascii_case(written, reference)) {
            error = "--run-args: " + written + " is written " + reference + ", in capitals";
            return false;
        }
        if (capitals) {
            error = "--run-args: " + written + " is no variable; the one variable is " + reference +
                    " (a brace of another form, such as { ... }, passes as it is; " + "to pass " +
                    written + " itself, quote a part of it: \"{\"" + written.substr(1) + ")";
            return false;
        }
    }
    return true;
}

bool check_run_directory_paths(const std::string& text, const std::vector<std::u16string>& names,
                               const std::string& where, std::string& error) {
    for (std::size_t at = text.find(reference); at != std::string::npos;
         at = text.find(reference, at + 1)) {
        const std::size_t from = at + reference.size() + 1;
        if (from > text.size() || (text[from - 1] != '\\' && text[from - 1] != '/')) {
            continue;
        }
        const std::size_t end = text.find_first_of("\";{*?<>|", from);
        const std::size_t length = (end == std::string::npos ? text.size() : end) - from;
        bool found = path_part(text, from, length).empty();
        // The whole path first, then the part before each of its blanks, from the last one.
        for (std::size_t cut = length; !found && cut > 0; --cut) {
            if (cut == length || is_blank(text[from + cut])) {
                const std::u16string path = path_part(text, from, cut);
                found = !path.empty() && names_something(path, names);
            }
        }
        if (!found) {
            error = "--run-args: " + text.substr(at, from + length - at) +
                    " names no file or folder of " + where;
            return false;
        }
    }
    return true;
}
