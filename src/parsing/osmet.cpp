#include "parsing/osmet.hpp"

#include "checked_u64.hpp"
#include "forward_error.hpp"
#include "parsing/event_view.hpp"

namespace velkacq {

OsmetParams osmet_params(const Params& params) {
    OsmetParams p;
    read_param(params, "num_chips", p.num_chips);
    read_param(params, "databitmask", p.databitmask);
    read_param(params, "chanmask", p.chanmask);
    read_param(params, "chan_shift", p.chan_shift);
    read_param(params, "windmask", p.windmask);
    read_param(params, "chip_stop_word", p.chip_stop_word);
    read_param(params, "n_chip_headers", p.n_chip_headers);
    read_param(params, "n_window_headers", p.n_window_headers);
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_osmet(std::span<const std::uint8_t> raw, const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t n = raw.size() / 2;
    const OsmetParams p = osmet_params(params);
    const std::uint64_t channels = params.channels;

    if (p.num_chips == 0) return std::unexpected(ParsingError::InvalidChannel);
    const std::uint64_t channels_per_chip = channels / p.num_chips;
    // A window packet of 0 words, or of more than 64 bits' worth, cuts nothing.
    const auto packet_sum = (CheckedU64(p.n_window_headers) + params.samples).get();
    if (!packet_sum || *packet_sum == 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t packet_words = *packet_sum;
    // A chip number of four bits adds up to 15 * channels_per_chip to the
    // 16-bit channel field, so 16 chips of 65536 channels can all be named;
    // 2^20 empty channels cost some 72 MiB at worst.
    if (channels > max_record_channels(n, std::uint64_t{1} << 20))
        return std::unexpected(ParsingError::InvalidChannel);

    DecodedEvent event = make_decoded_event(channels);

    // One pass over the words: each chip packet is decoded as it is scanned
    // for its stop word. A window packet that the stop word or the end of the
    // area cuts short leaves its piece a length that fails, and as the pieces
    // before it passed, that is the parse's failure. A bad channel only fails
    // the piece once the rest of it has passed the length tests. A failed
    // parse drops whatever was appended.
    const std::uint64_t end = n - 1;  // the last word is left out
    const std::uint16_t stop = p.chip_stop_word;
    const auto fail = [](ParsingError e) { return std::unexpected(e); };
    std::uint64_t k = 0;
    for (;;) {
        const std::uint64_t start = k;
        while (k < end && k - start < p.n_chip_headers && be_word(raw, k) != stop) ++k;
        if (k - start < p.n_chip_headers) return fail(ParsingError::UnexpectedLength);
        // Without chip header words an empty piece has no word to name its chip.
        if (k == start && (k == end || be_word(raw, k) == stop)) return fail(ParsingError::UnexpectedLength);

        const auto base = (CheckedU64(be_word(raw, start) >> 12u) * channels_per_chip).get();
        bool bad_channel = false;
        for (; k < end; k += packet_words) {
            const std::uint16_t h = be_word(raw, k);
            if (h == stop) break;
            if (packet_words > end - k) return fail(ParsingError::UnexpectedLength);
            for (std::uint64_t i = 1; i < p.n_window_headers; ++i)
                if (be_word(raw, k + i) == stop) return fail(ParsingError::UnexpectedLength);
            const std::uint64_t first = k + p.n_window_headers;

            const std::uint16_t field = shift_right16(h & p.chanmask, p.chan_shift);
            const auto channel_sum = base ? (CheckedU64(*base) + field).get() : std::nullopt;
            bad_channel = bad_channel || !channel_sum || *channel_sum >= channels;
            const std::uint64_t channel = channel_sum.value_or(0);
            if (bad_channel) {
                for (std::uint64_t s = 0; s < params.samples; ++s)
                    if (be_word(raw, first + s) == stop) return fail(ParsingError::UnexpectedLength);
                continue;
            }
            event.window_labels[channel].push_back(h & p.windmask);
            auto& data = event.data[channel];
            const std::size_t old = data.size();
            data.resize(old + params.samples);  // bounded by the words checked above
            float* out = data.data() + old;
            for (std::uint64_t s = 0; s < params.samples; ++s) {
                const std::uint16_t word = be_word(raw, first + s);
                if (word == stop) return fail(ParsingError::UnexpectedLength);
                out[s] = static_cast<float>(word & p.databitmask);
            }
        }
        if (bad_channel) return fail(ParsingError::InvalidChannel);
        if (k == end) break;
        ++k;  // past the stop word
    }

    if (auto filled = fill_time_axis(event.time, event.window_labels, params); !filled)
        return forward_error(filled);
    return event;
}

}  // namespace velkacq
