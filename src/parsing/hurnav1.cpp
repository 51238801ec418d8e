#include "parsing/hurnav1.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "decimal_text.hpp"

namespace velkacq {
namespace {

// A masked channel word can never name more channels than this, so a larger
// count would only allocate vectors that stay empty.
constexpr std::uint64_t max_channels = 0x10000;

// Optional '+', then hex digits only; a value of 2^64 or more is refused.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        const int digit = hex_digit_value(ch);
        if (digit < 0) return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value;
}

// The one readout parameter given as text: the low 16 bits of a hex number.
void read_hex_param(const Params& params, std::string_view key, std::uint16_t& field) {
    const YamlValue* value = params.find_extra(key);
    if (value == nullptr || value->kind != YamlValue::Kind::String) return;
    if (const auto number = parse_hex_u64(value->text)) field = static_cast<std::uint16_t>(*number);
}

inline std::uint16_t word_at(std::span<const std::uint8_t> raw, std::uint64_t k) {
    return static_cast<std::uint16_t>((raw[2 * k] << 8) | raw[2 * k + 1]);
}

}  // namespace

Hurnav1Params hurnav1_params(const Params& params) {
    Hurnav1Params p;
    read_param(params, "chanmask", p.chanmask);
    read_param(params, "abs_wind_mask", p.abs_wind_mask);
    read_param(params, "timing_mask", p.timing_mask);
    read_param(params, "timing_shift", p.timing_shift);
    read_param(params, "packet_size", p.packet_size);
    read_param(params, "headers", p.headers);
    read_hex_param(params, "stop_word", p.stop_word);
    return p;
}

std::expected<Hurnav1Event, ParsingError> parse_hurnav1(std::span<const std::uint8_t> raw,
                                                        const Params& params) {
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);

    const Hurnav1Params p = hurnav1_params(params);
    const std::uint64_t samples = params.samples;
    const std::uint64_t n_words = raw.size() / 2;
    const std::uint64_t P = p.packet_size / 2 + 1;  // words, the stop word included
    const auto timing_shift = static_cast<std::uint32_t>(p.timing_shift & 31);

    Hurnav1Event event;
    bool any_packet = false;

    // Framing and decoding in one walk: a run ends at each stop word and is a
    // packet only when it is exactly P words long.
    std::uint64_t run_start = 0;
    for (std::uint64_t k = 0; k < n_words; ++k) {
        if (word_at(raw, k) != p.stop_word) continue;
        const std::uint64_t start = run_start;
        run_start = k + 1;
        if (k - start + 1 != P) continue;

        if (!any_packet) {
            any_packet = true;
            if (params.channels > max_channels) return std::unexpected(ParsingError::InvalidChannel);
            const auto channels = static_cast<std::size_t>(params.channels);
            event.data.resize(channels);
            event.window_labels.resize(channels);
            event.time.resize(channels);
            event.timing.resize(channels);
        }
        if (samples == 0) break;  // nothing can be decoded; only the framing counted

        // Skip test over the sample words that the packet actually holds.
        bool all_zero = true;
        if (p.headers < P) {
            const std::uint64_t avail = P - p.headers;
            const std::uint64_t seen = std::min(avail, samples);
            for (std::uint64_t i = 0; i < seen && all_zero; ++i)
                all_zero = word_at(raw, start + p.headers + i) == 0;
        }
        if (all_zero) continue;

        if (P < 4 || p.headers > P || samples > P - p.headers)
            return std::unexpected(ParsingError::UnexpectedLength);

        const std::uint16_t channel = word_at(raw, start) & p.chanmask;
        if (channel >= params.channels) return std::unexpected(ParsingError::InvalidChannel);

        auto& data = event.data[channel];
        const std::size_t old = data.size();
        data.resize(old + static_cast<std::size_t>(samples));
        for (std::uint64_t i = 0; i < samples; ++i)
            data[old + i] = static_cast<float>(word_at(raw, start + p.headers + i));

        event.window_labels[channel].push_back(word_at(raw, start + 3) & p.abs_wind_mask);
        const std::uint32_t high = word_at(raw, start + 1) & p.timing_mask;
        const std::uint32_t low = word_at(raw, start + 2) & p.timing_mask;
        event.timing[channel].push_back((high << timing_shift) | low);
    }

    if (!any_packet) return std::unexpected(ParsingError::EmptyPackage);

    std::optional<std::uint32_t> t0;
    for (const auto& timing : event.timing)
        if (!timing.empty() && (!t0 || timing[0] < *t0)) t0 = timing[0];
    if (!t0) return std::unexpected(ParsingError::MissingData);

    // Each channel's windows are taken as consecutive from its first timing
    // value; everything wraps at 16 bits.
    const auto s16 = static_cast<std::uint16_t>(samples);
    for (std::size_t c = 0; c < event.window_labels.size(); ++c) {
        const auto& labels = event.window_labels[c];
        if (labels.empty()) continue;
        const auto offset = static_cast<std::uint16_t>(event.timing[c][0] - *t0);
        const auto count = static_cast<std::uint16_t>(labels.size());
        const auto first = static_cast<std::uint16_t>(std::uint32_t{offset} * s16);
        const auto last =
            static_cast<std::uint16_t>(std::uint32_t{static_cast<std::uint16_t>(offset + count)} * s16);
        if (last <= first) continue;
        auto& time = event.time[c];
        time.reserve(last - first);
        for (std::uint32_t t = first; t < last; ++t) time.push_back(static_cast<std::uint16_t>(t));
    }
    return event;
}

}  // namespace velkacq
