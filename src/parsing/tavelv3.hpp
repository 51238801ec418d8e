// Decoder of the tavelv3 and brunev2 board families: an event header, a run
// of equal-sized window packets dealt out to the channels by position, and a
// short trailer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Tavelv3Params {
    std::uint16_t databitmask = 0x1FFF;
    std::uint16_t chanmask = 0x600;
    std::uint16_t chan_shift = 9;
    std::uint16_t windmask = 0x1FE;
    std::uint64_t n_event_headers = 3;
    std::uint64_t n_window_headers = 1;
    std::uint64_t n_footers = 2;
    std::uint16_t n_last_bits = 1;
};

Tavelv3Params tavelv3_params(const Params& params);

// `packets` packets of `packet_words` words each, big-endian, back to back at
// the start of `bytes`. packet_words >= 1 and packets * packet_words words
// must lie inside `bytes`; the collectors throw std::invalid_argument if not.
struct Tavelv3PacketArea {
    std::span<const std::uint8_t> bytes;
    std::uint64_t packet_words = 1;
    std::uint64_t packets = 0;
};

// Channel fields of the headers of packets 0 .. headers - 1 (at most all
// packets), without repeats, ascending.
std::vector<std::uint16_t> collect_channel_numbers(const Tavelv3PacketArea& area, std::uint64_t headers,
                                                   const Tavelv3Params& p);

// Words 1 .. packet_words - 1 of packets first, first + step, ... as masked
// sample values, packet after packet.
std::vector<float> collect_masked_samples(const Tavelv3PacketArea& area, std::uint64_t first,
                                          std::uint64_t step, const Tavelv3Params& p);

// Window labels of packets first, first + step, ...
std::vector<std::uint16_t> collect_masked_labels(const Tavelv3PacketArea& area, std::uint64_t first,
                                                 std::uint64_t step, const Tavelv3Params& p);

std::expected<DecodedEvent, ParsingError> parse_tavelv3(std::span<const std::uint8_t> raw,
                                                        const Params& params);

// The brunev2 format is the tavelv3 format.
std::expected<DecodedEvent, ParsingError> parse_brunev2(std::span<const std::uint8_t> raw,
                                                        const Params& params);

}  // namespace velkacq
