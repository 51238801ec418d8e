#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "export/number_format.hpp"
#include "export/rows.hpp"

using namespace velkacq;

namespace {

std::string format(float value) {
    char buffer[kMaxF32Chars];
    return std::string(buffer, format_f32(value, buffer));
}

// The digits without sign, point, and leading or trailing zeros.
std::string significant_digits(const std::string& text) {
    std::string digits;
    for (char ch : text)
        if (ch >= '0' && ch <= '9') digits += ch;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

}  // namespace

TEST(NumberFormat, Cells) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        bool data_cell;  // rounded to a tenth first, as a data cell is
        const char* text;
    };
    const Case cases[] = {
        {0.0f, false, "0"},
        {-0.0f, false, "-0"},
        {17.0f, false, "17"},
        {12.3f, false, "12.3"},
        {0.1f, false, "0.1"},
        {65535.0f, false, "65535"},
        {1e20f, false, "100000000000000000000"},
        {static_cast<float>(16777217), false, "16777216"},
        {static_cast<float>(4294967295u), false, "4294967300"},
        {inf, false, "inf"},
        {-inf, false, "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), false, ""},
        {-1.5f, false, "-1.5"},
        {0.001f, false, "0.001"},
        {123.456f, false, "123.456"},
        {std::numeric_limits<float>::max(), false, "340282350000000000000000000000000000000"},
        {std::numeric_limits<float>::denorm_min(), false,
         "0.000000000000000000000000000000000000000000001"},
        {1.17549435e-38f, false, "0.000000000000000000000000000000000000011754944"},
        // data cells
        {1.15f, true, "1.2"},
        {0.25f, true, "0.3"},
        {-0.25f, true, "-0.3"},
        {-0.04f, true, "-0"},
        {12.34f, true, "12.3"},
        {7.25f, true, "7.3"},
        {99.95f, true, "100"},
        {1234.56f, true, "1234.6"},
        {8.0f, true, "8"},
        {std::numeric_limits<float>::quiet_NaN(), true, ""},
        {inf, true, "inf"},
        {-inf, true, "-inf"},
        // the product with 10 overflows in single precision
        {std::numeric_limits<float>::max(), true, "inf"},
    };
    for (const auto& c : cases) {
        const float value = c.data_cell ? round_to_tenth(c.value) : c.value;
        EXPECT_EQ(format(value), c.text) << c.value << (c.data_cell ? " as data" : "");
    }
}

// Shortest digits, no exponent, and the same float when read back.
TEST(NumberFormat, RoundTripsWithShortestDigits) {
    std::mt19937 random(99);
    for (int i = 0; i < 200000; ++i) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (!std::isfinite(value)) continue;
        const std::string text = format(value);
        ASSERT_LT(text.size(), kMaxF32Chars);
        ASSERT_EQ(text.find_first_not_of("-.0123456789"), std::string::npos) << text;
        const float back = std::strtof(text.c_str(), nullptr);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;

        char sci[32];
        const auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
        const std::string mantissa(sci, std::find(sci, end, 'e'));
        ASSERT_EQ(significant_digits(text), significant_digits(mantissa)) << text << " vs " << sci;
    }
}

// Label and time cells are printed as integers; that must match their floats.
TEST(NumberFormat, IntegersUpTo2To24PrintAsIntegers) {
    const auto check = [](std::uint32_t v) {
        char digits[16];
        const std::string expected(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        ASSERT_EQ(format(static_cast<float>(v)), expected);
    };
    for (std::uint32_t v = 0; v <= 65535; ++v) check(v);
    for (std::uint32_t v = 16777216 - 1000; v <= 16777216; ++v) check(v);
}
