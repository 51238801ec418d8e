// Decoder of the osmet board family: chip packets separated by a stop word,
// each a few header words (the first naming the chip) and window packets.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct OsmetParams {
    std::uint64_t num_chips = 2;
    std::uint16_t databitmask = 0xFFF;
    std::uint16_t chanmask = 0x300;
    std::uint16_t chan_shift = 8;
    std::uint16_t windmask = 0xFF;
    std::uint16_t chip_stop_word = 0xFFFF;
    std::uint64_t n_chip_headers = 3;
    std::uint64_t n_window_headers = 1;
};

OsmetParams osmet_params(const Params& params);

std::expected<DecodedEvent, ParsingError> parse_osmet(std::span<const std::uint8_t> raw, const Params& params);

}  // namespace velkacq
