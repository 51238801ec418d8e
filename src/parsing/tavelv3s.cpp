/*
 * Decodes a tavelv3s event whose channel and window counts are chosen by matching the event's byte
 * length against lengths computed from the readout parameters. A GeometryTable filled from the
 * length key picks the geometry. Block decoding then sizes the record by the geometry's channel
 * count rather than the configured one.
 */
#include "parsing/tavelv3s.hpp"

#include "forward_error.hpp"

namespace velkacq {

Tavelv3sParams tavelv3s_params(const Params& params) {
    Tavelv3sParams p;
    read_param(params, "n_channel_headers", p.n_channel_headers);
    read_param(params, "n_event_headers", p.n_event_headers);
    read_param(params, "n_footer_words", p.n_footer_words);
    read_param(params, "n_window_headers", p.n_window_headers);
    read_param(params, "n_window_footers", p.n_window_footers);
    read_packet_fields(params, p.fields);
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_tavelv3s(std::span<const std::uint8_t> raw,
                                                         const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);

    const Tavelv3sParams p = tavelv3s_params(params);
    const auto words_per_channel = (CheckedU64(p.n_channel_headers) + params.samples).get();
    // With the default single channel header, samples 4 gives 5 words per channel.
    if (!words_per_channel || *words_per_channel == 0) return std::unexpected(ParsingError::UnexpectedLength);
    const std::uint64_t wpc = *words_per_channel;

    const std::uint64_t length = raw.size();
    // Example with the defaults: wpc 5, c = 2 and w = 3 give (2 * 5 + 0) * 3 + 3 + 1 = 34 words,
    // or 68 bytes. An overflow anywhere in the sum gives no key.
    const auto key = [&](std::uint64_t c, std::uint64_t w) {
        return (CheckedU64(2) *
                ((CheckedU64(c) * wpc + p.n_window_footers) * w + p.n_event_headers + p.n_footer_words))
            .get();
    };
    const auto table = GeometryTable::fill(params.channels, params.windows, key, {length, length});
    if (!table) return std::unexpected(ParsingError::UnexpectedLength);
    const auto geometry = table->select_geometry(length, p.n_event_headers, wpc, p.n_window_headers);
    if (!geometry) return std::unexpected(ParsingError::UnexpectedLength);

    const auto words = bytes_to_words_be(raw);
    // A length that has a key leaves room for the header and footer words.
    const std::uint64_t n = words.size();
    const BlockLayout layout{
        .area_begin = p.n_event_headers,
        .area_end = p.n_footer_words <= n ? n - p.n_footer_words : 0,
        .channels = geometry->channels,
        .words_per_channel = wpc,
        .n_window_headers = p.n_window_headers,
    };
    if (geometry->channels < params.channels) {
        // The time axis will find no labels for channel c, so only a bad
        // header can fail first; no need to build a record that is dropped.
        if (auto checked = check_blocks(words, layout, p.fields, geometry->channels); !checked)
            return forward_error(checked);
        return std::unexpected(ParsingError::MissingData);
    }
    // Past the test above, the geometry has at least params.channels channels. So fill_time_axis,
    // which walks params.channels, finds every vector it reads.
    DecodedEvent event = make_decoded_event(geometry->channels);
    if (auto decoded = decode_blocks(words, layout, p.fields, event); !decoded) return forward_error(decoded);
    if (auto timed = fill_time_axis(event.time, event.window_labels, params); !timed)
        return forward_error(timed);
    return event;
}

}  // namespace velkacq
