#include "parsing/korrimv3.hpp"

#include "parsing/event_view.hpp"

namespace velkacq {

std::expected<Korrimv3Params, ParsingError> korrimv3_params(const Params& params,
                                                            std::uint64_t length) {
    Korrimv3Params k;
    k.channels = params.channels;
    k.windows = params.windows;
    k.samples = params.samples;
    k.n_event_headers = param_u64(params, "n_event_headers", 3);
    k.n_window_headers = param_u64(params, "n_window_headers", 1);
    k.n_footer_words = param_u64(params, "n_footer_words", 2);
    k.n_last_bits = param_u16(params, "n_last_bits", 1);
    k.chanmask = param_u16(params, "chanmask", 0x0C00);
    k.chan_shift = param_u16(params, "chan_shift", 10);
    k.windmask = param_u16(params, "windmask", 0x03FE);
    k.datamask = param_u16(params, "datamask", 0x1FFF);

    const auto words_per_channel =
        (CheckedU64(param_u64(params, "n_channel_headers", 1)) + params.samples).get();
    if (!words_per_channel || *words_per_channel == 0)
        return std::unexpected(ParsingError::UnexpectedLength);
    k.words_per_channel = *words_per_channel;

    // The board always closes a block with one word and frames the blocks
    // with four, whatever the header and footer settings say.
    const std::uint64_t wpc = k.words_per_channel;
    const auto key = [wpc](std::uint64_t c, std::uint64_t w) {
        return (CheckedU64(2) * w * (CheckedU64(c) * wpc + 1) + 8).get();
    };
    auto table = GeometryTable::fill(k.channels, k.windows, key, {length, length});
    if (!table) return std::unexpected(ParsingError::UnexpectedLength);
    k.table = std::move(*table);
    return k;
}

std::optional<GeometryCandidate> korrimv3_geometry(std::uint64_t length,
                                                   const Korrimv3Params& korrimv3) {
    return korrimv3.table.select_geometry(length, korrimv3.n_event_headers,
                                          korrimv3.words_per_channel, korrimv3.n_window_headers);
}

std::expected<DecodedEvent, ParsingError> parse_korrimv3(std::span<const std::uint8_t> raw,
                                                         const Params& params) {
    if (raw.empty()) return std::unexpected(ParsingError::MissingData);
    if (raw.size() % 2 != 0) return std::unexpected(ParsingError::UnexpectedLength);

    const auto k = korrimv3_params(params, raw.size());
    if (!k) return std::unexpected(k.error());
    const auto geometry = korrimv3_geometry(raw.size(), *k);
    if (!geometry) return std::unexpected(ParsingError::UnexpectedLength);

    const auto words = bytes_to_words_be(raw);
    // The area ends n_footer_words - 1 words before the end, so it needs at
    // least one footer word and must start no later than it ends.
    const std::uint64_t n = words.size();
    if (k->n_footer_words == 0 || k->n_footer_words > n + 1)
        return std::unexpected(ParsingError::UnexpectedLength);
    const BlockLayout layout{
        .area_begin = k->n_event_headers,
        .area_end = n + 1 - k->n_footer_words,
        .channels = geometry->channels,
        .words_per_channel = k->words_per_channel,
        .n_window_headers = k->n_window_headers,
    };
    const PacketFields fields{
        .chanmask = k->chanmask,
        .chan_shift = k->chan_shift,
        .windmask = k->windmask,
        .datamask = k->datamask,
        .n_last_bits = k->n_last_bits,
    };
    if (params.channels > max_record_channels(n)) return std::unexpected(ParsingError::InvalidChannel);
    DecodedEvent event = make_decoded_event(params.channels);
    if (auto decoded = decode_blocks(words, layout, fields, event); !decoded)
        return std::unexpected(decoded.error());
    if (auto timed = fill_time_axis(event.time, event.window_labels, params); !timed)
        return std::unexpected(timed.error());
    return event;
}

}  // namespace velkacq
