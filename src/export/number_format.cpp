#include "export/number_format.hpp"

#include <charconv>
#include <cmath>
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

}  // namespace

char* format_f32(float value, char* out) {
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

    if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = fill_zeros(out, -exponent - 1);
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return out + count;
    }
    const int integral = exponent + 1;
    if (count <= integral) {
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return fill_zeros(out + count, integral - count);
    }
    std::memcpy(out, digits, static_cast<std::size_t>(integral));
    out += integral;
    *out++ = '.';
    std::memcpy(out, digits + integral, static_cast<std::size_t>(count - integral));
    return out + (count - integral);
}

}  // namespace velkacq
