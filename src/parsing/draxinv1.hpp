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

std::expected<DecodedEvent, ParsingError> parse_draxinv1(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
