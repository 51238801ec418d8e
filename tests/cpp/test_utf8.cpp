/*
 * Checks is_valid_utf8 and the incremental Utf8Scanner against one table of byte strings under
 * both surrogate policies. Each string is checked both whole and fed one byte per call, so a
 * sequence split across add calls must be judged as it would be in one piece. Further tests check
 * the scanner's code point count and its ascii and latin1 flags on valid input, and that a failure
 * stays after later valid pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utf8.hpp"

using namespace velkacq;

namespace {

// strict and passing differ only on the surrogate rows; is_valid_utf8 with no policy argument is
// expected to match strict.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool strict;   // valid with surrogates rejected
    bool passing;  // valid with surrogates allowed
};

const Utf8Case kCases[] = {
    {"empty", "", true, true},
    {"ascii", "params: 1\n", true, true},
    {"long ascii", std::string(37, 'a'), true, true},
    {"two bytes", "\xC3\xA9", true, true},
    {"three bytes", "\xE2\x82\xAC", true, true},
    {"four bytes", "\xF0\x9F\x98\x80", true, true},
    {"highest code point", "\xF4\x8F\xBF\xBF", true, true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
    {"lead F5", "\xF5\x80\x80\x80", false, false},
    {"overlong two", "\xC0\xAF", false, false},
    {"overlong C1", "\xC1\xBF", false, false},
    {"overlong three", "\xE0\x9F\xBF", false, false},
    {"overlong four", "\xF0\x8F\xBF\xBF", false, false},
    {"lowest surrogate", "\xED\xA0\x80", false, true},
    {"highest surrogate", "\xED\xBF\xBF", false, true},
    {"below surrogates", "\xED\x9F\xBF", true, true},
    {"above surrogates", "\xEE\x80\x80", true, true},
    {"lone continuation", "\x80", false, false},
    {"truncated", "ab\xE2\x82", false, false},
    {"ascii after a lead",
     "\xC3"
     "a",
     false, false},
    {"bad byte after long ascii", std::string(20, 'x') + "\xFF", false, false},
};

// Feeds each byte as its own piece, so every multi-byte sequence, including the truncated and
// ascii-after-a-lead rows, is cut at each possible point.
bool scanned_in_pieces(std::string_view bytes, Surrogates surrogates) {
    Utf8Scanner scanner(surrogates);
    for (const char c : bytes) scanner.add(std::string_view(&c, 1));
    return scanner.valid();
}

}  // namespace

TEST(Utf8, ValidityWholeAndByteByByte) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.strict);
        EXPECT_EQ(is_valid_utf8(c.bytes, Surrogates::Reject), c.strict);
        EXPECT_EQ(is_valid_utf8(c.bytes, Surrogates::Allow), c.passing);
        EXPECT_EQ(scanned_in_pieces(c.bytes, Surrogates::Reject), c.strict);
        EXPECT_EQ(scanned_in_pieces(c.bytes, Surrogates::Allow), c.passing);
    }
}

// latin1 holds for the two-byte rows up to C3 BF and turns false at C4 80 and for the three- and
// four-byte rows. code_points counts whole sequences, so the mixed row gives 9 + 1 + 9 = 19.
TEST(Utf8, CountsCodePointsAndTellsAsciiAndLatin1) {
    struct Case {
        std::string bytes;
        std::uint64_t code_points;
        bool ascii;
        bool latin1;
    };
    const Case cases[] = {
        {"", 0, true, true},
        {std::string(19, 'a'), 19, true, true},
        {"caf\xC3\xA9", 4, false, true},
        {"\xC2\x80\xC3\xBF", 2, false, true},
        {"\xC4\x80", 1, false, false},
        {std::string(9, 'a') + "\xE2\x82\xAC" + std::string(9, 'b'), 19, false, false},
        {"\xF0\x9F\x98\x80", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Utf8Scanner scanner;
        scanner.add(c.bytes);
        ASSERT_TRUE(scanner.valid());
        EXPECT_EQ(scanner.code_points(), c.code_points);
        EXPECT_EQ(scanner.ascii(), c.ascii);
        EXPECT_EQ(scanner.latin1(), c.latin1);
    }
}

TEST(Utf8, FailureSticksAfterLaterValidPieces) {
    Utf8Scanner scanner;
    scanner.add("\xFF");
    scanner.add("plain");
    EXPECT_FALSE(scanner.valid());
}
