/*
 * Tests decimal_text_from_chars, a parser with the signature of std::from_chars for double,
 * against fixed results, exact halfway points, long mantissas and random texts, and checks
 * hex_digit_value against strtol. Each parse goes through run, which presets the output to the
 * kUntouched bit pattern. run packs the consumed count, error code and result bits into an
 * Outcome, so a failure that leaves the value alone is compared like any other result. With
 * VELKACQ_LIBRARY_FLOAT_FROM_CHARS defined, the library's from_chars runs beside it on every fixed
 * case and serves as the reference for random texts. strtod, through strtod_reading, is the
 * reference that works on every library, also for DecimalText's whole-text syntaxes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "decimal_text.hpp"
#include "decimal_texts.hpp"

using namespace velkacq;
using velkacq::testing_support::decimal_text_from_chars;
using velkacq::testing_support::strtod_reading;
using velkacq::testing_support::StrtodReading;
using velkacq::testing_support::TextMaker;

namespace {

using Parser = std::from_chars_result (*)(const char*, const char*, double&) noexcept;

// Short names for the three error codes a parse is expected to report.
constexpr std::errc kOk{};
constexpr std::errc kInvalid = std::errc::invalid_argument;
constexpr std::errc kRange = std::errc::result_out_of_range;

// What `value` holds before each call, so that a failure leaving it alone shows.
constexpr std::uint64_t kUntouched = 0x5a5a5a5a5a5a5a5au;

// consumed is counted from the start of the text, and bits are the raw pattern of the output
// double after the call.
struct Outcome {
    std::ptrdiff_t consumed;
    std::errc ec;
    std::uint64_t bits;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    // Sixteen hex digits and the terminator fit in 20 bytes; printing bits shows the sign of zero
    // and NaN payloads that a printed double would hide.
    char bits[20];
    std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(o.bits));
    return os << "{consumed " << o.consumed << ", ec " << static_cast<int>(o.ec) << ", bits " << bits << "}";
}

// Parses the first `length` bytes of `text`; the bytes after them must not count.
Outcome run(Parser parse, const std::string& text, std::size_t length) {
    double value = std::bit_cast<double>(kUntouched);
    // Only the first length bytes are passed as the range, although the rest of the string lies
    // just after them in memory.
    const auto [ptr, ec] = parse(text.data(), text.data() + length, value);
    // A rejected text is expected to give 0 here, so the parser must return the start pointer on
    // failure.
    return {ptr - text.data(), ec, std::bit_cast<std::uint64_t>(value)};
}

Outcome run(Parser parse, const std::string& text) { return run(parse, text, text.size()); }

Outcome expect_value(std::ptrdiff_t consumed, double value) {
    return {consumed, kOk, std::bit_cast<std::uint64_t>(value)};
}

// Out-of-range outcomes keep kUntouched, so a parser that writes infinity or zero on a range error
// does not match.
Outcome expect_range(std::ptrdiff_t consumed) { return {consumed, kRange, kUntouched}; }

#ifdef VELKACQ_LIBRARY_FLOAT_FROM_CHARS
// The library overload has a chars_format parameter with a default, so its address does not fit
// Parser; this wrapper reads with the default general format.
std::from_chars_result library_from_chars(const char* first, const char* last, double& value) noexcept {
    return std::from_chars(first, last, value);
}
// Every fixed case runs through each parser listed, so both must give the table's results.
const Parser kParsers[] = {&library_from_chars, &decimal_text_from_chars};
#else
const Parser kParsers[] = {&decimal_text_from_chars};
#endif

struct Case {
    const char* text;
    std::ptrdiff_t consumed;
    std::errc ec;
    std::uint64_t bits;
};

// Results of libstdc++'s from_chars.
const Case kCases[] = {
    {"0", 1, kOk, 0x0000000000000000u},
    {"-0", 2, kOk, 0x8000000000000000u},
    {"0.0", 3, kOk, 0x0000000000000000u},
    {"-0.000", 6, kOk, 0x8000000000000000u},
    {"00012", 5, kOk, 0x4028000000000000u},
    {"1", 1, kOk, 0x3ff0000000000000u},
    {"-1", 2, kOk, 0xbff0000000000000u},
    {"12.5", 4, kOk, 0x4029000000000000u},
    {"-12.5", 5, kOk, 0xc029000000000000u},
    {"1.", 2, kOk, 0x3ff0000000000000u},
    {"1.e5", 4, kOk, 0x40f86a0000000000u},
    {".5", 2, kOk, 0x3fe0000000000000u},
    {"-.5", 3, kOk, 0xbfe0000000000000u},
    {".0e0", 4, kOk, 0x0000000000000000u},
    {"1e5", 3, kOk, 0x40f86a0000000000u},
    {"1E5", 3, kOk, 0x40f86a0000000000u},
    {"1e+5", 4, kOk, 0x40f86a0000000000u},
    {"1e-5", 4, kOk, 0x3ee4f8b588e368f1u},
    {"1e", 1, kOk, 0x3ff0000000000000u},
    {"1e+", 1, kOk, 0x3ff0000000000000u},
    {"1e-", 1, kOk, 0x3ff0000000000000u},
    {"1ex", 1, kOk, 0x3ff0000000000000u},
    {"1.5e+x", 3, kOk, 0x3ff8000000000000u},
    {"1e5.5", 3, kOk, 0x40f86a0000000000u},
    {"1..5", 2, kOk, 0x3ff0000000000000u},
    {"12abc", 2, kOk, 0x4028000000000000u},
    {"", 0, kInvalid, kUntouched},
    {"-", 0, kInvalid, kUntouched},
    {"+", 0, kInvalid, kUntouched},
    {"+1", 0, kInvalid, kUntouched},
    {"-+1", 0, kInvalid, kUntouched},
    {"--1", 0, kInvalid, kUntouched},
    {" 1", 0, kInvalid, kUntouched},
    {"\t1", 0, kInvalid, kUntouched},
    {".", 0, kInvalid, kUntouched},
    {".e5", 0, kInvalid, kUntouched},
    {"-.", 0, kInvalid, kUntouched},
    {"-e5", 0, kInvalid, kUntouched},
    {"e5", 0, kInvalid, kUntouched},
    {"0x1p3", 1, kOk, 0x0000000000000000u},
    {"0X10", 1, kOk, 0x0000000000000000u},
    {"x", 0, kInvalid, kUntouched},
    {"inf", 3, kOk, 0x7ff0000000000000u},
    {"-inf", 4, kOk, 0xfff0000000000000u},
    {"INF", 3, kOk, 0x7ff0000000000000u},
    {"Inf", 3, kOk, 0x7ff0000000000000u},
    {"infinity", 8, kOk, 0x7ff0000000000000u},
    {"-Infinity", 9, kOk, 0xfff0000000000000u},
    {"INFINITYx", 8, kOk, 0x7ff0000000000000u},
    {"infinit", 3, kOk, 0x7ff0000000000000u},
    {"infx", 3, kOk, 0x7ff0000000000000u},
    {"in", 0, kInvalid, kUntouched},
    {"-in", 0, kInvalid, kUntouched},
    {"i", 0, kInvalid, kUntouched},
    {"+inf", 0, kInvalid, kUntouched},
    {"nan", 3, kOk, 0x7ff8000000000000u},
    {"-nan", 4, kOk, 0xfff8000000000000u},
    {"NaN", 3, kOk, 0x7ff8000000000000u},
    {"nAn", 3, kOk, 0x7ff8000000000000u},
    {"nan()", 5, kOk, 0x7ff8000000000000u},
    {"nan(123)", 8, kOk, 0x7ff8000000000000u},
    {"nan(abc_XYZ09)x", 14, kOk, 0x7ff8000000000000u},
    {"nan(", 3, kOk, 0x7ff8000000000000u},
    {"nan(1", 3, kOk, 0x7ff8000000000000u},
    {"nan(a-b)", 3, kOk, 0x7ff8000000000000u},
    {"nan(a b)", 3, kOk, 0x7ff8000000000000u},
    {"-nan(7)", 7, kOk, 0xfff8000000000000u},
    {"na", 0, kInvalid, kUntouched},
    {"n", 0, kInvalid, kUntouched},
    {"4.9e-324", 8, kOk, 0x0000000000000001u},
    {"5e-324", 6, kOk, 0x0000000000000001u},
    {"3e-324", 6, kOk, 0x0000000000000001u},
    {"2.5e-324", 8, kOk, 0x0000000000000001u},
    {"2.4703282292062328e-324", 23, kOk, 0x0000000000000001u},
    {"2.4703282292062327e-324", 23, kRange, kUntouched},
    {"2e-324", 6, kRange, kUntouched},
    {"1e-324", 6, kRange, kUntouched},
    {"-1e-324", 7, kRange, kUntouched},
    {"1e-400", 6, kRange, kUntouched},
    {"-1e-400", 7, kRange, kUntouched},
    {"1e-310", 6, kOk, 0x000012688b70e62bu},
    {"2.2250738585072011e-308", 23, kOk, 0x000fffffffffffffu},
    {"2.2250738585072014e-308", 23, kOk, 0x0010000000000000u},
    {"2.2250738585072012e-308", 23, kOk, 0x0010000000000000u},
    {"1.7976931348623157e308", 22, kOk, 0x7fefffffffffffffu},
    {"1.7976931348623158e308", 22, kOk, 0x7fefffffffffffffu},
    {"1.7976931348623159e308", 22, kRange, kUntouched},
    {"-1.7976931348623159e308", 23, kRange, kUntouched},
    {"1e308", 5, kOk, 0x7fe1ccf385ebc8a0u},
    {"1e309", 5, kRange, kUntouched},
    {"-1e400", 6, kRange, kUntouched},
    {"1e99999999999999999999", 22, kRange, kUntouched},
    {"1e-99999999999999999999", 23, kRange, kUntouched},
    {"0e99999999999999999999", 22, kOk, 0x0000000000000000u},
    {"0.000e-99999999999", 18, kOk, 0x0000000000000000u},
    {"-0e999999", 9, kOk, 0x8000000000000000u},
    {"9007199254740993", 16, kOk, 0x4340000000000000u},
    {"9007199254740992.5", 18, kOk, 0x4340000000000000u},
    {"9007199254740993.0000000000000000000000001", 42, kOk, 0x4340000000000001u},
    {"9007199254740995", 16, kOk, 0x4340000000000002u},
    {"0.1", 3, kOk, 0x3fb999999999999au},
    {"0.3", 3, kOk, 0x3fd3333333333333u},
    {"123456789012345678901234567890", 30, kOk, 0x45f8ee90ff6c373eu},
    {"1.00000000000000011102230246251565404236316680908203125", 55, kOk, 0x3ff0000000000000u},
    {"1.00000000000000011102230246251565404236316680908203124", 55, kOk, 0x3ff0000000000000u},
    {"1.00000000000000011102230246251565404236316680908203126", 55, kOk, 0x3ff0000000000001u},
    {"1.00000000000000033306690738754696212708950042724609375", 55, kOk, 0x3ff0000000000002u},
    {"7.2057594037927933e16", 21, kOk, 0x4370000000000000u},
    {"3.14159265358979323846264338327950288", 37, kOk, 0x400921fb54442d18u},
    {"2.718281828459045235360287471352662497757", 41, kOk, 0x4005bf0a8b145769u},
    {"1e23", 4, kOk, 0x44b52d02c7e14af6u},
    {"8.589973e9", 10, kOk, 0x42000004b0400000u},
    {"1.0e-1", 6, kOk, 0x3fb999999999999au},
    {"0.000001", 8, kOk, 0x3eb0c6f7a0b5ed8du},
    {"1234567890123456789e-400", 24, kRange, kUntouched},
    {"0.0000000000000000000000000000001e31", 36, kOk, 0x3ff0000000000000u},
    {"100000000000000000000000000000000000000000e-41", 46, kOk, 0x3ff0000000000000u},
    {"-00.00100e+003", 14, kOk, 0xbff0000000000000u},
};

// Each case is parsed alone, then with a tail that would extend it if read; "1e" with "5e7"
// appended and a length of 2 must still stop after 1 byte.
TEST(DecimalFromChars, TrickyInputsGiveTheLibraryResults) {
    for (const Case& c : kCases) {
        const std::string text = c.text;
        const Outcome expected{c.consumed, c.ec, c.bits};
        for (Parser parse : kParsers) {
            EXPECT_EQ(run(parse, text), expected) << '"' << text << '"';
            // Bytes past the end, which would extend the number, are not read.
            for (const char* tail : {"0", "5e7", "e5", "inity", "(1)", ".5"})
                EXPECT_EQ(run(parse, text + tail, text.size()), expected) << '"' << text << '"' << tail;
        }
    }
}

// The exact decimal text of a long double, without trailing zeros.
std::string exact_decimal(long double x) {
    // %.1100Le prints 1100 digits after the first one; the trailing zeros of that are cut below.
    std::vector<char> buffer(1200);
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.1100Le", x);
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // Trailing zeros go, and then a bare point: "2.5000e-01" becomes "2.5e-01" and "1.000e+00"
    // becomes "1e+00".
    mantissa.erase(mantissa.find_last_not_of('0') + 1);
    if (mantissa.back() == '.') mantissa.pop_back();
    return mantissa + text.substr(e);
}

std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(DecimalFromChars, LongMantissas) {
    const double min_sub = std::numeric_limits<double>::denorm_min();
    const std::string below_one = "0." + std::string(1000, '9');
    // 2^-1075, halfway between zero and the smallest subnormal, in 751 digits.
    const std::string half_min = exact_decimal(static_cast<long double>(min_sub) / 2);
    const std::string half_min_digits = half_min.substr(0, half_min.find('e'));
    const std::string half_min_exponent = half_min.substr(half_min.find('e'));
    // Any nonzero digit after the exact halfway text puts it above the tie, so it rounds up to the
    // smallest subnormal.
    const std::string just_above_half_min = half_min_digits + zeros(2000) + "1" + half_min_exponent;
    // The exact decimal of a negative power of two ends in 5; lowering that 5 to 4 and following
    // it with 2000 nines stays just under halfway, which rounds to zero and so is out of range.
    const std::string just_below_half_min = half_min_digits.substr(0, half_min_digits.size() - 1) + "4" +
                                            std::string(2000, '9') + half_min_exponent;
    // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2.
    const std::string above_tie = "9007199254740993" + zeros(3000) + "1e-3001";
    // Exactly 2^53 + 1: the tie goes to 2^53, whose lowest mantissa bit is 0.
    const std::string tie = "9007199254740993." + zeros(3000) + "e0";
    const double tiny = 0;  // stands for result_out_of_range
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {std::string("1") + zeros(400), tiny},
        {std::string("1") + zeros(1000) + "e-1000", 1.0},
        {std::string("0.") + zeros(1000) + "1e1005", 10000.0},
        {std::string("-") + zeros(5000) + ".25", -0.25},
        {std::string("-") + (zeros(5000) + "." + zeros(5000) + "25e5000"), -0.25},
        {zeros(3000), 0.0},
        {std::string("0.") + zeros(3000) + "e99999", 0.0},
        {below_one, 1.0},
        {below_one + "e-308", 1e-308},
        {half_min, tiny},
        {just_above_half_min, min_sub},
        {just_below_half_min, tiny},
        {above_tie, 9007199254740994.0},
        {tie, 9007199254740992.0},
        {std::string(5000, '7') + "e-5330", tiny},
        {std::string(5000, '7') + "e-4990", 7.777777777777778e9},
    };
    // For instance, 5000 sevens with e-5330 are about 7.8e-331, below half the smallest subnormal,
    // while with e-4990 they come to 7.777777777777778e9.
    for (const auto& c : cases) {
        // Every case is one number with nothing after it, so the whole text must be consumed.
        const auto consumed = static_cast<std::ptrdiff_t>(c.text.size());
        const std::string mantissa = c.text.substr(0, c.text.find_first_of("eE"));
        // Only the mantissa decides whether the text is zero; the exponent's digits play no part.
        const bool zero_text = mantissa.find_first_of("123456789") == std::string::npos;
        // A 0 in the table means out of range whenever the mantissa has a nonzero digit, and that
        // covers overflow too: the first row, 10^400, lies above the largest double. An all-zero
        // mantissa gives a true zero.
        const Outcome expected = c.value == 0 && !zero_text ? expect_range(consumed)
                                                            : expect_value(consumed, c.value);
        for (Parser parse : kParsers)
            EXPECT_EQ(run(parse, c.text), expected) << c.text.substr(0, 60) << "... (" << c.text.size() << ")";
    }
}

// Every decimal between two neighbouring doubles, the point halfway and its
// neighbours: the tie goes to the even one.
TEST(DecimalFromChars, HalfwayPointsRoundToEven) {
    // low + ulp/2 needs one bit beyond a double's 53; with fewer bits the sum would round and the
    // tie text would not be exact.
    if (std::numeric_limits<long double>::digits < 54)
        GTEST_SKIP() << "long double cannot hold a halfway point";
    // A fixed seed tests the same points on every run.
    std::mt19937_64 rng(20261215);
    const double max = std::numeric_limits<double>::max();
    // The fixed lows are zero, the smallest subnormal, the smallest normal and the subnormal just
    // under it, 1, 2^53 and the top two doubles.
    std::vector<double> lows = {0.0,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                1.0,
                                9007199254740992.0,
                                std::nextafter(max, 0.0),
                                max};
    for (int i = 0; i < 20000; ++i) {
        double d;
        // Shifting out the top bit clears the sign bit, so every low is positive; infinities and
        // NaNs are drawn again.
        do d = std::bit_cast<double>(rng() >> 1);
        while (!std::isfinite(d));
        // One draw in four keeps only the mantissa bits with a zero exponent, which also lets zero
        // itself come out.
        if (i % 4 == 0) d = std::bit_cast<double>(rng() & 0x000fffffffffffffu);  // subnormal
        lows.push_back(d);
    }
    for (const double low : lows) {
        // For max, high is infinity.
        const double high = std::nextafter(low, std::numeric_limits<double>::infinity());
        // Past the largest double, the next step would be 2^1024.
        const long double ulp = low == max ? static_cast<long double>(max) - std::nextafter(max, 0.0)
                                           : static_cast<long double>(high) - low;
        const long double mid = low + ulp / 2;
        const std::string exact = exact_decimal(mid);
        const std::size_t e = exact.find('e');
        std::string digits = exact.substr(0, e);
        // A point is added if missing, so that digits appended below land in the fraction instead
        // of multiplying the value.
        if (digits.find('.') == std::string::npos) digits += '.';
        const std::string exponent = exact.substr(e);
        // The tie goes to the neighbour whose lowest mantissa bit is 0; for max, whose mantissa
        // bits are all ones, that is high, infinity.
        const double even = (std::bit_cast<std::uint64_t>(low) & 1) == 0 ? low : high;
        auto outcome = [](const std::string& text, double value) {
            const auto consumed = static_cast<std::ptrdiff_t>(text.size());
            // Rounding to infinity or to zero is a range error that leaves value untouched; both
            // the tie above max and the tie between 0 and the smallest subnormal land here.
            if (std::isinf(value) || value == 0) return expect_range(consumed);
            return expect_value(consumed, value);
        };
        // Less by one in the last digit, and a row of nines.
        std::string below = digits;
        // The last digit that is neither a zero nor the point is lowered by one and nines follow,
        // giving a text just under the tie, e.g. "2.5e-01" becomes "2.4999999e-01".
        const std::size_t last_digit = below.find_last_not_of("0.");
        --below[last_digit];
        below += "999999" + exponent;
        // A 1 after the exact tie's digits puts the text just above it, so it rounds to high.
        const std::string above = digits + "000000001" + exponent;
        const std::string tie = digits + exponent;
        for (Parser parse : kParsers) {
            EXPECT_EQ(run(parse, tie), outcome(tie, even)) << tie;
            EXPECT_EQ(run(parse, below), outcome(below, low)) << below;
            EXPECT_EQ(run(parse, above), outcome(above, high)) << above;
            // The sign flips the expected value, and range cases stay range cases.
            EXPECT_EQ(run(parse, "-" + tie), outcome("-" + tie, -even)) << tie;
        }
    }
}

TEST(DecimalFromChars, LeavesErrnoAlone) {
    // Both range errors, a subnormal result ("4e-320"), an ordinary value and a rejected text must
    // all leave errno as it was set before the call.
    for (const char* text : {"1e-400", "1e400", "4e-320", "1.5", "x"}) {
        const std::string s = text;
        errno = 1234;
        run(&decimal_text_from_chars, s);
        EXPECT_EQ(errno, 1234) << text;
    }
}

// strtod reads the decimal point of the locale; the fallback must not care.
TEST(DecimalFromChars, IgnoresTheLocale) {
    // setlocale's returned name may be overwritten by later calls, so it is copied in order to
    // restore the locale at the end.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma_locale = nullptr;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR", "ru_RU.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            comma_locale = name;
            break;
        }
    if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(run(&decimal_text_from_chars, "1.5"), expect_value(3, 1.5)) << comma_locale;
    // With a comma locale active, the comma still ends the number, after "1".
    EXPECT_EQ(run(&decimal_text_from_chars, "1,5"), expect_value(1, 1.0)) << comma_locale;
    EXPECT_EQ(run(&decimal_text_from_chars, "-12.375e-1"), expect_value(10, -1.2375)) << comma_locale;
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(DecimalFromChars, MatchesTheLibraryOnRandomTexts) {
#ifdef VELKACQ_LIBRARY_FLOAT_FROM_CHARS
    TextMaker maker(0x7061727365);
    int failures = 0;
    // Stops after 20 mismatches to keep the report short; each mismatch prints the text and both
    // Outcomes.
    for (int i = 0; i < 3'000'000 && failures < 20; ++i) {
        const std::string text = maker.make();
        const Outcome expected = run(&library_from_chars, text);
        const Outcome got = run(&decimal_text_from_chars, text);
        if (got != expected) {
            ++failures;
            ADD_FAILURE() << '"' << text << "\": " << got << ", library " << expected;
        }
    }
#else
    GTEST_SKIP() << "the standard library has no from_chars for double";
#endif
}

// On every library, whether it has from_chars for double or not.
TEST(DecimalFromChars, MatchesStrtodOnRandomTexts) {
    TextMaker maker(0x737472746f64);
    int failures = 0;
    for (int i = 0; i < 1'000'000 && failures < 20; ++i) {
        const std::string text = maker.make();
        const StrtodReading r = strtod_reading(text);
        const auto length = static_cast<std::ptrdiff_t>(r.length);
        // strtod takes a leading plus and from_chars does not, so such texts are expected to be
        // rejected; otherwise strtod's length with its value, or with a range error, is expected.
        const Outcome expected = r.length == 0 || text[0] == '+' ? Outcome{0, kInvalid, kUntouched}
                                 : r.out_of_range                ? expect_range(length)
                                                                 : expect_value(length, r.value);
        const Outcome got = run(&decimal_text_from_chars, text);
        if (got != expected) {
            ++failures;
            ADD_FAILURE() << '"' << text << "\": " << got << ", strtod " << expected;
        }
    }
}

// The syntaxes that want the whole text to be the number, sign and words
// included, against strtod's reading of the same text.
TEST(DecimalText, WholeTextsMatchStrtodOnRandomTexts) {
    using Range = DecimalAccumulator::Range;
    const struct {
        const char* name;
        DecimalSyntax syntax;
    } syntaxes[] = {
        {"signs", {.plus_sign = true}},
        {"signs and words", {.plus_sign = true, .words = DecimalSyntax::Words::InfNan}},
    };
    for (const auto& s : syntaxes) {
        // The same seed for each syntax, so both are tried on the same texts.
        TextMaker maker(0x77686f6c65);
        int failures = 0;
        for (int i = 0; i < 500'000 && failures < 20; ++i) {
            const std::string text = maker.make();
            const StrtodReading r = strtod_reading(text);
            // These syntaxes take inf and nan but no nan payload, so a text with '(' cannot be
            // whole as a word.
            const bool word_allowed = s.syntax.words != DecimalSyntax::Words::None &&
                                      text.find('(') == std::string::npos;
            // Whole means strtod read every byte, and read a word only if this syntax takes words.
            const bool whole = r.length > 0 && r.length == text.size() && (!r.word || word_allowed);
            DecimalText number(s.syntax);
            number.add(text);
            if (number.is_whole() != whole) {
                ++failures;
                ADD_FAILURE() << s.name << " \"" << text << "\": whole " << number.is_whole();
                continue;
            }
            if (!whole) continue;
            // strtod's out-of-range result is underflow when it is zero and overflow otherwise.
            const Range expected_range = !r.out_of_range ? Range::InRange
                                         : r.value == 0  ? Range::Underflow
                                                         : Range::Overflow;
            // Preset so the check below sees that an out-of-range result leaves value alone.
            double value = std::bit_cast<double>(kUntouched);
            const Range range = number.to_double(value);
            const std::uint64_t expected_bits =
                expected_range == Range::InRange ? std::bit_cast<std::uint64_t>(r.value) : kUntouched;
            // The sign is checked through negative(), which must match a leading minus.
            if (range != expected_range || std::bit_cast<std::uint64_t>(value) != expected_bits ||
                number.negative() != (text[0] == '-')) {
                ++failures;
                ADD_FAILURE() << s.name << " \"" << text << "\": range " << static_cast<int>(range) << ", bits "
                              << Outcome{0, kOk, std::bit_cast<std::uint64_t>(value)} << ", strtod "
                              << Outcome{0, kOk, expected_bits};
            }
        }
    }
}

TEST(HexDigitValue, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char text[2] = {c, '\0'};
        char* end = nullptr;
        const long value = std::strtol(text, &end, 16);
        // The reference is strtol's value when it consumed the one byte, else -1; byte 0 makes an
        // empty string, and bytes such as '+' or ' ' leave strtol with no digit, so end stays at
        // the start.
        const int expected = b != 0 && end == text + 1 ? static_cast<int>(value) : -1;
        EXPECT_EQ(hex_digit_value(c), expected) << "byte " << b;
    }
}

}  // namespace
