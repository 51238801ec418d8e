// Decoder of the "tavelv3s" board model: channel and window counts are
// inferred from the event's length.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/geometry.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Tavelv3sParams {
    std::uint64_t n_channel_headers = 1;  // words counted in a channel packet
    std::uint64_t n_event_headers = 3;    // words before the block area
    std::uint64_t n_footer_words = 1;     // words after it
    std::uint64_t n_window_headers = 0;   // closing words of a block
    std::uint64_t n_window_footers = 0;   // the same as the length lookup counts them
    PacketFields fields{
        .chanmask = 0x3FF, .chan_shift = 8, .windmask = 0xFF, .datamask = 0x1FFF, .n_last_bits = 0};
};

Tavelv3sParams tavelv3s_params(const Params& params);

std::expected<DecodedEvent, ParsingError> parse_tavelv3s(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
