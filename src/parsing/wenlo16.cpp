#include "parsing/wenlo16.hpp"

#include "parsing/channel_block.hpp"

namespace velkacq {

Wenlo16Params wenlo16_params(const Params& params) {
    const Wenlo16Params d;
    Wenlo16Params p;
    p.data_mask = param_u16(params, "data_mask", d.data_mask);
    p.chanmask = param_u16(params, "chanmask", d.chanmask);
    p.chan_shift = param_u16(params, "chan_shift", d.chan_shift);
    p.windmask = param_u16(params, "windmask", d.windmask);
    p.n_chip_headers = param_u64(params, "n_chip_headers", d.n_chip_headers);
    p.n_chip_footers = param_u64(params, "n_chip_footers", d.n_chip_footers);
    p.n_window_headers = param_u64(params, "n_window_headers", d.n_window_headers);
    p.n_window_footers = param_u64(params, "n_window_footers", d.n_window_footers);
    p.channels = params.channels;
    p.windows = params.windows;
    p.samples = params.samples;
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_wenlo16(std::span<const std::uint8_t> raw,
                                                        const Params& params) {
    using namespace channel_block;
    const auto refuse = [](ParsingError e) { return std::unexpected(e); };

    const std::uint64_t length = raw.size();
    if (length == 0) return refuse(ParsingError::MissingData);

    const Wenlo16Params p = wenlo16_params(params);
    std::uint64_t window_samples, block_words, blocks_bytes, expected;
    if (mul_overflows(p.windows, p.samples, window_samples) ||
        add_overflows(p.n_window_headers, window_samples, block_words) ||
        add_overflows(block_words, p.n_window_footers, block_words) ||
        mul_overflows(p.channels, block_words, blocks_bytes) ||
        mul_overflows(blocks_bytes, 2, blocks_bytes) ||
        add_overflows(p.n_chip_headers, blocks_bytes, expected) ||
        add_overflows(expected, p.n_chip_footers, expected))
        return refuse(ParsingError::UnexpectedLength);
    if (block_words == 0 || length != expected) return refuse(ParsingError::UnexpectedLength);

    // The words start at byte 1 whatever the header count says.
    const std::uint64_t words = (length - 1) / 2;
    const std::uint64_t blocks = words / block_words;
    if (labels_exceed_words(blocks, p.windows, words))
        return refuse(ParsingError::UnexpectedLength);

    // The length test ties the channel count to the event's size.
    DecodedEvent event = make_decoded_event(p.channels);

    const std::uint8_t* block = raw.data() + 1;
    for (std::uint64_t b = 0; b < blocks; ++b, block += 2 * block_words) {
        const std::uint16_t h = word_le(block);
        const std::uint16_t channel =
            shift_right16(static_cast<std::uint16_t>(h & p.chanmask), p.chan_shift);
        if (channel >= p.channels) return refuse(ParsingError::InvalidChannel);
        append_inverted_samples(event.data[channel], block + 2 * p.n_window_headers,
                                window_samples, p.data_mask);
        append_window_labels(event.window_labels[channel], h & p.windmask, p.windows);
    }

    for (std::uint64_t c = 0; c < p.channels; ++c) {
        const auto& labels = event.window_labels[c];
        if (!labels.empty())
            extend_time_axis(event.time[c], labels, labels[0], p.windows, p.samples);
    }
    return event;
}

}  // namespace velkacq
