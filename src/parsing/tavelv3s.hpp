// Decoder of the "tavelv3s" board model: channel and window counts are
// inferred from the event's length.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

std::expected<DecodedEvent, ParsingError> parse_tavelv3s(std::span<const std::uint8_t> raw,
                                                         const Params& params);

}  // namespace velkacq
