// Events of the hurnav1 board family: stop-word framed packets, one window
// of one channel each, with a timing value per window.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Hurnav1Params {
    std::uint16_t chanmask = 0x3F;       // of word 0, not shifted
    std::uint16_t abs_wind_mask = 0x3F;  // of word 3, the window label
    std::uint16_t timing_mask = 0xFFF;   // of words 1 and 2
    std::uint64_t timing_shift = 12;     // of the high timing word, used & 31
    std::uint64_t packet_size = 72;      // bytes without the stop word
    std::uint64_t headers = 4;           // index of the first sample word
    std::uint16_t stop_word = 0xFA5A;    // given as a string of hex digits
};

Hurnav1Params hurnav1_params(const Params& params);

std::expected<Hurnav1Event, ParsingError> parse_hurnav1(std::span<const std::uint8_t> raw,
                                                        const Params& params);

}  // namespace velkacq
