#pragma once
// The decimal form of the numbers that the launcher's processes hand each other through the
// environment (a process id, the value of a handle, a time): decimal digits only, with no sign,
// no blank and nothing after them, and a value that fits. The writer gives that form and the
// reader takes nothing else, so a value that another program put there in a looser form (" 12",
// "+12", "12x", or one that would wrap around) is no value at all, rather than a different one.
// Templates over the text's unit type, so that the build tool's native tests cover the same
// code that the launcher runs on wchar_t.

#include <cstddef>
#include <cstdint>

// Room for the twenty digits of the largest 64-bit value and the terminator.
constexpr std::size_t decimal_text_capacity = 21;

// Sets value to the number that text spells, and returns true, when text is one or more
// decimal digits whose value is at most largest; leaves value alone and returns false for
// anything else, a null text included. Leading zeros are digits like any other.
template <typename Unit>
constexpr bool read_decimal(const Unit* text, std::uint64_t largest, std::uint64_t& value) {
    if (text == nullptr || text[0] == Unit{0}) {
        return false;
    }
    std::uint64_t number = 0;
    for (const Unit* unit = text; *unit != Unit{0}; ++unit) {
        if (*unit < Unit{'0'} || *unit > Unit{'9'}) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(*unit - Unit{'0'});
        if (digit > largest || number > (largest - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

// Writes value in decimal into text, padded with leading zeros to at least minimum_digits
// (at most decimal_text_capacity - 1), with the terminator; returns the number of digits.
template <typename Unit, std::size_t capacity>
constexpr std::size_t write_decimal(std::uint64_t value, Unit (&text)[capacity],
                                    std::size_t minimum_digits = 1) {
    static_assert(capacity >= decimal_text_capacity, "room for every 64-bit value");
    Unit reversed[decimal_text_capacity - 1] = {};
    std::size_t length = 0;
    do {
        reversed[length++] = static_cast<Unit>(Unit{'0'} + value % 10);
        value /= 10;
    } while (value != 0);
    while (length < minimum_digits && length < decimal_text_capacity - 1) {
        reversed[length++] = Unit{'0'};
    }
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = reversed[length - 1 - i];
    }
    text[length] = Unit{0};
    return length;
}
