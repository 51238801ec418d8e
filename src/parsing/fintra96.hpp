// Decoder of the fintra96 board: chip packets of channel blocks, 96 channels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Fintra96Params {
    std::uint64_t num_chips = 6;
    std::uint64_t n_chip_headers = 1;    // bytes
    std::uint64_t n_chip_footers = 3;    // bytes
    std::uint64_t n_window_headers = 1;  // words
    std::uint64_t n_window_footers = 1;  // words
    std::uint16_t data_mask = 0x3FF;
    std::uint16_t chanmask = 0xFF00;
    std::uint16_t chan_shift = 8;
    std::uint16_t windmask = 0xFF;
    std::uint64_t n_event_footers = 2;  // bytes
};

// Read from params.extra afresh on every call.
Fintra96Params fintra96_params(const Params& params);

std::expected<Fintra96Event, ParsingError> parse_fintra96(std::span<const std::uint8_t> raw,
                                                          const Params& params);

// The same decode into `event`, whose vectors keep their capacity: a caller
// that decodes many events allocates once. On failure `event` holds no
// meaningful record.
std::expected<void, ParsingError> parse_fintra96_into(std::span<const std::uint8_t> raw, const Params& params,
                                                      Fintra96Event& event);

}  // namespace velkacq
