/*
 * Turns unsigned integers and floats into decimal text, written straight into the caller's buffer
 * with no terminator, and returns the end of what was written. Two tables built at load hold the
 * text of every value below 65536 and of every count of tenths below 65536. format_f32 sends whole
 * floats below 2^24 down the integer path. Every other float goes to format_f32_shortest, which
 * rewrites the shortest scientific digits from std::to_chars in plain positional form.
 */
#include "export/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velkacq {

namespace {

char* copy_text(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

char* fill_zeros(char* out, int count) {
    for (int i = 0; i < count; ++i) *out++ = '0';
    return out;
}

// Digits come out lowest first, so they are gathered in reverse and then copied back: 407 gives
// "704", then "407", with size 3. No value below 65536 needs more than five digits.
std::array<SmallUintText, 65536> make_small_uint_texts() {
    std::array<SmallUintText, 65536> texts{};
    for (std::uint32_t v = 0; v < texts.size(); ++v) {
        char reversed[5];
        std::uint8_t size = 0;
        std::uint32_t rest = v;
        do {
            reversed[size++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        for (std::uint8_t i = 0; i < size; ++i) texts[v].digits[i] = reversed[size - 1 - i];
        texts[v].size = size;
    }
    return texts;
}

// Entry v is the text of v tenths: 1234 becomes "123.4", while 1230 becomes "123" with no ".0".
// The longest entry, 65535, is "6553.5" at six characters.
std::array<SmallUintText, 65536> make_small_tenths_texts(const std::array<SmallUintText, 65536>& whole) {
    std::array<SmallUintText, 65536> texts{};
    for (std::uint32_t v = 0; v < texts.size(); ++v) {
        texts[v] = whole[v / 10];
        if (v % 10 != 0) {
            texts[v].digits[texts[v].size++] = '.';
            texts[v].digits[texts[v].size++] = static_cast<char>('0' + v % 10);
        }
    }
    return texts;
}

// Below this every whole float is exact and no shorter decimal rounds to it.
constexpr float kExactIntegers = 16777216.0f;

}  // namespace

// Filled at load time; no initializer of another file uses it.
const std::array<SmallUintText, 65536> kSmallUintTexts = make_small_uint_texts();
const std::array<SmallUintText, 65536> kSmallTenthsTexts = make_small_tenths_texts(kSmallUintTexts);

char* format_uint_slow(std::uint32_t value, char* out) {
    char digits[16] = {};  // the first 8 bytes are copied whatever the length
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto size = static_cast<std::size_t>(end - digits);
    std::memcpy(out, digits, 8);  // the callers' room is at least 8 bytes
    if (size > 8) std::memcpy(out + 8, digits + 8, size - 8);
    return out + size;
}

char* format_f32(float value, char* out) {
    const float magnitude = std::fabs(value);
    if (magnitude < kExactIntegers) {
        const auto whole = static_cast<std::uint32_t>(magnitude);
        if (static_cast<float>(whole) == magnitude) {
            *out = '-';
            out += std::signbit(value);
            return format_uint(whole, out);
        }
    }
    return format_f32_shortest(value, out);
}

char* format_f32_shortest(float value, char* out) {
    // NaN writes nothing, which leaves an empty field.
    if (std::isnan(value)) return out;
    if (std::isinf(value)) return copy_text(out, value < 0 ? "-inf" : "inf");

    // Scientific form gives the shortest round-trip digits; fixed form would
    // print the exact binary value of large floats instead.
    char sci[32];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    if (ec != std::errc{}) throw std::logic_error("float does not fit its scientific form");

    const char* p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[16];
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') continue;
        if (count == static_cast<int>(sizeof digits)) throw std::logic_error("too many float digits");
        digits[count++] = *p;
    }
    if (p == end) throw std::logic_error("float scientific form without exponent");
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // the exponent's sign is always written
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;

    // A negative exponent puts every digit after the point: 1.25e-03 gives digits 125 and exponent
    // -3, so "0.", then two zeros, then "125" make "0.00125".
    if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = fill_zeros(out, -exponent - 1);
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return out + count;
    }
    const int integral = exponent + 1;
    // When every digit falls left of the point, zeros pad out the integral length: 3e+07 gives "3"
    // and seven zeros, "30000000".
    if (count <= integral) {
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return fill_zeros(out + count, integral - count);
    }
    // Otherwise the point splits the digits: 1.2345e+02 has integral 3, giving "123.45".
    std::memcpy(out, digits, static_cast<std::size_t>(integral));
    out += integral;
    *out++ = '.';
    std::memcpy(out, digits + integral, static_cast<std::size_t>(count - integral));
    return out + (count - integral);
}

}  // namespace velkacq
