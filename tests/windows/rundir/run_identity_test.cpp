#include "rundir/run_identity.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

TEST(RandomText, SeedOneGivesTheKnownXorshiftSequence) {
    const std::uint32_t expected[] = {0x00042021, 0x04080601, 0x9DCCA8C5, 0x1255994F,
                                      0x8EF917D1, 0x2C6F5BD0, 0x25B2331A, 0x19F91CB2};
    std::uint32_t x = 1;
    for (const std::uint32_t value : expected) {
        x = xorshift32_step(x);
        EXPECT_EQ(x, value);
    }
}

TEST(RandomText, SeedsGiveElevenBase64UrlCharacters) {
    const std::wstring alphabet =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const struct {
        std::uint32_t seed;
        const wchar_t* text;
    } cases[] = {
        {1, L"IQHFT9HQGrI"},
        {0xFFFFFFFF, nullptr},
        {0x80000000, nullptr},
        {0x12345678, nullptr},
    };
    for (const auto& c : cases) {
        wchar_t text[random_text_capacity];
        random_text_from_seed(c.seed, text);
        ASSERT_EQ(std::wcslen(text), 11u) << c.seed;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
        for (const wchar_t unit : std::wstring(text)) {
            EXPECT_NE(alphabet.find(unit), std::wstring::npos) << c.seed;
        }
        // The last character carries four bits and two zero bits of fill.
        EXPECT_EQ(alphabet.find(text[10]) % 4, 0u) << c.seed;
    }
}
