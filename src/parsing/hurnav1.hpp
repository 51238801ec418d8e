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

std::expected<Hurnav1Event, ParsingError> parse_hurnav1(std::span<const std::uint8_t> raw,
                                                        const Params& params);

}  // namespace velkacq
