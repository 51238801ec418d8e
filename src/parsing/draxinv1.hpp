// Events of the draxinv1 board family: equal-size chunks of four window
// packets each, followed by 4 bytes that are not decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Draxinv1Params {
    std::uint64_t n_window_headers = 2;  // words of a packet besides its samples
    std::uint64_t n_event_headers = 7;   // words at the start of each chunk
    std::uint64_t n_footer_words = 1;    // words at the end of each chunk
};

Draxinv1Params draxinv1_params(const Params& params);

std::expected<DecodedEvent, ParsingError> parse_draxinv1(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
