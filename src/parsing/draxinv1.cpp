#include "parsing/draxinv1.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "forward_error.hpp"

namespace velkacq {
namespace {

// The largest channel a packet can name is 4 * 0xFFFF + 0xFFFF; a larger
// count would only allocate vectors that stay empty.
constexpr std::uint64_t max_channels = 5 * std::uint64_t{0xFFFF} + 1;

// Bytes at the end of the event, and of each chunk's window region, that are
// never read.
constexpr std::uint64_t tail_bytes = 4;

struct Sizes {
    std::uint64_t chunk;   // bytes
    std::uint64_t packet;  // bytes
};

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a > u64_max - b) return false;
    out = a + b;
    return true;
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > u64_max / a) return false;
    out = a * b;
    return true;
}

// Chunk size 2 * (H + 4 * (N + S) + F + 1) and packet size 2 * (N + S), or
// nothing when a packet would be empty or a size leaves the 64-bit range.
std::optional<Sizes> sizes_for(const Draxinv1Params& p, std::uint64_t samples) {
    std::uint64_t packet_words, window_words, words, chunk, packet;
    if (!add(p.n_window_headers, samples, packet_words) || packet_words == 0) return std::nullopt;
    if (!mul(4, packet_words, window_words)) return std::nullopt;
    if (!add(p.n_event_headers, window_words, words) || !add(words, p.n_footer_words, words) ||
        !add(words, 1, words) || !mul(2, words, chunk) || !mul(2, packet_words, packet))
        return std::nullopt;
    return Sizes{chunk, packet};
}

inline std::uint16_t word_at(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

Draxinv1Params draxinv1_params(const Params& params) {
    Draxinv1Params p;
    read_param(params, "n_window_headers", p.n_window_headers);
    read_param(params, "n_event_headers", p.n_event_headers);
    read_param(params, "n_footer_words", p.n_footer_words);
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_draxinv1(std::span<const std::uint8_t> raw,
                                                         const Params& params) {
    const Draxinv1Params p = draxinv1_params(params);
    const std::uint64_t samples = params.samples;
    const auto sizes = sizes_for(p, samples);
    if (!sizes) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t C = sizes->chunk;
    const std::uint64_t packet = sizes->packet;

    if (raw.size() % 2 != 0 || raw.size() < C) return std::unexpected(ParsingError::UnexpectedLength);
    if (params.channels > max_channels) return std::unexpected(ParsingError::InvalidChannel);

    DecodedEvent event = make_decoded_event(static_cast<std::size_t>(params.channels));

    // C >= 10 (a packet holds at least one word), so neither subtraction wraps,
    // and the region start 2H lies below R.
    const std::uint64_t area = raw.size() - tail_bytes;
    const std::uint64_t R = C - tail_bytes;
    const std::uint64_t region_start = 2 * p.n_event_headers;
    const std::uint8_t* base = raw.data();

    for (std::uint64_t offset = 0; offset < area;) {
        const std::uint64_t chunk_len = std::min(C, area - offset);
        if (chunk_len < R) return std::unexpected(ParsingError::UnexpectedLength);
        const std::uint8_t* chunk = base + offset;
        const std::uint64_t channel_base = 4 * std::uint64_t{word_at(chunk)};

        for (std::uint64_t at = region_start; at < R; at += packet) {
            if (R - at < packet) return std::unexpected(ParsingError::UnexpectedLength);
            if (packet < 4) return std::unexpected(ParsingError::UnexpectedLength);
            const std::uint8_t* pk = chunk + at;
            const std::uint64_t channel = channel_base + word_at(pk + 2);
            if (channel >= params.channels) return std::unexpected(ParsingError::InvalidChannel);
            if (p.n_window_headers < 2) return std::unexpected(ParsingError::UnexpectedLength);

            auto& data = event.data[channel];
            const std::size_t old = data.size();
            data.resize(old + static_cast<std::size_t>(samples));
            const std::uint8_t* sample = pk + 4;
            for (std::uint64_t i = 0; i < samples; ++i, sample += 2)
                data[old + i] = static_cast<float>(word_at(sample));
            event.window_labels[channel].push_back(word_at(pk));
        }
        offset += chunk_len;
    }

    // The record holds params.channels label and time vectors, so this cannot fail.
    if (auto filled = fill_time_axis(event.time, event.window_labels, params); !filled)
        return forward_error(filled);
    return event;
}

}  // namespace velkacq
