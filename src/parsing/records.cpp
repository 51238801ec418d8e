/*
 * Builds the empty per-channel record that the parsers fill and turns bytes into big-endian words.
 * It also derives each channel's time axis from its window labels and reads readout parameters
 * from the acquisition's extra YAML values. A parser calls fill_time_axis once all its labels are
 * appended. That call hands each labelled channel to extend_time_axis, with the channel's first
 * label as the origin.
 */
#include "parsing/records.hpp"

#include <stdexcept>

namespace velkacq {

DecodedEvent make_decoded_event(std::size_t channels) {
    DecodedEvent event;
    // All three vectors get the same length, so one channel index is valid in each of them.
    event.data.resize(channels);
    event.window_labels.resize(channels);
    event.time.resize(channels);
    return event;
}

std::vector<std::uint16_t> bytes_to_words_be(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t k = 0; k < words.size(); ++k)
        words[k] = static_cast<std::uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
    return words;
}

std::expected<void, ParsingError> fill_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                                 const std::vector<std::vector<std::uint16_t>>& window_labels,
                                                 const Params& params) {
    for (std::uint64_t c = 0; c < params.channels; ++c) {
        // Counting up from 0, c meets the size exactly when window_labels has fewer than
        // params.channels entries.
        if (c == window_labels.size()) return std::unexpected(ParsingError::MissingData);
        const auto& labels = window_labels[c];
        if (labels.empty()) continue;
        if (c >= time.size()) return std::unexpected(ParsingError::MissingData);
        extend_time_axis(time[c], labels, labels[0], params.windows, params.samples);
    }
    return {};
}

void extend_time_axis(std::vector<std::uint16_t>& time, std::span<const std::uint16_t> labels,
                      std::uint16_t first, std::uint64_t windows, std::uint64_t samples) {
    if (samples == 0 || labels.empty()) return;
    const std::size_t old = time.size();
    // Refuses before resizing when labels.size() * samples would pass what the vector can hold.
    if (samples > (time.max_size() - old) / labels.size()) throw std::length_error("time axis too long");
    // Written in place: a push per sample costs more than the whole decode.
    time.resize(old + labels.size() * samples);
    std::uint16_t* out = time.data() + old;
    // Everything is taken mod 65536, so 16-bit wrapping arithmetic is exact.
    const auto w16 = static_cast<std::uint16_t>(windows);
    const auto s16 = static_cast<std::uint16_t>(samples);
    for (std::uint16_t l : labels) {
        // Example: windows 8, samples 4, first 6 and labels 6, 7, 0 give r of 0, 1 and 2, so the
        // appended times run 0 to 11.
        std::uint16_t r = l >= first ? static_cast<std::uint16_t>(l - first)
                                     : static_cast<std::uint16_t>(l + w16 - first);
        auto t = static_cast<std::uint16_t>(static_cast<std::uint32_t>(r) * s16);
        for (std::uint64_t s = 0; s < samples; ++s) *out++ = t++;
    }
}

std::uint64_t param_u64(const Params& params, std::string_view key, std::uint64_t fallback) {
    const YamlValue* value = params.find_extra(key);
    if (value == nullptr || value->kind != YamlValue::Kind::UInt) return fallback;
    return value->uint;
}

std::uint16_t param_u16(const Params& params, std::string_view key, std::uint16_t fallback) {
    const YamlValue* value = params.find_extra(key);
    if (value == nullptr || value->kind != YamlValue::Kind::UInt) return fallback;
    // Only the low 16 bits of the YAML integer are kept: 0x12345 gives 0x2345.
    return static_cast<std::uint16_t>(value->uint);
}

}  // namespace velkacq
