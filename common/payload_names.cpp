/*
 * Decides whether a record name is acceptable and how two names compare. The check rejects bad
 * whole names first, then walks the units once, judging each component when its separator or the
 * end of the name is reached, and stops at the first fault. The device test and the comparison
 * both go through the same upper-casing, so case is treated alike in both. Nothing is allocated or
 * changed; the only shared state is a constant table.
 */
#include "common/payload_names.h"

namespace {

struct UpcasePair {
    char16_t unit;
    char16_t upper;
};

// The entries must stand in ascending order of unit, because payload_name_upcase finds them by
// binary search.
constexpr UpcasePair upcase_pairs[] = {
#include "payload_name_upcase.inc"
};

bool is_forbidden(char16_t unit) {
    switch (unit) {
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
        return true;
    default:
        return unit < 0x20;
    }
}

bool is_device_digit(char16_t unit) {
    return (unit >= u'0' && unit <= u'9') || unit == 0x00B9 || unit == 0x00B2 || unit == 0x00B3;
}

// Only base is upper-cased, so device must be given in upper case. The final test for the
// terminator keeps a mere beginning from matching: "CON" is not "CONIN$".
bool base_is(const char16_t* base, std::size_t length, const char16_t* device) {
    for (std::size_t i = 0; i < length; ++i) {
        if (device[i] == 0 || payload_name_upcase(base[i]) != device[i]) {
            return false;
        }
    }
    return device[length] == 0;
}

// The device is named by what comes before the component's first dot, blanks at its end not
// counted: "nul .txt" opens NUL.
bool is_device(const char16_t* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != u'.') {
        ++base;
    }
    while (base > 0 && component[base - 1] == u' ') {
        --base;
    }
    // The length left picks the candidates: "com1.txt" leaves 4 units, so "COM" is compared with
    // the first 3 and the digit tested apart. "COM10" leaves 5 and is an ordinary name.
    switch (base) {
    case 3:
        return base_is(component, 3, u"CON") || base_is(component, 3, u"PRN") ||
               base_is(component, 3, u"AUX") || base_is(component, 3, u"NUL");
    case 4:
        return (base_is(component, 3, u"COM") || base_is(component, 3, u"LPT")) &&
               is_device_digit(component[3]);
    case 6:
        return base_is(component, 6, u"CONIN$");
    case 7:
        return base_is(component, 7, u"CONOUT$");
    default:
        return false;
    }
}

} // namespace

char16_t payload_name_upcase(char16_t unit) {
    // Most names are ASCII, and every comparison of names upper-cases each unit: those need no
    // search. The table holds the same for them.
    if (unit < 0x80) {
        return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
    }
    const UpcasePair* const end = upcase_pairs + sizeof upcase_pairs / sizeof upcase_pairs[0];
    const UpcasePair* found =
        std::lower_bound(upcase_pairs, end, unit,
                         [](const UpcasePair& pair, char16_t key) { return pair.unit < key; });
    // The search stops at the first entry not below unit, which may be the end or a larger unit;
    // either means there is no mapping.
    return found != end && found->unit == unit ? found->upper : unit;
}

int compare_payload_names(const char16_t* a, std::size_t a_units, const char16_t* b,
                          std::size_t b_units) {
    const std::size_t common = a_units < b_units ? a_units : b_units;
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t upper_a = payload_name_upcase(a[i]);
        const char16_t upper_b = payload_name_upcase(b[i]);
        if (upper_a != upper_b) {
            return upper_a < upper_b ? -1 : 1;
        }
    }
    // With all common units equal, the shorter name comes first, so a folder sorts before the
    // names below it.
    return a_units == b_units ? 0 : (a_units < b_units ? -1 : 1);
}

PayloadNameCheck check_payload_name(const char16_t* name, std::size_t units) {
    PayloadNameCheck check;
    const auto fault = [&check](PayloadNameFault kind, std::size_t start, std::size_t length) {
        check.fault = kind;
        check.component_start = start;
        check.component_length = length;
        return check;
    };
    if (units == 0) {
        return fault(PayloadNameFault::empty, 0, 0);
    }
    if (units > record_name_max_units) {
        return fault(PayloadNameFault::too_long, 0, units);
    }
    if (name[0] == u'\\' || (units >= 2 && name[1] == u':')) {
        return fault(PayloadNameFault::absolute, 0, units);
    }
    std::size_t start = 0;
    // The pass at i == units acts as a closing separator, so the last component is judged too:
    // "a\" ends with start 2 and length 0, an empty component. name[units] itself is not read.
    for (std::size_t i = 0; i <= units; ++i) {
        if (i < units && name[i] != u'\\') {
            if (is_forbidden(name[i])) {
                check.unit_at = i;
                // The whole component is reported, not just the part scanned: "ab\c?d" gives
                // unit_at 4, start 3 and length 3.
                std::size_t end = i;
                while (end < units && name[end] != u'\\') {
                    ++end;
                }
                return fault(PayloadNameFault::forbidden_unit, start, end - start);
            }
            continue;
        }
        const char16_t* component = name + start;
        const std::size_t length = i - start;
        if (length == 0) {
            return fault(PayloadNameFault::empty_component, start, 0);
        }
        // This must precede the trailing-dot test, which would otherwise claim "." and ".."; "..."
        // does fall through to it.
        if (component[0] == u'.' && (length == 1 || (length == 2 && component[1] == u'.'))) {
            return fault(PayloadNameFault::dot_component, start, length);
        }
        if (length > record_component_max_units) {
            return fault(PayloadNameFault::long_component, start, length);
        }
        if (component[length - 1] == u'.') {
            return fault(PayloadNameFault::trailing_dot, start, length);
        }
        if (component[length - 1] == u' ') {
            return fault(PayloadNameFault::trailing_blank, start, length);
        }
        if (is_device(component, length)) {
            return fault(PayloadNameFault::device, start, length);
        }
        start = i + 1;
    }
    return check;
}
