// Numbers in text: the one decimal grammar of the tree, read piece by piece
// and rounded correctly on every standard library (libc++ gained
// floating-point from_chars only in version 20), with the sign and words
// that each caller accepts; and the value of a hex digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkacq {

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned decimal "digits[.digits][(e|E)[+|-]digits]", or with the
// digits before the point left out, taken piece by piece and keeping only
// what rounding needs: a text of any length costs the same small memory.
// Every reader of decimal text in the tree goes through it.
class DecimalAccumulator {
public:
    // Takes the next characters; returns how many of `piece` belong to the
    // number. Fewer than all means the number has ended, and later calls
    // take nothing.
    std::size_t add(std::string_view piece) noexcept;

    // Characters that make up the number so far: an exponent's 'e' and sign
    // count only once a digit follows them.
    std::uint64_t length() const noexcept { return length_; }
    bool has_digits() const noexcept { return any_digit_; }
    // Digits from the first non-zero one on, and digits after the point.
    std::uint64_t significant_digits() const noexcept { return significant_; }
    std::uint64_t fraction_digits() const noexcept { return fraction_; }

    enum class Range : std::uint8_t { InRange, Overflow, Underflow };
    // The number with its sign, rounded to nearest. Out of range (it rounds
    // to infinity, or to zero from a non-zero value), `value` is left as it
    // was. Needs has_digits().
    Range to_double(bool negative, double& value) const noexcept;

private:
    enum class State : std::uint8_t { Integer, Fraction, ExponentMark, ExponentSign, Exponent, Ended };
    void mantissa_digit(char c, bool fraction) noexcept;
    void zero_run(std::uint64_t n) noexcept;

    // Significant digits handed to strtod; past them only whether one is
    // non-zero counts. A halfway point between two doubles has at most 767,
    // so rounding never looks further.
    static constexpr std::size_t kKeptDigits = 800;

    State state_ = State::Integer;
    char digits_[kKeptDigits];
    std::size_t kept_ = 0;
    bool dropped_nonzero_ = false;
    bool any_digit_ = false;
    std::int64_t scale_ = 0;     // the kept digits, as an integer, times 10^scale_
    bool has_exponent_ = false;  // with at least one digit
    bool exp_negative_ = false;
    std::int64_t exponent_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pending_ = 0;  // 'e' and sign, not yet part of the number
    std::uint64_t significant_ = 0;
    std::uint64_t fraction_ = 0;
};

// The ways of writing a number around DecimalAccumulator's grammar that a
// caller accepts.
struct DecimalSyntax {
    bool plus_sign = false;  // a '+' may lead, as a '-' always may
    enum class Words : std::uint8_t {
        None,
        InfNan,         // "inf", "infinity", "nan", in any case
        InfNanPayload,  // those, and "nan(chars)" of letters, digits and '_'
    };
    Words words = Words::None;
};

// A number of a DecimalSyntax: an optional sign, then an unsigned decimal
// for DecimalAccumulator or one of the syntax's words. Taken piece by piece
// like DecimalAccumulator.
class DecimalText {
public:
    explicit DecimalText(DecimalSyntax syntax) noexcept : syntax_(syntax) {}

    // Takes the next characters; once one of them has ended the number, the
    // rest are only counted.
    void add(std::string_view piece) noexcept;

    // Characters of the number at the front of the text so far, its sign
    // included; 0 when the text does not start with one.
    std::uint64_t length() const noexcept;
    // Whether the whole text is one number, nothing unfinished after it.
    bool is_whole() const noexcept { return length() > 0 && length() == given_; }

    bool negative() const noexcept { return negative_; }
    // The digits of a number that is not a word; empty for a word.
    const DecimalAccumulator& digits() const noexcept { return number_; }

    // The number rounded to nearest, or infinity or a quiet NaN for a word,
    // with its sign. Out of range, `value` is left as it was. Needs length() > 0.
    DecimalAccumulator::Range to_double(double& value) const noexcept;

private:
    enum class Part : std::uint8_t { Sign, Lead, Number, Word, Payload };

    DecimalSyntax syntax_;
    Part part_ = Part::Sign;
    bool ended_ = false;
    bool negative_ = false;
    std::uint8_t sign_length_ = 0;
    DecimalAccumulator number_;
    std::string_view word_;          // "infinity" or "nan", in lower case
    std::uint64_t matched_ = 0;      // characters of the word, and of its payload, taken
    std::uint64_t word_length_ = 0;  // of the longest complete word so far
    std::uint64_t given_ = 0;
};

}  // namespace velkacq
