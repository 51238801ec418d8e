/*
 * Checks that DecimalAccumulator and DecimalText end in the same state whether a number's text
 * arrives whole or in two or three pieces. That state must agree with decimal_text_from_chars
 * reading the whole text in one go. The shared texts() list drives both split tests: edge cases of
 * syntax, range and rounding, plus texts thousands of characters long. Other tests pin down which
 * way an out-of-range number leaves, the significant and fraction digit counts, and what each
 * caller's DecimalSyntax takes. read_pieces packs a DecimalText's final state into a Reading that
 * compares with one ==.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "decimal_text.hpp"
#include "decimal_texts.hpp"

using namespace velkacq;

namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Appends rather than adds: g++ 12 warns falsely on "literal" + string.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view p : parts) out.append(p);
    return out;
}

// Numbers as decimal_text_from_chars reads them, with what may follow them.
std::vector<std::string> texts() {
    // Each entry is valid, cut short, or followed by bytes that end the number; "1e5e3", for
    // example, reads as "1e5" with 3 bytes consumed.
    std::vector<std::string> t = {
        "0",
        "-0",
        "00012",
        "1.5",
        "-2.5e-3",
        ".5",
        "5.",
        "1e",
        "1e+",
        "1E-7",
        "1e5e3",
        "1.5.3",
        "1.e5",
        ".",
        "-.",
        "e5",
        "1x",
        "1e+x",
        "-00.00100e+003",
        "4.9e-324",
        "2e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "1e400",
        "1e-400",
        "0e99999999999999999999",
        "1e00000000000000000000007",
        "1.00000000000000011102230246251565404236316680908203125",
    };
    // One followed by 1000 zeros, scaled back by e-1000: exactly 1.0, but only after every digit
    // has been read.
    t.push_back(join({"1", repeat('0', 1000), "e-1000"}));
    // 1001 fraction digits ending in 1 make 10^-1001, and times 10^1001 that gives 1.0.
    t.push_back(join({"0.", repeat('0', 1000), "1e1001"}));
    // The fraction is 25 × 10^-902; times 10^900 that is -0.25, reached only past 2000 leading
    // zeros and 900 fraction zeros.
    t.push_back(join({"-", repeat('0', 2000), ".", repeat('0', 900), "25e900"}));
    // The first 55 characters are exactly halfway between 1 and the next double; the 1 after 900
    // more zeros puts the text just above, so it must round up rather than to even.
    t.push_back(join({"1.00000000000000011102230246251565404236316680908203125", repeat('0', 900), "1"}));
    // 2000 sevens with exponent -1990 leave ten integer digits, about 7.78e9, so almost every
    // digit lies below what a double keeps.
    t.push_back(join({repeat('7', 2000), "e-1990"}));
    return t;
}

}  // namespace

// The number's text may arrive cut anywhere: every cut gives what the whole
// text gives to decimal_text_from_chars, which reads it in one piece.
TEST(DecimalAccumulator, TakesTheTextInAnyPieces) {
    for (const std::string& text : texts()) {
        double whole = 0;
        const auto expected =
            testing_support::decimal_text_from_chars(text.data(), text.data() + text.size(), whole);
        // The accumulator is given only the unsigned part; the sign goes to to_double instead.
        const bool negative = text[0] == '-';
        const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
        const std::size_t body_size = digits.size();
        // "x" cannot continue any number, so the tail shows whether add stops at the end of the
        // body.
        const std::string body = join({digits, "x5"});  // never taken
        const std::string_view pieces(body);
        std::vector<std::size_t> cuts;
        // Every cut among the first and last 64 positions is tried, with steps of 61 in between to
        // keep the long texts fast; for a 202-byte body the cuts are 0 to 64, 125, then 186 to
        // 202.
        for (std::size_t cut = 0; cut <= pieces.size(); cut += cut < 64 || cut + 64 > pieces.size() ? 1 : 61)
            cuts.push_back(cut);
        for (const std::size_t cut : cuts) {
            DecimalAccumulator number;
            const std::size_t taken = number.add(pieces.substr(0, cut)) + number.add(pieces.substr(cut));
            // taken is only bounded by the body here; the exact span of the number is checked
            // through length() below.
            EXPECT_LE(taken, body_size) << text.substr(0, 40) << " cut at " << cut;
            // With no digits read, as for ".", "e5" or "-.", the whole-text parse must have
            // rejected the text too.
            if (!number.has_digits()) {
                EXPECT_EQ(expected.ec, std::errc::invalid_argument) << text.substr(0, 40);
                continue;
            }
            // from_chars counts the sign it consumed and length() does not, so one is taken off;
            // for "1e" both must give 1, leaving out the marker that has no exponent digits.
            const auto consumed = static_cast<std::uint64_t>(expected.ptr - text.data()) - (negative ? 1 : 0);
            ASSERT_EQ(number.length(), consumed) << text.substr(0, 40) << " cut at " << cut;
            double value = 0;
            const auto range = number.to_double(negative, value);
            // Overflow or underflow from to_double must line up case by case with
            // result_out_of_range from the whole-text parse.
            ASSERT_EQ(range == DecimalAccumulator::Range::InRange, expected.ec == std::errc{})
                << text.substr(0, 40) << " cut at " << cut;
            if (range == DecimalAccumulator::Range::InRange) {
                // Bit patterns are compared so that 0 and -0, or two neighbouring doubles, are
                // told apart.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(whole))
                    << text.substr(0, 40) << " cut at " << cut;
            }
        }
    }
}

// Which way a number leaves the range, and the counts that Python's limits
// on digits look at.
TEST(DecimalAccumulator, RangeAndDigitCounts) {
    struct Case {
        std::string text;
        DecimalAccumulator::Range range;
        std::uint64_t significant;
        std::uint64_t fraction;
    };
    using Range = DecimalAccumulator::Range;
    // Leading zeros are not significant but trailing ones are, and fraction digits count only what
    // follows the point, whatever the exponent: "0012.3400" has six significant digits and four
    // fraction digits, "100e-2" three and none.
    const Case cases[] = {
        {"1e400", Range::Overflow, 1, 0},
        {"1e-400", Range::Underflow, 1, 0},
        {"000.000", Range::InRange, 0, 3},
        {"0012.3400", Range::InRange, 6, 4},
        {"0.00120", Range::InRange, 3, 5},
        {"100e-2", Range::InRange, 3, 0},
        {join({repeat('0', 5000), "1.", repeat('0', 3000)}), Range::InRange, 3001, 3000},
        {join({"0.", repeat('0', 3000), "5"}), Range::Underflow, 1, 3001},
        {join({"9", repeat('0', 3000)}), Range::Overflow, 3001, 0},
    };
    for (const auto& c : cases) {
        DecimalAccumulator number;
        // These texts hold nothing but the number, so add must take every byte.
        ASSERT_EQ(number.add(c.text), c.text.size()) << c.text.substr(0, 40);
        // Starting at -1 shows below whether an out-of-range result left value as it was.
        double value = -1;
        EXPECT_EQ(number.to_double(false, value), c.range) << c.text.substr(0, 40);
        if (c.range != Range::InRange) {
            EXPECT_EQ(value, -1) << "left as it was";
        }
        EXPECT_EQ(number.significant_digits(), c.significant) << c.text.substr(0, 40);
        EXPECT_EQ(number.fraction_digits(), c.fraction) << c.text.substr(0, 40);
    }
}

namespace {

// The metadata syntax allows a leading plus but no words; the pickle one adds inf and nan; the
// from_chars one refuses a plus but reads nan with a parenthesised payload.
constexpr DecimalSyntax kMetadataSyntax{.plus_sign = true};
constexpr DecimalSyntax kPickleSyntax{.plus_sign = true, .words = DecimalSyntax::Words::InfNan};
constexpr DecimalSyntax kFromCharsSyntax{.words = DecimalSyntax::Words::InfNanPayload};

// Everything a DecimalText ends with, gathered so that two readings of one text compare with a
// single ==.
struct Reading {
    std::uint64_t length;
    bool whole;
    bool negative;
    DecimalAccumulator::Range range;
    // Bits of the double after to_double, or of the -1.0 it started as when to_double did not
    // write it.
    std::uint64_t bits;
    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    return os << "{length " << r.length << ", whole " << r.whole << ", negative " << r.negative << ", range "
              << static_cast<int>(r.range) << ", bits " << std::hex << r.bits << std::dec << "}";
}

// Feeds the pieces in order to one DecimalText; to_double is skipped when no number was taken, so
// such readings get range InRange and the bits of -1.0.
Reading read_pieces(DecimalSyntax syntax, std::initializer_list<std::string_view> pieces) {
    DecimalText number(syntax);
    for (const std::string_view piece : pieces) number.add(piece);
    double value = -1;
    const auto range = number.length() > 0 ? number.to_double(value) : DecimalAccumulator::Range::InRange;
    return {number.length(), number.is_whole(), number.negative(), range, std::bit_cast<std::uint64_t>(value)};
}

}  // namespace

// What each caller's syntax takes of a text: the number's length, and
// whether it is the whole text.
TEST(DecimalText, TheSyntaxesOfTheCallers) {
    struct Taken {
        std::uint64_t length;
        bool whole;
    };
    // Each row gives length and wholeness for the three syntaxes; for example, "nan()" is whole
    // only for from_chars, since pickle stops after "nan", and "infinityy" is never whole because
    // the y follows the 8-character word.
    const struct {
        std::string_view text;
        Taken metadata, pickle, from_chars;
    } cases[] = {
        {"1.5", {3, true}, {3, true}, {3, true}},         {"-1.5", {4, true}, {4, true}, {4, true}},
        {"+1.5", {4, true}, {4, true}, {0, false}},       {"+-1", {0, false}, {0, false}, {0, false}},
        {"--1", {0, false}, {0, false}, {0, false}},      {" 1", {0, false}, {0, false}, {0, false}},
        {"1.5 ", {3, false}, {3, false}, {3, false}},     {"", {0, false}, {0, false}, {0, false}},
        {"-", {0, false}, {0, false}, {0, false}},        {".", {0, false}, {0, false}, {0, false}},
        {"1e", {1, false}, {1, false}, {1, false}},       {"1e+", {1, false}, {1, false}, {1, false}},
        {"-.5e-3x", {6, false}, {6, false}, {6, false}},  {"inf", {0, false}, {3, true}, {3, true}},
        {"+INF", {0, false}, {4, true}, {0, false}},      {"-Infinity", {0, false}, {9, true}, {9, true}},
        {"infinit", {0, false}, {3, false}, {3, false}},  {"infinityy", {0, false}, {8, false}, {8, false}},
        {"in", {0, false}, {0, false}, {0, false}},       {"nan", {0, false}, {3, true}, {3, true}},
        {"-nAn", {0, false}, {4, true}, {4, true}},       {"nan()", {0, false}, {3, false}, {5, true}},
        {"nan(1_a)", {0, false}, {3, false}, {8, true}},  {"nan(1", {0, false}, {3, false}, {3, false}},
        {"nan(a.b)", {0, false}, {3, false}, {3, false}}, {".inf", {0, false}, {0, false}, {0, false}},
    };
    // Only length and wholeness are compared here; values are checked by the split tests.
    for (const auto& c : cases) {
        const Reading metadata = read_pieces(kMetadataSyntax, {c.text});
        const Reading pickle = read_pieces(kPickleSyntax, {c.text});
        const Reading from_chars = read_pieces(kFromCharsSyntax, {c.text});
        EXPECT_EQ(metadata.length, c.metadata.length) << c.text;
        EXPECT_EQ(metadata.whole, c.metadata.whole) << c.text;
        EXPECT_EQ(pickle.length, c.pickle.length) << c.text;
        EXPECT_EQ(pickle.whole, c.pickle.whole) << c.text;
        EXPECT_EQ(from_chars.length, c.from_chars.length) << c.text;
        EXPECT_EQ(from_chars.whole, c.from_chars.whole) << c.text;
    }
}

// Signs, words and payloads may be cut anywhere too: two or three pieces
// read as the whole text does.
TEST(DecimalText, TakesTheTextInAnyPieces) {
    // Adds words, payloads and bare signs, which only DecimalText reads, to the number texts.
    std::vector<std::string> cases = texts();
    for (const char* word : {"inf", "-inf", "+Inf", "INFINITY", "-infinityx", "infinit", "nan", "-NaN", "+nan",
                             "nan(", "nan()", "nan(x_9)", "-nan(7)y", "nan(a b)", "in", "+", "-", ""})
        cases.emplace_back(word);
    for (const DecimalSyntax syntax : {kMetadataSyntax, kPickleSyntax, kFromCharsSyntax}) {
        for (const std::string& text : cases) {
            const std::string_view t(text);
            const Reading whole = read_pieces(syntax, {t});
            const std::size_t n = t.size();
            // Texts over 80 bytes are cut every 37 positions, shorter ones at every position.
            const std::size_t step = n > 80 ? 37 : 1;
            for (std::size_t a = 0; a <= n; a += step) {
                // Whole Readings are compared, bits included, so a cut must not change the value
                // either.
                ASSERT_EQ(read_pieces(syntax, {t.substr(0, a), t.substr(a)}), whole)
                    << text.substr(0, 40) << " at " << a;
                // Three-piece cuts try every pair a ≤ b, including an empty middle piece when b
                // equals a, but only for texts of at most 16 bytes, where the pairs stay few.
                if (n > 16) continue;
                for (std::size_t b = a; b <= n; ++b)
                    ASSERT_EQ(read_pieces(syntax, {t.substr(0, a), t.substr(a, b - a), t.substr(b)}), whole)
                        << text << " at " << a << " and " << b;
            }
        }
    }
}
