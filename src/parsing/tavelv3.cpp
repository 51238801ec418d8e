/*
 * Decodes a tavelv3 event by cutting the words between its header and trailer into packets of
 * samples plus n_window_headers words, then dealing those packets out to channels by position.
 * parse_tavelv3 checks the length in several steps and builds a Tavelv3PacketArea over the packet
 * bytes. It then asks collect_channel_numbers for the sorted channel set named by the first
 * params.channels headers. The channel of rank r in that set gets packets r, r + m, r + 2m and so
 * on, m being the set's size. The collectors read those packets in place.
 */
#include "parsing/tavelv3.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "checked_u64.hpp"
#include "forward_error.hpp"
#include "parsing/event_view.hpp"

namespace velkacq {

namespace {

void check_area(const Tavelv3PacketArea& area, std::uint64_t step) {
    // Every collector checks the area's shape here; dividing before comparing keeps packets *
    // packet_words from overflowing.
    if (area.packet_words == 0 || step == 0 || area.packets > area.bytes.size() / 2 / area.packet_words)
        throw std::invalid_argument("tavelv3 packet area out of shape");
}

std::uint64_t packets_from(const Tavelv3PacketArea& area, std::uint64_t first, std::uint64_t step) {
    // Example: 10 packets, first 2 and step 3 give (10 - 2 - 1) / 3 + 1 = 3 packets, namely 2, 5
    // and 8; a first at or past the end gives 0.
    return first < area.packets ? (area.packets - first - 1) / step + 1 : 0;
}

}  // namespace

Tavelv3Params tavelv3_params(const Params& params) {
    Tavelv3Params p;
    read_param(params, "databitmask", p.databitmask);
    read_param(params, "chanmask", p.chanmask);
    read_param(params, "chan_shift", p.chan_shift);
    read_param(params, "windmask", p.windmask);
    read_param(params, "n_event_headers", p.n_event_headers);
    read_param(params, "n_window_headers", p.n_window_headers);
    read_param(params, "n_footers", p.n_footers);
    read_param(params, "n_last_bits", p.n_last_bits);
    return p;
}

std::vector<std::uint16_t> collect_channel_numbers(const Tavelv3PacketArea& area, std::uint64_t headers,
                                                   const Tavelv3Params& p) {
    check_area(area, 1);
    headers = std::min(headers, area.packets);
    std::vector<std::uint16_t> channels;
    channels.reserve(headers);
    for (std::uint64_t j = 0; j < headers; ++j) {
        const std::uint16_t header = be_word(area.bytes, j * area.packet_words);
        // With the defaults 0x600 and 9, the header 0x0A03 names channel 1.
        channels.push_back(shift_right16(header & p.chanmask, p.chan_shift));
    }
    std::sort(channels.begin(), channels.end());
    // Sorting first makes every repeat adjacent, so the result holds each channel once, in
    // ascending order.
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

std::vector<float> collect_masked_samples(const Tavelv3PacketArea& area, std::uint64_t first,
                                          std::uint64_t step, const Tavelv3Params& p) {
    check_area(area, step);
    // Only word 0 of a packet is skipped, so every later word of it is taken as a sample.
    const std::uint64_t per_packet = area.packet_words - 1;
    // Bounded by the words of the area, so this cannot overflow.
    std::vector<float> samples(packets_from(area, first, step) * per_packet);
    float* out = samples.data();
    for (std::uint64_t j = first; j < area.packets; j += step) {
        const std::uint64_t start = j * area.packet_words + 1;
        for (std::uint64_t w = 0; w < per_packet; ++w)
            *out++ = static_cast<float>(
                shift_right16(be_word(area.bytes, start + w) & p.databitmask, p.n_last_bits));
    }
    return samples;
}

std::vector<std::uint16_t> collect_masked_labels(const Tavelv3PacketArea& area, std::uint64_t first,
                                                 std::uint64_t step, const Tavelv3Params& p) {
    check_area(area, step);
    std::vector<std::uint16_t> labels;
    labels.reserve(packets_from(area, first, step));
    for (std::uint64_t j = first; j < area.packets; j += step) {
        const std::uint16_t header = be_word(area.bytes, j * area.packet_words);
        // With windmask 0x1FE and n_last_bits 1, the header 0x0A03 gives label 1.
        labels.push_back(shift_right16(header & p.windmask, p.n_last_bits));
    }
    return labels;
}

std::expected<DecodedEvent, ParsingError> parse_tavelv3(std::span<const std::uint8_t> raw,
                                                        const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t n = raw.size() / 2;
    const std::uint64_t samples = params.samples;
    const Tavelv3Params p = tavelv3_params(params);

    // This test counts one trailer word and one header word per packet
    // whatever n_footers and n_window_headers say, and wraps modulo 2^64 on
    // short events. samples + 1 wrapping to 0 would divide by zero.
    if (samples == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(ParsingError::UnexpectedLength);
    // Example with the default headers: samples 4 and two packets give n = 14, and (14 - 3 - 1) %
    // 5 is 0.
    if ((n - p.n_event_headers - 1) % (samples + 1) != 0)
        return std::unexpected(ParsingError::UnexpectedLength);

    // A single-word event is refused even if the modulus test above passed it.
    if (raw.size() == 2) return std::unexpected(ParsingError::UnexpectedLength);

    // A packet length beyond 64 bits, or of 0 words, fits no event.
    const auto packet_sum = (CheckedU64(samples) + p.n_window_headers).get();
    if (!packet_sum || *packet_sum == 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t packet_words = *packet_sum;
    // The packet area W[n_event_headers] .. W[n - n_footers] must lie inside the
    // event; where it does, its length is the wrapping n - n_footers + 1 -
    // n_event_headers computed without a wrap.
    const std::uint64_t trailer = p.n_footers - 1;
    // An n_footers of 0 would wrap trailer to 2^64 - 1, so that case is refused first.
    if (p.n_footers == 0 || trailer > n || p.n_event_headers > n - trailer)
        return std::unexpected(ParsingError::UnexpectedLength);
    // Continuing the example: 14 - 1 - 3 = 10 words, which make two packets of 5.
    const std::uint64_t area_words = n - trailer - p.n_event_headers;
    if (area_words % packet_words != 0) return std::unexpected(ParsingError::UnexpectedLength);

    // The channel count is capped by max_record_channels of the word count before any channel
    // vectors are allocated.
    if (params.channels > max_record_channels(n)) return std::unexpected(ParsingError::InvalidChannel);

    const Tavelv3PacketArea area{raw.subspan(2 * p.n_event_headers, 2 * area_words), packet_words,
                                 area_words / packet_words};
    const std::vector<std::uint16_t> set = collect_channel_numbers(area, params.channels, p);
    // The set is ascending, so testing its last entry tests every channel it names.
    if (!set.empty() && set.back() >= params.channels) return std::unexpected(ParsingError::InvalidChannel);

    // Channels outside the set keep empty vectors, and fill_time_axis skips them.
    DecodedEvent event = make_decoded_event(params.channels);
    for (std::uint64_t r = 0; r < set.size(); ++r) {
        // Example: the set {0, 2} and 6 packets give channel 0 packets 0, 2 and 4, and channel 2
        // packets 1, 3 and 5.
        event.data[set[r]] = collect_masked_samples(area, r, set.size(), p);
        event.window_labels[set[r]] = collect_masked_labels(area, r, set.size(), p);
    }
    if (auto filled = fill_time_axis(event.time, event.window_labels, params); !filled)
        return forward_error(filled);
    return event;
}

std::expected<DecodedEvent, ParsingError> parse_brunev2(std::span<const std::uint8_t> raw,
                                                        const Params& params) {
    return parse_tavelv3(raw, params);
}

}  // namespace velkacq
