// Decoder of the "korrimv3" board model: channel and window counts are
// inferred from the event's length.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/geometry.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Korrimv3Params {
    std::uint64_t n_channel_headers = 1;  // words counted in a channel packet
    std::uint64_t n_event_headers = 3;    // words before the block area
    std::uint64_t n_footer_words = 2;     // the area ends n_footer_words - 1 words before the end
    std::uint64_t n_window_headers = 1;   // closing words of a block
    PacketFields fields{
        .chanmask = 0x0C00, .chan_shift = 10, .windmask = 0x03FE, .datamask = 0x1FFF, .n_last_bits = 1};
};

Korrimv3Params korrimv3_params(const Params& params);

// The geometry table of one event length, the only key it keeps, and the
// words of a channel packet that its keys count.
struct Korrimv3Table {
    GeometryTable table;
    std::uint64_t words_per_channel = 0;
};

// Fills the table for an event of `length` bytes from params.channels and
// params.windows. A words-per-channel count that is 0 or passes 64 bits, or a
// key past 64 bits, is UnexpectedLength.
std::expected<Korrimv3Table, ParsingError> korrimv3_table(const Params& params, const Korrimv3Params& p,
                                                          std::uint64_t length);

// The candidate that the table's selection rule takes for `length`.
std::optional<GeometryCandidate> korrimv3_geometry(std::uint64_t length, const Korrimv3Table& table,
                                                   const Korrimv3Params& p);

std::expected<DecodedEvent, ParsingError> parse_korrimv3(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
