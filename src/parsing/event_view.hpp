// Reading a raw event in place, and the bound on the size of the record made
// from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace velkacq {

// Big-endian word k of a raw event; the caller has checked 2k + 1 < size.
inline std::uint16_t be_word(std::span<const std::uint8_t> bytes, std::uint64_t k) {
    return static_cast<std::uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
}

// Largest channel count a record may be given for an event of `words` words.
// Every channel costs three vectors whether the event fills it or not, so an
// absurd Params.channels would allocate far beyond what the event holds.
// `reach` is the channel count that the format's channel numbers can name in
// full: 65536 for a 16-bit channel field.
inline std::uint64_t max_record_channels(std::uint64_t words, std::uint64_t reach = std::uint64_t{1} << 16) {
    return std::max<std::uint64_t>(reach, words);
}

}  // namespace velkacq
