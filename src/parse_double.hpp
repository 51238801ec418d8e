// Decimal text to double, as std::from_chars does it, on every standard library.
//
// libc++ gained floating-point from_chars only in version 20, so older ones
// get a stand-in that gives the same results.
#pragma once

#include <charconv>
#include <cstddef>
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
