// The name rule's upper case against the system's: the launcher takes two names for one exactly
// when Windows's ordinal comparison without case does, and the build tool, which has only the
// rule's table, decides as the launcher does.

#include "common/payload_names.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace {

TEST(PayloadNames, UpperCaseIsTheSystemsForEveryUnit) {
    int differing = 0;
    for (unsigned code = 1; code < 0x10000; ++code) {
        const wchar_t unit = static_cast<wchar_t>(code);
        const wchar_t upper =
            static_cast<wchar_t>(payload_name_upcase(static_cast<char16_t>(code)));
        wchar_t system_upper = unit;
        CharUpperBuffW(&system_upper, 1);
        const bool same = CompareStringOrdinal(&unit, 1, &upper, 1, TRUE) == CSTR_EQUAL;
        if (!same || (upper == unit && system_upper != unit &&
                      CompareStringOrdinal(&unit, 1, &system_upper, 1, TRUE) == CSTR_EQUAL)) {
            ADD_FAILURE() << std::hex << "U+" << code << ": the rule's upper case " << +upper
                          << ", the system's " << +system_upper;
            if (++differing == 20) {
                return;
            }
        }
    }
}

TEST(PayloadNames, CasePairsOfEveryScriptAreOneNameAndSharpSIsNotSs) {
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool same;
    } cases[] = {
        {u"README.TXT", u"readme.txt", true},
        {u"\u00c4pfel", u"\u00e4PFEL", true},                             // Latin-1
        {u"\u0141\u00f3d\u017a", u"\u0142\u00d3D\u0179", true},           // Latin Extended-A
        {u"\u0391\u03bb\u03c6\u03b1", u"\u03b1\u039b\u03a6\u0391", true}, // Greek
        {u"\u0416\u0443\u043a", u"\u0436\u0423\u041a", true},             // Cyrillic
        {u"stra\u00dfe", u"strasse", false},
        {u"STRA\u00dfE", u"STRASSE", false},
        {u"\u0131", u"I", false},              // dotless i has no upper case of its own
        {u"\U00010400", u"\U00010428", false}, // units, not code points, are compared
    };
    for (const auto& c : cases) {
        const std::size_t a_units = std::char_traits<char16_t>::length(c.a);
        const std::size_t b_units = std::char_traits<char16_t>::length(c.b);
        const bool rule = compare_payload_names(c.a, a_units, c.b, b_units) == 0;
        const bool system =
            CompareStringOrdinal(reinterpret_cast<const wchar_t*>(c.a), static_cast<int>(a_units),
                                 reinterpret_cast<const wchar_t*>(c.b), static_cast<int>(b_units),
                                 TRUE) == CSTR_EQUAL;
        EXPECT_EQ(rule, c.same) << a_units;
        EXPECT_EQ(system, c.same) << a_units;
    }
}

} // namespace
