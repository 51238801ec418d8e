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
    if (static_cast<std::size_t>(last - p) < N - 1) return false;
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (to_lower(p[i]) != word[i]) return false;
    return true;
}

// Significant digits handed to strtod; past them only whether one is non-zero
// counts. A halfway point between two doubles has at most 767, so rounding
// never looks further.
constexpr std::size_t kKeptDigits = 800;

// Beyond this decimal exponent every kept mantissa overflows or underflows.
constexpr std::int64_t kExponentClamp = 100000;

// Exponent digits stop adding up here, far above any input's length.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

}  // namespace

std::from_chars_result parse_double_fallback(const char* first, const char* last, double& value) noexcept {
    const char* p = first;
    const bool negative = p != last && *p == '-';
    if (negative) ++p;
    if (p == last) return {first, std::errc::invalid_argument};

    if (!is_digit(*p) && *p != '.') {
        if (starts_with_word(p, last, "inf")) {
            p += 3;
            if (starts_with_word(p, last, "inity")) p += 5;
            const double inf = std::numeric_limits<double>::infinity();
            value = negative ? -inf : inf;
            return {p, std::errc{}};
        }
        if (starts_with_word(p, last, "nan")) {
            p += 3;
            // The payload is read over but not kept.
            if (p != last && *p == '(') {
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

    // The number goes to strtod as "[-]digits e exponent": short, and without
    // a decimal point, so the locale has no say in it.
    char text[1 + kKeptDigits + 1 + 1 + 24];
    text[0] = '-';
    char* const digits = text + 1;
    std::size_t kept = 0;
    bool dropped_nonzero = false;
    bool any_digit = false;
    std::int64_t scale = 0;  // the kept digits, as an integer, times 10^scale
    for (; p != last && is_digit(*p); ++p) {
        any_digit = true;
        if (kept == 0 && *p == '0') continue;
        if (kept < kKeptDigits) {
            digits[kept++] = *p;
        } else {
            dropped_nonzero |= *p != '0';
            ++scale;
        }
    }
    if (p != last && *p == '.') {
        for (++p; p != last && is_digit(*p); ++p) {
            any_digit = true;
            if (kept == 0 && *p == '0') {
                --scale;
            } else if (kept < kKeptDigits) {
                digits[kept++] = *p;
                --scale;
            } else {
                dropped_nonzero |= *p != '0';
            }
        }
    }
    if (!any_digit) return {first, std::errc::invalid_argument};

    // An exponent counts only with at least one digit; else the number ends
    // before the 'e'.
    if (p != last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        bool exp_negative = false;
        if (q != last && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
        if (q != last && is_digit(*q)) {
            std::int64_t exponent = 0;
            for (; q != last && is_digit(*q); ++q)
                if (exponent < kExponentCap) exponent = exponent * 10 + (*q - '0');
            scale += exp_negative ? -exponent : exponent;
            p = q;
        }
    }

    if (kept == 0) {
        value = negative ? -0.0 : 0.0;
        return {p, std::errc{}};
    }
    // One non-zero digit past the kept ones stands for all the dropped ones.
    if (dropped_nonzero) {
        digits[kept++] = '1';
        --scale;
    }
    if (scale > kExponentClamp) scale = kExponentClamp;
    if (scale < -kExponentClamp) scale = -kExponentClamp;
    char* end = digits + kept;
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text - 1, scale).ptr;
    *end = '\0';

    const int saved_errno = errno;
    const double result = std::strtod(negative ? text : digits, nullptr);
    errno = saved_errno;
    if (std::isinf(result) || result == 0) return {p, std::errc::result_out_of_range};
    value = result;
    return {p, std::errc{}};
}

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

bool out_of_range_underflows(std::string_view number) {
    // Far beyond any exponent that could be in range, and far from overflow.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    const DecimalParts parts = split_decimal(number);
    const std::string_view int_digits = parts.int_digits;
    const std::string_view frac_digits = parts.frac_digits;
    std::int64_t exponent = 0;
    for (const char c : parts.exp_digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kCap);
    if (parts.exp_negative) exponent = -exponent;
    // The decimal place of the first significant digit: 0 for the units.
    std::int64_t place = 0;
    if (const std::size_t first = int_digits.find_first_not_of('0'); first != std::string_view::npos) {
        place = std::min<std::int64_t>(static_cast<std::int64_t>(int_digits.size() - first - 1), kCap);
    } else {
        const std::size_t lead = frac_digits.find_first_not_of('0');
        if (lead == std::string_view::npos) return true;  // zero is never out of range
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
