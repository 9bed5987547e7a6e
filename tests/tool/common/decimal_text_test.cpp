// The one decimal form of the environment's numbers (common/decimal_text.h), on the text units
// that the launcher reads (UTF-16) and on narrow text.

#include "common/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

namespace {

// Checks read_decimal and write_decimal against tables of texts and numbers. The first test sends
// UTF-16 texts to the reader, each with its own upper limit; the second writes numbers as narrow
// and as UTF-16 text and hands the wide form back to the reader, which ties the two functions to
// one form.
constexpr std::uint64_t largest_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t largest_64 = std::numeric_limits<std::uint64_t>::max();

struct ReadCase {
    const char16_t* text;
    std::uint64_t largest;
    bool accepted;
    std::uint64_t value;
};

TEST(DecimalText, ReadsDigitsOnlyAndNothingThatDoesNotFit) {
    // The limit itself is accepted and one more is refused: 4294967295 passes for largest_32,
    // 4294967296 does not. 184467440737095516150 is largest_64 times ten, which would wrap in 64
    // bits if the reader multiplied without a check.
    const ReadCase cases[] = {
        {u"0", largest_32, true, 0},
        {u"12", largest_32, true, 12},
        {u"007", largest_32, true, 7},
        {u"4294967295", largest_32, true, largest_32},
        {u"4294967296", largest_32, false, 0},
        {u"99999999999", largest_32, false, 0},
        {u"18446744073709551615", largest_64, true, largest_64},
        {u"18446744073709551616", largest_64, false, 0},
        {u"184467440737095516150", largest_64, false, 0},
        {u"", largest_32, false, 0},
        {u" 12", largest_32, false, 0},
        {u"12 ", largest_32, false, 0},
        {u"+12", largest_32, false, 0},
        {u"-12", largest_32, false, 0},
        {u"0x12", largest_32, false, 0},
        {u"1_2", largest_32, false, 0},
        {u"12\t", largest_32, false, 0},
        {u"\x0661\x0662", largest_32, false, 0}, // Arabic-Indic digits are no decimal digits here
        {u"\xFF11\xFF12", largest_32, false, 0}, // nor are full-width ones
        {u"9", 8, false, 0},
        {u"8", 8, true, 8},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ReadCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // No case expects 4711, so a value written by mistake shows up.
        std::uint64_t value = 4711;
        EXPECT_EQ(read_decimal(c.text, c.largest, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 4711u); // a refused text leaves value alone
    }
    std::uint64_t value = 4711;
    // The cast gives the null pointer a text unit type, which a bare nullptr lacks.
    EXPECT_FALSE(read_decimal(static_cast<const char16_t*>(nullptr), largest_64, value));
    EXPECT_EQ(value, 4711u);
}

TEST(DecimalText, WritesWhatItReadsBack) {
    // minimum_digits pads with leading zeros but cuts nothing: 42000 at 6 becomes 042000, while
    // 1234567 at 6 keeps its seven digits.
    const struct {
        std::uint64_t value;
        std::size_t minimum_digits;
        const char* text;
    } cases[] = {
        {0, 1, "0"},
        {12, 1, "12"},
        {42000, 6, "042000"},
        {999999, 6, "999999"},
        {1234567, 6, "1234567"},
        {0, 6, "000000"},
        {largest_32, 1, "4294967295"},
        {largest_64, 1, "18446744073709551615"},
        {7, 40, "00000000000000000007"}, // padded to the room there is, no further
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char narrow[decimal_text_capacity];
        // The returned length leaves out the terminating null, which the next check relies on to
        // find the text's end.
        EXPECT_EQ(write_decimal(c.value, narrow, c.minimum_digits), std::string(c.text).size());
        EXPECT_EQ(std::string(narrow), c.text);
        char16_t wide[decimal_text_capacity];
        write_decimal(c.value, wide, c.minimum_digits);
        std::uint64_t back = 0;
        EXPECT_TRUE(read_decimal(wide, largest_64, back));
        EXPECT_EQ(back, c.value);
    }
}

} // namespace
