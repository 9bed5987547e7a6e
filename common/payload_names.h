#pragma once
// What a record name may be, for the build tool that writes it, for `verify` and for both of the
// launcher's readers: a name means exactly one file below the run directory, and no two names
// of one payload mean the same file.
//
// A name is a relative path of components separated by '\' alone. It holds 1 to
// record_name_max_units units, starts with neither '\' nor a drive, and no component
//   - is empty, "." or "..",
//   - holds more than record_component_max_units units,
//   - ends in a dot or a blank (Windows drops them, so the file would get another name),
//   - holds a unit below 0x20, or one of / : * ? " < > |,
//   - is a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9, LPT0 to LPT9, or COM or
//     LPT with a superscript 1, 2 or 3; in any case, alone or before an extension ("nul.txt").
// Two names are the same when their units, each taken in its upper case
// (payload_name_upcase), are the same: a file system compares names so, unit by unit, without
// the special casings of text (no unit becomes two, "ß" is not "SS"). A name clashes with
// another when both are the same, or when it is the same as a folder on the other's way: a
// file and a folder cannot have one name. Folders on the ways of two files may be the same:
// their files go into one folder.

#include "common/payload_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

enum class PayloadNameFault {
    none,
    empty,
    too_long,        // more than record_name_max_units
    absolute,        // begins with '\' or a drive
    empty_component, // two separators in a row, or one at the end
    dot_component,   // "." or ".."
    long_component,  // more than record_component_max_units
    trailing_dot,
    trailing_blank,
    forbidden_unit, // a control unit, or one of / : * ? " < > |
    device,
};

struct PayloadNameCheck {
    PayloadNameFault fault = PayloadNameFault::none;
    // The component at fault, and for forbidden_unit the unit's place in the name.
    std::size_t component_start = 0;
    std::size_t component_length = 0;
    std::size_t unit_at = 0;
};

PayloadNameCheck check_payload_name(const char16_t* name, std::size_t units);

inline bool payload_name_acceptable(const char16_t* name, std::size_t units) {
    return check_payload_name(name, units).fault == PayloadNameFault::none;
}

// The unit's upper case: its simple uppercase mapping in the Unicode Character Database when
// that is a unit whose lowercase mapping is this unit again (a case pair), else the unit itself
// (surrogates too). The table is made from the database at configure time
// (cmake/upcase_table.cmake).
char16_t payload_name_upcase(char16_t unit);

// Negative, zero or positive as a comes before, is the same as or comes after b, unit by unit in
// upper case.
int compare_payload_names(const char16_t* a, std::size_t a_units, const char16_t* b,
                          std::size_t b_units);

struct PayloadName {
    const char16_t* units;
    std::size_t length;
};

// Sorts order, count record numbers, by their names (name_of(number) gives a PayloadName) and
// looks for a clash. True when it finds one, with the two records in file (whose name is the
// same as the other's, or as a folder on its way) and other.
template <class NameOf>
bool find_payload_name_clash(std::uint32_t* order, std::uint32_t count, const NameOf& name_of,
                             std::uint32_t& file, std::uint32_t& other) {
    const auto compare = [](const PayloadName& a, const PayloadName& b) {
        return compare_payload_names(a.units, a.length, b.units, b.length);
    };
    std::sort(order, order + count, [&](std::uint32_t a, std::uint32_t b) {
        return compare(name_of(a), name_of(b)) < 0;
    });
    for (std::uint32_t i = 1; i < count; ++i) {
        if (compare(name_of(order[i - 1]), name_of(order[i])) == 0) {
            file = order[i - 1];
            other = order[i];
            return true;
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const PayloadName name = name_of(order[i]);
        for (std::size_t at = 0; at < name.length; ++at) {
            if (name.units[at] != u'\\') {
                continue;
            }
            const PayloadName folder = {name.units, at};
            const std::uint32_t* found = std::lower_bound(
                order, order + count, folder, [&](std::uint32_t number, const PayloadName& key) {
                    return compare(name_of(number), key) < 0;
                });
            if (found != order + count && compare(name_of(*found), folder) == 0) {
                file = *found;
                other = order[i];
                return true;
            }
        }
    }
    return false;
}
