#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/number_format.hpp"
#include "export/rows.hpp"
#include "slow_build.hpp"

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

std::string shortest(float value) {
    char buffer[kMaxF32Chars];
    return std::string(buffer, format_f32_shortest(value, buffer));
}

std::string data_cell(float x) {
    char buffer[kMaxF32Chars];
    return std::string(buffer, format_data_cell(x, buffer));
}

std::string tenths_text(Tenths t) {
    char buffer[kMaxF32Chars];
    return std::string(buffer, format_tenths(t, buffer));
}

// The fast paths are checked against the general formatter over every value
// they accept. An optimised build goes through all of them; a debug or
// sanitizer build, far slower, takes every kSampleStride-th value.
constexpr std::uint64_t kSampleStride = testing_support::kSlowBuild ? 4099 : 1;

// Runs `check(v)` for v in [begin, end) (every kSampleStride-th, plus the
// last) on a few threads; returns the smallest v found failing, if any.
template <class Check>
std::optional<std::uint64_t> first_failure(std::uint64_t begin, std::uint64_t end, Check check) {
    constexpr unsigned kThreads = 4;
    std::vector<std::optional<std::uint64_t>> failures(kThreads);
    std::vector<std::thread> threads;
    const std::uint64_t count = end - begin;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::uint64_t from = begin + count * t / kThreads;
            const std::uint64_t to = begin + count * (t + 1) / kThreads;
            for (std::uint64_t v = from; v < to; v += kSampleStride) {
                if (!check(v)) {
                    failures[t] = v;
                    return;
                }
            }
            if (to > from && !check(to - 1)) failures[t] = to - 1;
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures)
        if (failure) return failure;
    return std::nullopt;
}

}  // namespace

// Every whole float below 2^24 in magnitude, of either sign, negative zero
// included: format_f32's integer path against the general formatter.
TEST(NumberFormatFastPaths, WholeNumbersMatchTheGeneralFormatter) {
    const auto failure = first_failure(0, std::uint64_t{2} << 24, [](std::uint64_t v) {
        const float magnitude = static_cast<float>(v >> 1);
        const float value = (v & 1) ? -magnitude : magnitude;
        return format(value) == shortest(value);
    });
    ASSERT_FALSE(failure) << "value index " << *failure;
    EXPECT_EQ(format(16777216.0f), "16777216");  // the first float past the path
    EXPECT_EQ(format(-16777216.0f), "-16777216");
}

// Every tenth the data-cell path accepts, of either sign: its own decimal
// text against the general formatter's text of the float nearest it, which is
// what round_to_tenth gives.
TEST(NumberFormatFastPaths, TenthsMatchTheGeneralFormatter) {
    const auto failure = first_failure(0, (std::uint64_t{kTenthsLimit} + 1) * 2, [](std::uint64_t v) {
        const Tenths t{(v & 1) != 0, static_cast<std::uint32_t>(v >> 1)};
        const float scaled = t.negative ? -static_cast<float>(t.magnitude) : static_cast<float>(t.magnitude);
        return tenths_text(t) == shortest(scaled / 10.0f);
    });
    ASSERT_FALSE(failure) << "tenths index " << *failure;
    // Just past the limit the general formatter picks digits of its own.
    EXPECT_EQ(shortest(static_cast<float>(kTenthsLimit + 3) / 10.0f), "1048576.2");
}

// tenths_of accepts exactly the finite x whose std::round(x * 10.0f) has a
// magnitude of at most kTenthsLimit, and gives that rounded value, sign of
// zero included. Trying every float takes about ten seconds of CPU, so by
// default every kFloatStride-th pattern is tried, with the floats around every
// seventh rounding half; VELKACQ_EXHAUSTIVE_TESTS=1 tries them all.
TEST(NumberFormatFastPaths, TenthsOfEveryFloatAreItsRoundedProduct) {
    const auto check = [](std::uint64_t bits) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        const float rounded = std::round(x * 10.0f);
        Tenths t{};
        const bool accepted = tenths_of(x, t);
        const bool in_domain = std::fabs(rounded) <= static_cast<float>(kTenthsLimit);
        if (accepted != in_domain) return false;
        if (!accepted) return true;
        const float back = t.negative ? -static_cast<float>(t.magnitude) : static_cast<float>(t.magnitude);
        return std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(rounded);
    };
    const char* exhaustive = std::getenv("VELKACQ_EXHAUSTIVE_TESTS");
    const std::uint64_t stride = exhaustive && std::string(exhaustive) == "1" ? 1 : 61 * kSampleStride;
    const auto failure =
        first_failure(0, (std::uint64_t{1} << 32) / stride, [&](std::uint64_t i) { return check(i * stride); });
    ASSERT_FALSE(failure) << "float bits " << std::hex << *failure * stride;

    const auto halves = first_failure(0, kTenthsLimit / 7 + 1, [&](std::uint64_t i) {
        float x = static_cast<float>((static_cast<double>(i * 7) + 0.5) / 10.0);
        for (int k = 0; k < 3; ++k) x = std::nextafter(x, 0.0f);
        for (int k = 0; k < 6; ++k, x = std::nextafter(x, 2e7f)) {
            const auto bits = std::bit_cast<std::uint32_t>(x);
            if (!check(bits) || !check(bits | 0x80000000u)) return false;
        }
        return true;
    });
    ASSERT_FALSE(halves) << "near the half above tenth " << *halves * 7;
    for (std::uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu, 0x49800000u, 0xC9800000u})
        EXPECT_TRUE(check(bits)) << std::hex << bits;
}

TEST(NumberFormatFastPaths, SmallUnsignedTable) {
    for (std::uint32_t v = 0; v <= 65535; ++v) {
        char digits[16];
        const std::string expected(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        char out[16];
        ASSERT_EQ(std::string(out, format_small_uint(static_cast<std::uint16_t>(v), out)), expected);
        ASSERT_EQ(shortest(static_cast<float>(v)), expected);
    }
    for (std::uint32_t v : {65536u, 99999u, 100000u, 16777215u, 123456789u, 4294967295u}) {
        char out[16];
        EXPECT_EQ(std::string(out, format_uint(v, out)), std::to_string(v));
    }
}

// The data cell as a whole, on both sides of every limit and at the halves
// that decide the rounding.
TEST(NumberFormatFastPaths, DataCellIsTheFormattedTenth) {
    std::vector<float> samples = {0.0f,
                                  -0.0f,
                                  0.05f,
                                  -0.05f,
                                  0.04999f,
                                  -0.04f,
                                  0.25f,
                                  -0.25f,
                                  1.15f,
                                  99.95f,
                                  104857.55f,
                                  104857.6f,
                                  1048575.9f,
                                  1048576.0f,
                                  1048576.1f,
                                  -1048576.1f,
                                  1048576.2f,
                                  16777216.0f,
                                  3e9f,
                                  -3e9f,
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::denorm_min()};
    for (float edge : {static_cast<float>(kTenthsLimit) / 10.0f, 0.05f, 0.15f, 1.05f}) {
        float x = edge;
        for (int i = 0; i < 8; ++i) x = std::nextafter(x, 0.0f);
        for (int i = 0; i < 16; ++i, x = std::nextafter(x, 2 * edge)) {
            samples.push_back(x);
            samples.push_back(-x);
        }
    }
    std::mt19937 random(2024);
    for (int i = 0; i < 200000; ++i)
        samples.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
    for (float x : samples) ASSERT_EQ(data_cell(x), format(round_to_tenth(x))) << x;
}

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
        {std::numeric_limits<float>::denorm_min(), false, "0.000000000000000000000000000000000000000000001"},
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
        EXPECT_EQ(shortest(value), c.text) << c.value << (c.data_cell ? " as data" : "");
        if (c.data_cell) {
            EXPECT_EQ(data_cell(c.value), c.text) << c.value;
        }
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
