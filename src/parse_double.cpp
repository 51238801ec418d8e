/*
 * Parses decimal text into a double in the manner of std::from_chars, calling the library function
 * where the standard library has one and a portable fallback otherwise. The fallback handles the
 * sign and the inf and nan words itself. It then streams the digits through DecimalAccumulator,
 * which keeps at most kKeptDigits significant digits, a power-of-ten scale and a flag for dropped
 * non-zero digits, and it lets strtod round a short rebuilt text. split_decimal and
 * out_of_range_underflows read the same number shape again from a string, the second telling which
 * end of the double range an out-of-range number missed.
 */
#include "parse_double.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace velkacq {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether [p, last) starts with the lower-case `word`, in any case.
template <std::size_t N>
bool starts_with_word(const char* p, const char* last, const char (&word)[N]) {
    // N counts the array's terminating null, so the word has N - 1 letters, and a shorter rest of
    // input cannot hold it. Only the input side is lowered, so `word` must already be lower case.
    if (static_cast<std::size_t>(last - p) < N - 1) return false;
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (to_lower(p[i]) != word[i]) return false;
    return true;
}

// Beyond this decimal exponent every kept mantissa overflows or underflows.
constexpr std::int64_t kExponentClamp = 100000;

// Exponent digits stop adding up here, far above any input's length.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

}  // namespace

// Folds one digit into the kept mantissa: each kept digit after the point lowers scale_ by one, so
// "12.5" keeps 1, 2, 5 with scale_ -1, which is 125e-1.
void DecimalAccumulator::mantissa_digit(char c, bool fraction) noexcept {
    any_digit_ = true;
    // Zeros before the first non-zero digit are not significant: "0070" counts 2.
    if (significant_ > 0 || c != '0') ++significant_;
    if (fraction) {
        ++fraction_;
        if (kept_ == 0 && c == '0') {
            --scale_;
        } else if (kept_ < kKeptDigits) {
            digits_[kept_++] = c;
            --scale_;
        } else {
            // A dropped fraction digit changes neither the kept integer nor its scale; only
            // whether it was non-zero is recorded.
            dropped_nonzero_ |= c != '0';
        }
        return;
    }
    if (kept_ == 0 && c == '0') return;
    if (kept_ < kKeptDigits) {
        digits_[kept_++] = c;
    } else {
        // A dropped integer digit still multiplies the kept integer by ten, hence the scale rises.
        dropped_nonzero_ |= c != '0';
        ++scale_;
    }
}

// Accounts for n zeros at once without storing them. add calls it only while no digit is kept yet
// or the kept room is full, so the zeros are either leading or dropped. For "0.005", the run "00"
// after the point lowers the scale by 2, and then 5 is kept with scale -3.
void DecimalAccumulator::zero_run(std::uint64_t n) noexcept {
    any_digit_ = true;
    length_ += n;
    const bool past_kept = kept_ > 0;  // else leading zeros
    if (past_kept) significant_ += n;
    if (state_ == State::Fraction) {
        fraction_ += n;
        if (!past_kept) scale_ -= static_cast<std::int64_t>(n);
    } else if (past_kept) {
        scale_ += static_cast<std::int64_t>(n);
    }
}

// State persists between calls, so a number split across pieces reads as one. The count returned
// includes an 'e' and sign still pending, while length() adds them only once an exponent digit
// follows: "1e+x" returns 3 but has length 1.
std::size_t DecimalAccumulator::add(std::string_view piece) noexcept {
    std::size_t i = 0;
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        switch (state_) {
            case State::Integer:
            case State::Fraction:
                if (c == '0' && (kept_ == 0 || kept_ == kKeptDigits)) {
                    // A run of zeros that keeps no digit only moves counts.
                    const std::size_t end = std::min(piece.find_first_not_of('0', i), piece.size());
                    zero_run(end - i);
                    // The loop's ++i then lands on the first character after the run.
                    i = end - 1;
                    continue;
                }
                if (is_digit(c)) {
                    mantissa_digit(c, state_ == State::Fraction);
                    ++length_;
                    continue;
                }
                if (c == '.' && state_ == State::Integer) {
                    state_ = State::Fraction;
                    ++length_;
                    continue;
                }
                // An exponent counts only after a digit, and only with one of its own.
                if ((c == 'e' || c == 'E') && any_digit_) {
                    state_ = State::ExponentMark;
                    pending_ = 1;
                    continue;
                }
                break;
            case State::ExponentMark:
                if (c == '+' || c == '-') {
                    // Only one sign is taken; a second one meets ExponentSign, where only a digit
                    // continues.
                    exp_negative_ = c == '-';
                    state_ = State::ExponentSign;
                    ++pending_;
                    continue;
                }
                // Without a sign the mark goes straight on to a digit, as in "1e5".
                [[fallthrough]];
            case State::ExponentSign:
            case State::Exponent:
                if (is_digit(c)) {
                    if (state_ != State::Exponent) {
                        state_ = State::Exponent;
                        has_exponent_ = true;
                        // The first exponent digit commits the pending 'e' and sign to the length.
                        length_ += pending_;
                        pending_ = 0;
                    }
                    // Once the cap is reached, further digits still count toward the length but
                    // leave the exponent as it is.
                    if (exponent_ < kExponentCap) exponent_ = exponent_ * 10 + (c - '0');
                    ++length_;
                    continue;
                }
                break;
            case State::Ended: break;
        }
        // Reached only through a break out of the switch: the character is not part of the number,
        // and every later call stops here at once.
        state_ = State::Ended;
        break;
    }
    return i;
}

// kept_ == 0 means every digit was zero, so the result is a signed zero and is never out of range.
DecimalAccumulator::Range DecimalAccumulator::to_double(bool negative, double& value) const noexcept {
    if (kept_ == 0) {
        value = negative ? -0.0 : 0.0;
        return Range::InRange;
    }
    // The number goes to strtod as "[-]digits e exponent": short, and without
    // a decimal point, so the locale has no say in it.
    char text[1 + kKeptDigits + 1 + 1 + 24];
    // The '-' sits just before the digits, so choosing the start pointer selects the sign without
    // copying.
    text[0] = '-';
    char* const digits = text + 1;
    std::copy_n(digits_, kept_, digits);
    std::size_t kept = kept_;
    std::int64_t scale = scale_;
    // The written exponent adds to the scale from the digits: "12.5e3" keeps 125 with scale -1,
    // giving 125e2.
    if (has_exponent_) scale += exp_negative_ ? -exponent_ : exponent_;
    // One non-zero digit past the kept ones stands for all the dropped ones.
    if (dropped_nonzero_) {
        // A value that the kept digits would place exactly halfway between two doubles thus lies
        // just above it and rounds as the full text would.
        digits[kept++] = '1';
        --scale;
    }
    if (scale > kExponentClamp) scale = kExponentClamp;
    if (scale < -kExponentClamp) scale = -kExponentClamp;
    char* end = digits + kept;
    *end++ = 'e';
    // The end bound leaves one byte for the terminating null; the clamp above keeps the exponent
    // text short.
    end = std::to_chars(end, text + sizeof text - 1, scale).ptr;
    *end = '\0';

    // strtod may set errno on overflow or underflow; the caller's errno is restored because the
    // range is reported through the return value.
    const int saved_errno = errno;
    const double result = std::strtod(negative ? text : digits, nullptr);
    errno = saved_errno;
    if (std::isinf(result)) return Range::Overflow;
    // The kept digits begin with a non-zero digit, so a zero here can only be an underflow.
    if (result == 0) return Range::Underflow;
    value = result;
    return Range::InRange;
}

// On every failure `value` is left untouched; the pointer is `first` when nothing parses and just
// past the number otherwise, including when the number is out of range.
std::from_chars_result parse_double_fallback(const char* first, const char* last, double& value) noexcept {
    const char* p = first;
    const bool negative = p != last && *p == '-';
    if (negative) ++p;
    if (p == last) return {first, std::errc::invalid_argument};

    if (!is_digit(*p) && *p != '.') {
        if (starts_with_word(p, last, "inf")) {
            p += 3;
            // "inf" alone is accepted, and "infinity" only in full, so "infin" ends after three
            // characters.
            if (starts_with_word(p, last, "inity")) p += 5;
            const double inf = std::numeric_limits<double>::infinity();
            value = negative ? -inf : inf;
            return {p, std::errc{}};
        }
        if (starts_with_word(p, last, "nan")) {
            p += 3;
            // The payload is read over but not kept.
            if (p != last && *p == '(') {
                // The parenthesised part is consumed only if a ')' closes a run of letters, digits
                // and underscores; otherwise the number ends right after "nan".
                const char* q = p + 1;
                while (q != last && (is_digit(*q) || (to_lower(*q) >= 'a' && to_lower(*q) <= 'z') || *q == '_'))
                    ++q;
                if (q != last && *q == ')') p = q + 1;
            }
            value = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
            return {p, std::errc{}};
        }
        return {first, std::errc::invalid_argument};
    }

    DecimalAccumulator number;
    number.add(std::string_view(p, static_cast<std::size_t>(last - p)));
    // A text such as "." or "-.e5" has no digit and is invalid.
    if (!number.has_digits()) return {first, std::errc::invalid_argument};
    // length(), not add's return, marks the end, so "2e" parses as 2 and stops before the 'e'.
    p += number.length();
    if (number.to_double(negative, value) != DecimalAccumulator::Range::InRange)
        return {p, std::errc::result_out_of_range};
    return {p, std::errc{}};
}

// Unlike DecimalAccumulator, this takes an 'e' even with no digits around it: "1e+" gives
// has_exponent, empty exp_digits and end 3.
DecimalParts split_decimal(std::string_view text) {
    DecimalParts parts;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && is_digit(text[i])) ++i;
    parts.int_digits = text.substr(0, i);
    if (i < n && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < n && is_digit(text[i])) ++i;
        parts.frac_digits = text.substr(start, i - start);
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        parts.has_exponent = true;
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) parts.exp_negative = text[i++] == '-';
        const std::size_t start = i;
        while (i < n && is_digit(text[i])) ++i;
        parts.exp_digits = text.substr(start, i - start);
    }
    parts.end = i;
    return parts;
}

// Needs no double: the first significant digit's place plus the exponent is negative exactly when
// the value is below one, and an out-of-range value below one must have underflowed. "123e-5"
// gives 2 - 5 = -3, an underflow; "5e400" gives 400, an overflow.
bool out_of_range_underflows(std::string_view number) {
    // Far beyond any exponent that could be in range, and far from overflow.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    const DecimalParts parts = split_decimal(number);
    const std::string_view int_digits = parts.int_digits;
    const std::string_view frac_digits = parts.frac_digits;
    std::int64_t exponent = 0;
    // Capping at each step keeps exponent * 10 within int64 however many digits follow.
    for (const char c : parts.exp_digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kCap);
    if (parts.exp_negative) exponent = -exponent;
    // The decimal place of the first significant digit: 0 for the units.
    std::int64_t place = 0;
    if (const std::size_t first = int_digits.find_first_not_of('0'); first != std::string_view::npos) {
        place = std::min<std::int64_t>(static_cast<std::int64_t>(int_digits.size() - first - 1), kCap);
    } else {
        const std::size_t lead = frac_digits.find_first_not_of('0');
        if (lead == std::string_view::npos) return true;  // zero is never out of range
        // A first non-zero fraction digit at index lead sits at place -(lead + 1): "0.004" has
        // lead 2, place -3.
        place = -std::min<std::int64_t>(static_cast<std::int64_t>(lead + 1), kCap);
    }
    return place + exponent < 0;
}

std::from_chars_result parse_double(const char* first, const char* last, double& value) noexcept {
#ifdef VELKACQ_LIBRARY_FLOAT_FROM_CHARS
    return std::from_chars(first, last, value);
#else
    return parse_double_fallback(first, last, value);
#endif
}

}  // namespace velkacq
