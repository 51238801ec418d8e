#include "parsing/osmet.hpp"

#include "parsing/event_view.hpp"

namespace velkacq {

OsmetParams read_osmet_params(const Params& params) {
    const OsmetParams d;
    OsmetParams p;
    p.num_chips = param_u64(params, "num_chips", d.num_chips);
    p.databitmask = param_u16(params, "databitmask", d.databitmask);
    p.chanmask = param_u16(params, "chanmask", d.chanmask);
    p.chan_shift = param_u16(params, "chan_shift", d.chan_shift);
    p.windmask = param_u16(params, "windmask", d.windmask);
    p.chip_stop_word = param_u16(params, "chip_stop_word", d.chip_stop_word);
    p.n_chip_headers = param_u64(params, "n_chip_headers", d.n_chip_headers);
    p.n_window_headers = param_u64(params, "n_window_headers", d.n_window_headers);
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_osmet(std::span<const std::uint8_t> raw,
                                                      const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t n = raw.size() / 2;
    const OsmetParams p = read_osmet_params(params);
    const std::uint64_t channels = params.channels;

    if (p.num_chips == 0) return std::unexpected(ParsingError::InvalidChannel);
    const std::uint64_t channels_per_chip = channels / p.num_chips;
    // A window packet of 0 words, or of more than 64 bits' worth, cuts nothing.
    std::uint64_t packet_words = 0;
    if (__builtin_add_overflow(p.n_window_headers, params.samples, &packet_words) ||
        packet_words == 0)
        return std::unexpected(ParsingError::UnexpectedLength);
    if (channels > max_record_channels(n)) return std::unexpected(ParsingError::InvalidChannel);

    DecodedEvent event = make_decoded_event(channels);

    // One pass over the words: each chip packet is decoded as it is scanned
    // for its stop word. Its length tests can only be made at its end, and
    // they take precedence over a bad channel met inside it, so that failure
    // is held back until then. A failed parse drops whatever was appended.
    const std::uint64_t end = n - 1;  // the last word is left out
    std::uint64_t k = 0;
    for (;;) {
        const std::uint64_t start = k;
        std::uint64_t base = 0;
        bool base_overflow = false;
        bool bad_channel = false;
        std::uint64_t offset = 0;  // of word k within its window packet
        std::vector<float>* samples_out = nullptr;
        for (; k < end; ++k) {
            const std::uint16_t word = be_word(raw, k);
            if (word == p.chip_stop_word) break;
            const std::uint64_t pos = k - start;
            if (pos == 0)
                base_overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(word >> 12u),
                                                       channels_per_chip, &base);
            if (pos < p.n_chip_headers || bad_channel) continue;
            if (offset == 0) {
                std::uint64_t channel = 0;
                const std::uint16_t field = shift_right16(word & p.chanmask, p.chan_shift);
                if (base_overflow || __builtin_add_overflow(base, field, &channel) ||
                    channel >= channels) {
                    bad_channel = true;
                    continue;
                }
                event.window_labels[channel].push_back(word & p.windmask);
                samples_out = &event.data[channel];
            }
            if (offset >= p.n_window_headers)
                samples_out->push_back(static_cast<float>(word & p.databitmask));
            if (++offset == packet_words) offset = 0;
        }
        const std::uint64_t length = k - start;
        if (length < p.n_chip_headers || (length - p.n_chip_headers) % packet_words != 0)
            return std::unexpected(ParsingError::UnexpectedLength);
        // Without chip header words an empty piece has no word to name its chip.
        if (length == 0) return std::unexpected(ParsingError::UnexpectedLength);
        if (bad_channel) return std::unexpected(ParsingError::InvalidChannel);
        if (k == end) break;
        ++k;  // past the stop word
    }

    if (auto filled = fill_time_axis(event.time, event.window_labels, params); !filled)
        return std::unexpected(filled.error());
    return event;
}

}  // namespace velkacq
