// The text of a number cell: the shortest decimal that reads back as the same
// 32-bit float, written without exponent.
//
// Nearly every cell of an export is a whole number or a tenth of a modest
// size, so those get their own paths, which give exactly the bytes of the
// general formatter over their whole domain (the tests go through all of it).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkacq {

// Room that format_f32 may need: sign, "0.", 44 leading zeros of the smallest
// subnormal and nine significant digits, with some to spare.
inline constexpr std::size_t kMaxF32Chars = 64;

// Writes `value` at `out` (which has kMaxF32Chars bytes of room) and returns
// the end. NaN, the empty cell, writes nothing; infinities are "inf"/"-inf";
// negative zero keeps its sign.
char* format_f32(float value, char* out);

// The same text by the general route alone, for any float.
char* format_f32_shortest(float value, char* out);

// Decimal text of 0..65535: up to five digits, then the length in the last byte.
struct SmallUintText {
    char digits[7];
    std::uint8_t size;
};
extern const std::array<SmallUintText, 65536> kSmallUintTexts;
// The same for the tenths 0.0 .. 6553.5: "0" .. "6553.5", no ".0".
extern const std::array<SmallUintText, 65536> kSmallTenthsTexts;

// Writes the decimal digits of `value` and returns their end. Always stores
// 8 bytes at `out`, so the room there must be at least that.
inline char* format_small_uint(std::uint16_t value, char* out) {
    const SmallUintText& text = kSmallUintTexts[value];
    std::memcpy(out, &text, sizeof text);
    return out + text.size;
}

// Digits of any value below 2^32; stores up to 10 bytes, at least 8.
char* format_uint_slow(std::uint32_t value, char* out);

inline char* format_uint(std::uint32_t value, char* out) {
    if (value < 65536) return format_small_uint(static_cast<std::uint16_t>(value), out);
    return format_uint_slow(value, out);
}

// A data cell's value in tenths: round(x * 10) as sign and magnitude.
struct Tenths {
    bool negative;
    std::uint32_t magnitude;
};

// Up to this many tenths (2^20 in magnitude) neighbouring floats lie closer
// than a tenth apart, so the tenth's own decimal is the shortest text of the
// float nearest it. Beyond, the general formatter may pick other digits.
inline constexpr std::uint32_t kTenthsLimit = 10485760;

// std::round(x * 10.0f) as Tenths, when finite with a magnitude of at most
// kTenthsLimit; false otherwise (NaN, infinities, large values). Single
// precision as in round_to_tenth: the product is a 32-bit float.
inline bool tenths_of(float x, Tenths& out) {
    const float scaled = x * 10.0f;
    const float magnitude = std::fabs(scaled);
    if (!(magnitude <= static_cast<float>(kTenthsLimit))) return false;
    std::uint32_t whole = static_cast<std::uint32_t>(magnitude);
    // The fraction of a float below 2^24 is exact; halves go away from zero.
    if (magnitude - static_cast<float>(whole) >= 0.5f) ++whole;
    out.negative = std::signbit(scaled);
    out.magnitude = whole;
    return true;
}

// The text of the float nearest the tenth `t` (magnitude at most
// kTenthsLimit): what format_f32 writes for that float. Needs 16 bytes of room.
inline char* format_tenths(Tenths t, char* out) {
    *out = '-';
    out += t.negative;
    if (t.magnitude < kSmallTenthsTexts.size()) {
        const SmallUintText& text = kSmallTenthsTexts[t.magnitude];
        std::memcpy(out, &text, sizeof text);
        return out + text.size;
    }
    const std::uint32_t whole = t.magnitude / 10;
    const std::uint32_t tenth = t.magnitude % 10;
    out = format_uint(whole, out);
    // Written always and kept only for a non-zero tenth: no branch to mispredict.
    out[0] = '.';
    out[1] = static_cast<char>('0' + tenth);
    return out + (tenth != 0 ? 2 : 0);
}

// A sample as its data cell shows it. Single precision throughout: 1.15f
// becomes 1.2, where double arithmetic would give 1.1.
inline float round_to_tenth(float x) { return std::round(x * 10.0f) / 10.0f; }

// format_f32(round_to_tenth(x)), needing the same room.
inline char* format_data_cell(float x, char* out) {
    Tenths t;
    if (tenths_of(x, t)) return format_tenths(t, out);
    return format_f32(round_to_tenth(x), out);
}

}  // namespace velkacq
