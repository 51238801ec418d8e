// Decoder of the wenlo16 board: one run of channel blocks, no chip id.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Wenlo16Params {
    std::uint16_t data_mask = 0x3FF;
    std::uint16_t chanmask = 0xFF00;
    std::uint16_t chan_shift = 8;
    std::uint16_t windmask = 0xFF;
    std::uint64_t n_chip_headers = 1;    // bytes; only for the expected length
    std::uint64_t n_chip_footers = 2;    // bytes; only for the expected length
    std::uint64_t n_window_headers = 1;  // words
    std::uint64_t n_window_footers = 1;  // words
};

// Read from params.extra afresh on every call.
Wenlo16Params wenlo16_params(const Params& params);

std::expected<DecodedEvent, ParsingError> parse_wenlo16(std::span<const std::uint8_t> raw,
                                                        const Params& params);

}  // namespace velkacq
