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
    GeometryTable table;
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
    std::uint64_t n_event_headers = 0;
    std::uint64_t n_window_headers = 0;
    std::uint64_t n_footer_words = 0;
    std::uint64_t words_per_channel = 0;
    std::uint16_t n_last_bits = 0;
    std::uint16_t chanmask = 0;
    std::uint16_t chan_shift = 0;
    std::uint16_t windmask = 0;
    std::uint16_t datamask = 0;
};

// Reads the readout parameters and fills the table for an event of `length`
// bytes, the only key it keeps. A words-per-channel count that is 0 or passes
// 64 bits, or a key past 64 bits, is UnexpectedLength.
std::expected<Korrimv3Params, ParsingError> korrimv3_params(const Params& params,
                                                            std::uint64_t length);

std::optional<GeometryCandidate> korrimv3_geometry(std::uint64_t length,
                                                   const Korrimv3Params& korrimv3);

std::expected<DecodedEvent, ParsingError> parse_korrimv3(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
