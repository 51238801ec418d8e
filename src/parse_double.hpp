// Decimal text to double, as std::from_chars does it, on every standard library.
//
// libc++ gained floating-point from_chars only in version 20, so older ones
// get a stand-in that gives the same results.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <version>

// Whether the standard library has from_chars for double.
#if (defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L) || \
    (defined(_LIBCPP_VERSION) && _LIBCPP_VERSION >= 200000)
#define VELKACQ_LIBRARY_FLOAT_FROM_CHARS 1
#endif

namespace velkacq {

// std::from_chars(first, last, value) with chars_format::general: an optional
// '-', then decimal digits with an optional point and exponent, or "inf",
// "infinity", "nan", "nan(chars)" in any case. No '+', no leading space, no
// hex. Rounds to nearest; a result that rounds to infinity or to zero from a
// non-zero value is result_out_of_range with `value` left as it was, as is any
// failure.
std::from_chars_result parse_double(const char* first, const char* last, double& value) noexcept;

// The stand-in itself, built everywhere so that it is tested against the
// library's own from_chars where there is one.
std::from_chars_result parse_double_fallback(const char* first, const char* last, double& value) noexcept;

// An unsigned decimal "digits[.digits][(e|E)[+|-]digits]" taken piece by
// piece, as parse_double reads it, keeping only what rounding needs: a text
// of any length costs the same small memory.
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

// The parts of an unsigned decimal "digits[.digits][(e|E)[+|-]digits]" at
// the front of `text`; any part may be empty, and `end` is where they stop.
struct DecimalParts {
    std::string_view int_digits;
    std::string_view frac_digits;
    bool has_exponent = false;  // an 'e' or 'E' came after the digits
    bool exp_negative = false;
    std::string_view exp_digits;
    std::size_t end = 0;
};
DecimalParts split_decimal(std::string_view text);

// Of an unsigned number "digits[.digits][e[+|-]digits]" that parse_double
// found out of range: whether it is too small for a double (else too large),
// told by where its first significant digit lands once the exponent applies.
bool out_of_range_underflows(std::string_view number);

}  // namespace velkacq
