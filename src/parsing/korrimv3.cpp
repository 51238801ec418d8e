/*
 * Decodes one korrimv3 event whose channel count is inferred from its byte length. parse_korrimv3
 * reads the parameters, then builds a geometry table keeping only the candidates whose computed
 * length equals the raw size, and selects one. It places the block area between the event headers
 * and the footer, hands it to decode_blocks, and then builds the time axis. A step that cannot
 * place the blocks returns UnexpectedLength.
 */
#include "parsing/korrimv3.hpp"

#include "forward_error.hpp"
#include "parsing/event_view.hpp"

namespace velkacq {

Korrimv3Params korrimv3_params(const Params& params) {
    Korrimv3Params p;
    read_param(params, "n_channel_headers", p.n_channel_headers);
    read_param(params, "n_event_headers", p.n_event_headers);
    read_param(params, "n_footer_words", p.n_footer_words);
    read_param(params, "n_window_headers", p.n_window_headers);
    read_packet_fields(params, p.fields);
    return p;
}

std::expected<Korrimv3Table, ParsingError> korrimv3_table(const Params& params, const Korrimv3Params& p,
                                                          std::uint64_t length) {
    // Words per packet are the header words plus params.samples; 1 header and 4 samples give 5.
    const auto words_per_channel = (CheckedU64(p.n_channel_headers) + params.samples).get();
    if (!words_per_channel || *words_per_channel == 0) return std::unexpected(ParsingError::UnexpectedLength);

    // The board always closes a block with one word and frames the blocks
    // with four, whatever the header and footer settings say.
    const std::uint64_t wpc = *words_per_channel;
    const auto key = [wpc](std::uint64_t c, std::uint64_t w) {
        // A candidate's event length in bytes: w blocks of c packets plus one closing word, and 8
        // framing bytes. With wpc 5, key(2, 3) = 2*3*11 + 8 = 74.
        return (CheckedU64(2) * w * (CheckedU64(c) * wpc + 1) + 8).get();
    };
    // The range holding only length keeps only candidates equal to it. Fewer than 2 windows give
    // an empty table, which selection then rejects.
    auto table = GeometryTable::fill(params.channels, params.windows, key, {length, length});
    if (!table) return std::unexpected(ParsingError::UnexpectedLength);
    return Korrimv3Table{std::move(*table), wpc};
}

std::optional<GeometryCandidate> korrimv3_geometry(std::uint64_t length, const Korrimv3Table& table,
                                                   const Korrimv3Params& p) {
    return table.table.select_geometry(length, p.n_event_headers, table.words_per_channel, p.n_window_headers);
}

std::expected<DecodedEvent, ParsingError> parse_korrimv3(std::span<const std::uint8_t> raw,
                                                         const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);

    const Korrimv3Params p = korrimv3_params(params);
    const auto table = korrimv3_table(params, p, raw.size());
    if (!table) return forward_error(table);
    const auto geometry = korrimv3_geometry(raw.size(), *table, p);
    if (!geometry) return std::unexpected(ParsingError::UnexpectedLength);

    const auto words = bytes_to_words_be(raw);
    // The area ends n_footer_words - 1 words before the end, so it needs at
    // least one footer word and must start no later than it ends.
    const std::uint64_t n = words.size();
    // Keeps area_end = n + 1 - n_footer_words from wrapping below zero.
    if (p.n_footer_words == 0 || p.n_footer_words > n + 1)
        return std::unexpected(ParsingError::UnexpectedLength);
    // Only the candidate's channel count shapes the layout; cut_blocks derives the block count
    // from the area. A 74-byte event has 37 words, so the area is words 3 to 35 (33 words), split
    // into three 11-word blocks.
    const BlockLayout layout{
        .area_begin = p.n_event_headers,
        .area_end = n + 1 - p.n_footer_words,
        .channels = geometry->channels,
        .words_per_channel = table->words_per_channel,
        .n_window_headers = p.n_window_headers,
    };
    // Refuses the channel count before make_decoded_event allocates vectors for each channel.
    if (params.channels > max_record_channels(n)) return std::unexpected(ParsingError::InvalidChannel);
    DecodedEvent event = make_decoded_event(params.channels);
    if (auto decoded = decode_blocks(words, layout, p.fields, event); !decoded) return forward_error(decoded);
    // The time axis is built from the window labels only after every block has decoded.
    if (auto timed = fill_time_axis(event.time, event.window_labels, params); !timed)
        return forward_error(timed);
    return event;
}

}  // namespace velkacq
