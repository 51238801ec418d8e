// The text of a number cell: the shortest decimal that reads back as the same
// 32-bit float, written without exponent.
#pragma once

#include <cstddef>

namespace velkacq {

// Room that format_f32 may need: sign, "0.", 44 leading zeros of the smallest
// subnormal and nine significant digits, with some to spare.
inline constexpr std::size_t kMaxF32Chars = 64;

// Writes `value` at `out` (which has kMaxF32Chars bytes of room) and returns
// the end. NaN, the empty cell, writes nothing; infinities are "inf"/"-inf";
// negative zero keeps its sign.
char* format_f32(float value, char* out);

}  // namespace velkacq
