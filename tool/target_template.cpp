/*
 * Checks at build time that a target template will give the launcher a usable directory. The text
 * is split into literal and variable pieces, its start must name an absolute folder, and the rest
 * is joined with sample values into folder names that are then checked. check_target_template runs
 * these steps in that order and stops at the first that fails, as each relies on what the one
 * before established. MadeNames carries the flags about the folder name being built, and a
 * backslash in literal text starts them afresh.
 */
#include "tool/target_template.h"

#include "common/payload_names.h"
#include "common/template_variables.h"
#include "tool/payload/windows_names.h"
#include "tool/text_conversion.h"

#include <cctype>
#include <vector>

namespace {

// A null variable marks literal text. split_pieces stores no empty literal, so such a piece has a
// text[0], which check_start relies on.
struct Piece {
    std::string text; // literal text, or the variable's name in upper case
    const TemplateVariable* variable = nullptr;
};

// Literal text is gathered until a variable or the end, so two literal pieces never stand side by
// side: "{TEMP}\a_{PID}" gives TEMP, "\a_" and PID. Braces have no escape, so a folder name
// written in a template cannot hold one.
bool split_pieces(const std::string& text, std::vector<Piece>& pieces, std::string& error) {
    std::string literal;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '}') {
            error = "a '}' without its '{'";
            return false;
        }
        if (text[at] != '{') {
            literal += text[at];
            continue;
        }
        // Searching for both braces makes "{A{B}" fail as an unclosed brace instead of looking up
        // a variable "A{B".
        const std::size_t close = text.find_first_of("{}", at + 1);
        if (close == std::string::npos || text[close] == '{') {
            error = "a '{' without its '}'";
            return false;
        }
        const TemplateVariable* found =
            find_template_variable(text.data() + at + 1, close - at - 1);
        if (found == nullptr) {
            error = "unknown variable {" + text.substr(at + 1, close - at - 1) + "}";
            return false;
        }
        if (!literal.empty()) {
            pieces.push_back({literal});
            literal.clear();
        }
        pieces.push_back({found->name, found});
        at = close;
    }
    if (!literal.empty()) {
        pieces.push_back({literal});
    }
    return true;
}

// A value of the form that the launcher will insert, for checking the names it makes.
std::string sample_value(const TemplateVariable& variable, const TemplateValues& values) {
    switch (variable.form) {
    case TemplateValueForm::company:
        return values.company;
    case TemplateValueForm::product:
        return values.product;
    case TemplateValueForm::version:
        return values.version;
    case TemplateValueForm::payload_id:
        return std::string(32, '0');
    case TemplateValueForm::six_digits:
        return "000000";
    case TemplateValueForm::base64url:
        return "AAAAAAAAAAA";
    case TemplateValueForm::decimal:
    case TemplateValueForm::folder:
        break;
    }
    return "1";
}

// The backslash is required because Windows takes "C:x" as relative to the current folder of drive
// C.
bool drive_start(const std::string& text) {
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
           text[1] == ':' && text[2] == '\\';
}

// The length of "\\server\share\" at the start of text, or 0.
std::size_t share_start(const std::string& text) {
    if (text.compare(0, 2, "\\\\") != 0) {
        return 0;
    }
    const std::size_t server_end = text.find('\\', 2);
    const std::size_t share_end =
        server_end == std::string::npos ? server_end : text.find('\\', server_end + 1);
    // An empty server or share name gives 0. For "\\a\b\c" server_end is 3 and share_end is 5, so
    // the result is 6, the index of "c".
    if (server_end == 2 || share_end == std::string::npos || share_end == server_end + 1) {
        return 0;
    }
    return share_end + 1;
}

// The start of the template: a root variable followed by '\\', a drive or a share. first
// learns the index of the piece after a root variable, 0 for none.
bool check_start(const std::vector<Piece>& pieces, std::size_t& first, std::string& error) {
    first = 0;
    if (!pieces.empty() && pieces[0].variable != nullptr &&
        pieces[0].variable->kind == TemplateVariableKind::root) {
        // Without the backslash, "{TEMP}x" would lengthen the root's own last folder name instead
        // of naming a folder inside it. "{TEMP}" alone and "{TEMP}{PID}" are refused here too.
        if (pieces.size() < 2 || pieces[1].variable != nullptr || pieces[1].text[0] != '\\') {
            error = "{" + pieces[0].text + "} must be followed by '\\' and a folder name";
            return false;
        }
        first = 1;
    } else if (pieces.empty() || pieces[0].variable != nullptr ||
               (!drive_start(pieces[0].text) && share_start(pieces[0].text) == 0)) {
        error = "it must begin with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, a drive "
                "(C:\\) or a share (\\\\server\\share\\), so that it names an absolute "
                "folder";
        return false;
    }
    return true;
}

// The text as the launcher will make it, its root cut off (sample values stand for the ones
// known only at run time), and what its last folder name holds.
struct MadeNames {
    std::string relative;
    bool last_has_text = false;
    bool last_per_run = false;
    bool last_payload_id = false;
    bool per_run_before_last = false;
};

// A piece of literal text: where a '\\' in it begins a new last folder name.
void add_literal(const Piece& piece, std::size_t i, std::size_t first, MadeNames& made) {
    std::string text = piece.text;
    // Piece 0 comes here only when no root variable leads, so check_start has already found a
    // drive or a share in it. After a root variable, only the separating backslash is cut.
    if (i == 0) {
        text.erase(0, drive_start(text) ? 3 : share_start(text));
    } else if (i == first && first == 1) {
        text.erase(0, 1);
    }
    const std::size_t separator = text.rfind('\\');
    if (separator != std::string::npos) {
        // This must come before the reset below. In "{TEMP}\run_{PID}\x_{PAYLOAD_ID}" the literal
        // "\x_" ends the name that holds PID, so the per-run flag moves to per_run_before_last.
        // Looking at the last backslash alone is enough, since names between two backslashes of
        // one literal hold no variable.
        made.per_run_before_last = made.per_run_before_last || made.last_per_run;
        made.last_per_run = false;
        // A literal that ends in a backslash leaves the new name without text until a later
        // literal adds some.
        made.last_has_text = separator + 1 < text.size();
        made.last_payload_id = false;
    } else {
        made.last_has_text = made.last_has_text || !text.empty();
    }
    made.relative += text;
}

bool make_names(const std::vector<Piece>& pieces, std::size_t first, const TemplateValues& values,
                MadeNames& made, std::string& error) {
    for (std::size_t i = first; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (piece.variable == nullptr) {
            add_literal(piece, i, first, made);
            continue;
        }
        if (piece.variable->kind == TemplateVariableKind::root) {
            error = "{" + piece.text + "} may only begin the template";
            return false;
        }
        const std::string value = sample_value(*piece.variable, values);
        // Company, product and version are the caller's own text. A backslash in one would add a
        // folder level that the flags in MadeNames do not follow, since only literal text resets
        // them.
        if (value.find('\\') != std::string::npos) {
            error = "the value of {" + piece.text + "} holds a '\\'";
            return false;
        }
        made.last_per_run =
            made.last_per_run || piece.variable->kind == TemplateVariableKind::per_run;
        made.last_payload_id =
            made.last_payload_id || piece.variable->id == TemplateVariableId::payload_id;
        made.relative += value;
    }
    return true;
}

// The names made against the rule of record names, and the last one against what per-run
// directories and caches need.
bool check_names(const MadeNames& made, std::string& error) {
    std::u16string units;
    utf8_to_utf16(made.relative, units);
    if (const std::string fault = payload_name_fault(units); !fault.empty()) {
        error = "the folder names it makes, " + quoted_name(units) + ", are refused: " + fault;
        return false;
    }
    if (made.per_run_before_last) {
        error = "{PID}, {TIME_US}, {RANDOM} and {TIME} belong in the last folder name only";
        return false;
    }
    // Only literal text sets this flag, so "{TEMP}\{PID}" is refused although its sample name is
    // not empty.
    if (!made.last_has_text) {
        error = "the last folder name needs text of its own besides variables, so that the "
                "launcher can tell its directories from others there";
        return false;
    }
    if (!made.last_per_run && !made.last_payload_id) {
        error = "without {PID}, {TIME_US}, {RANDOM} or {TIME} it is a cache, whose last folder "
                "name needs {PAYLOAD_ID}";
        return false;
    }
    return true;
}

} // namespace

// An empty company drops its whole folder, because "{COMPANY}\" would otherwise leave an empty
// folder name. The underscore is the literal text that check_names demands in the last name, and
// {PAYLOAD_ID} is what it demands of a cache.
std::string cache_target_template(const TemplateValues& values) {
    return std::string("{CACHE_DIR}\\bruvik-onefile\\") +
           (values.company.empty() ? "" : "{COMPANY}\\") + "{PRODUCT}\\{VERSION}_{PAYLOAD_ID}";
}

bool check_target_template(const std::string& template_text, const TemplateValues& values,
                           bool& per_run, std::string& error) {
    // Far below what a run directory may be; what a cache's siblings add must fit too.
    constexpr std::size_t longest = 1024;
    std::vector<Piece> pieces;
    std::size_t first = 0;
    MadeNames made;
    if (template_text.size() > longest) {
        error = "longer than " + std::to_string(longest) + " bytes";
    } else if (split_pieces(template_text, pieces, error) && check_start(pieces, first, error) &&
               make_names(pieces, first, values, made, error) && check_names(made, error)) {
        // per_run is written on success only; after a failure it keeps the caller's value.
        per_run = made.last_per_run;
        return true;
    }
    error = "--target-dir " + template_text + ": " + error;
    return false;
}
