// Random decimal texts for the tests of the readers of numbers, and what
// strtod makes of them, the plain reference those readers must agree with.
#pragma once

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <version>

#include "decimal_text.hpp"

// Whether the standard library has from_chars for double.
#if (defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L) || \
    (defined(_LIBCPP_VERSION) && _LIBCPP_VERSION >= 200000)
#define VELKACQ_LIBRARY_FLOAT_FROM_CHARS 1
#endif

namespace velkacq::testing_support {

// std::from_chars(first, last, value) with chars_format::general, made of
// the tree's decimal reader: an optional '-', then decimal digits with an
// optional point and exponent, or "inf", "infinity", "nan", "nan(chars)" in
// any case. A result that rounds to infinity or to zero from a non-zero value
// is result_out_of_range with `value` left as it was, as is any failure. The
// library's own from_chars, where there is one, and strtod check it.
inline std::from_chars_result decimal_text_from_chars(const char* first, const char* last,
                                                      double& value) noexcept {
    DecimalText number({.plus_sign = false, .words = DecimalSyntax::Words::InfNanPayload});
    number.add(std::string_view(first, static_cast<std::size_t>(last - first)));
    if (number.length() == 0) return {first, std::errc::invalid_argument};
    const char* const end = first + number.length();
    if (number.to_double(value) != DecimalAccumulator::Range::InRange)
        return {end, std::errc::result_out_of_range};
    return {end, std::errc{}};
}

// Random texts: numbers of every shape, spellings of inf and nan, and bytes
// around them.
class TextMaker {
public:
    explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

    std::string make() {
        std::string s;
        switch (pick(40)) {
            case 0: s += '+'; break;
            case 1: s += ' '; break;
            case 2: s += "--"; break;
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 8: s += '-'; break;
            default: break;
        }
        const unsigned kind = pick(20);
        if (kind < 12) {
            number(s);
        } else if (kind < 15) {
            printed_double(s);
        } else if (kind < 18) {
            special(s);
        } else {
            const std::size_t n = pick(8);
            for (std::size_t i = 0; i < n; ++i) s += junk();
        }
        if (pick(3) == 0) {
            const std::size_t n = 1 + pick(3);
            for (std::size_t i = 0; i < n; ++i) s += junk();
        }
        return s;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    char junk() {
        static constexpr char kChars[] = "0123456789..eE+-+-infatyINFATY()_x ,";
        return kChars[pick(sizeof kChars - 1)];
    }

    std::size_t digit_count() {
        switch (pick(16)) {
            case 0: return 0;
            case 1: return 20 + pick(30);
            case 2: return pick(50) == 0 ? 300 + pick(1000) : 17 + pick(4);
            default: return 1 + pick(6);
        }
    }

    void digits(std::string& s, std::size_t n) {
        const unsigned style = pick(5);  // uniform, mostly zeros, mostly nines
        for (std::size_t i = 0; i < n; ++i) {
            char c = static_cast<char>('0' + pick(10));
            if (style == 1 && pick(8) != 0) c = '0';
            if (style == 2 && pick(8) != 0) c = '9';
            s += c;
        }
    }

    void number(std::string& s) {
        digits(s, digit_count());
        if (pick(2) == 0) {
            s += '.';
            digits(s, digit_count());
        }
        if (pick(2) == 0) {
            s += pick(2) ? 'e' : 'E';
            switch (pick(4)) {
                case 0: s += '+'; break;
                case 1: s += '-'; break;
                default: break;
            }
            if (pick(10) == 0) {
                digits(s, pick(25));
            } else {
                s += std::to_string(pick(2) ? pick(340) : 280 + pick(60));
            }
        }
    }

    // Near a double: its shortest and longer texts, tails cut or changed.
    void printed_double(std::string& s) {
        double d = std::bit_cast<double>(rng_() >> 1);
        if (pick(3) == 0) d = std::bit_cast<double>(rng_() & 0x000fffffffffffffu);
        if (pick(8) == 0) d = std::numeric_limits<double>::max();
        if (!std::isfinite(d)) d = 1.0;
        char buffer[64];
        const int precision = 14 + static_cast<int>(pick(8));
        std::snprintf(buffer, sizeof buffer, pick(2) ? "%.*e" : "%.*g", precision, d);
        std::string text = buffer;
        if (pick(4) == 0) {  // bump a digit of the mantissa
            const std::size_t at = pick(static_cast<unsigned>(
                text.find_first_of("eE") == std::string::npos ? text.size() : text.find_first_of("eE")));
            if (text[at] >= '0' && text[at] <= '8') ++text[at];
        }
        if (pick(6) == 0) {  // beyond the range
            const std::size_t e = text.find('e');
            if (e != std::string::npos) text.replace(e, std::string::npos, pick(2) ? "e309" : "e-325");
        }
        s += text;
    }

    void special(std::string& s) {
        static constexpr const char* kWords[] = {"inf",      "infinity", "infinit", "infinityy", "in", "i",
                                                 "nan",      "nan(",     "nan()",   "nan(x_9Z)", "na", "nan(1",
                                                 "nan(a.b)", "infin",    "nann",    "nan(())"};
        std::string word = kWords[pick(sizeof kWords / sizeof kWords[0])];
        for (char& c : word)
            if (c >= 'a' && c <= 'z' && pick(2) == 0) c = static_cast<char>(c - 'a' + 'A');
        s += word;
    }

    std::mt19937_64 rng_;
};

// What strtod reads at the front of `text`, in the C locale (the program's
// own until a test sets another), taken as the readers here take it: no
// white space before the number, and "0x" as a 0 alone, not as hex.
struct StrtodReading {
    std::size_t length = 0;  // 0: no number
    double value = 0;
    bool word = false;          // inf, infinity, nan, nan(chars)
    bool out_of_range = false;  // infinite from digits, or zero from non-zero digits
};

inline StrtodReading strtod_reading(const std::string& text) {
    StrtodReading r;
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return r;
    const std::size_t lead = text[0] == '+' || text[0] == '-' ? 1 : 0;
    std::string front = text;
    if (text.size() >= lead + 2 && text[lead] == '0' && (text[lead + 1] == 'x' || text[lead + 1] == 'X'))
        front = text.substr(0, lead + 1);
    char* end = nullptr;
    const int saved_errno = errno;
    r.value = std::strtod(front.c_str(), &end);
    errno = saved_errno;
    r.length = static_cast<std::size_t>(end - front.c_str());
    if (r.length == 0) return r;
    const char first = front[lead];
    r.word = first != '.' && (first < '0' || first > '9');
    // strtod keeps a NaN's payload; the readers here do not.
    if (std::isnan(r.value)) r.value = std::copysign(std::numeric_limits<double>::quiet_NaN(), r.value);
    if (!r.word) {
        const std::string_view number(front.data(), r.length);
        const std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
        r.out_of_range = std::isinf(r.value) ||
                         (r.value == 0 && mantissa.find_first_of("123456789") != std::string_view::npos);
    }
    return r;
}

}  // namespace velkacq::testing_support
