/*
 * Decodes a wenlo16 event as a run of equal channel blocks starting at byte 1, each opening with a
 * header word that names its channel and window label. The event's byte length must equal the
 * length computed from the configured channels, windows and samples. Each block then appends its
 * samples and labels to its channel, and every labelled channel gets a time axis.
 */
#include "parsing/wenlo16.hpp"

#include "checked_u64.hpp"
#include "parsing/channel_block.hpp"

namespace velkacq {

Wenlo16Params wenlo16_params(const Params& params) {
    Wenlo16Params p;
    read_param(params, "data_mask", p.data_mask);
    read_param(params, "chanmask", p.chanmask);
    read_param(params, "chan_shift", p.chan_shift);
    read_param(params, "windmask", p.windmask);
    read_param(params, "n_chip_headers", p.n_chip_headers);
    read_param(params, "n_chip_footers", p.n_chip_footers);
    read_param(params, "n_window_headers", p.n_window_headers);
    read_param(params, "n_window_footers", p.n_window_footers);
    return p;
}

std::expected<DecodedEvent, ParsingError> parse_wenlo16(std::span<const std::uint8_t> raw,
                                                        const Params& params) {
    using namespace channel_block;
    const auto refuse = [](ParsingError e) { return std::unexpected(e); };

    const std::uint64_t length = raw.size();
    if (length == 0) return refuse(ParsingError::MissingData);

    const Wenlo16Params p = wenlo16_params(params);
    const auto window_samples_product = CheckedU64(params.windows) * params.samples;
    const auto block_words_sum = CheckedU64(p.n_window_headers) + window_samples_product + p.n_window_footers;
    const auto expected_sum =
        CheckedU64(p.n_chip_headers) + CheckedU64(params.channels) * block_words_sum * 2 + p.n_chip_footers;
    if (!block_words_sum.get() || !expected_sum.get()) return refuse(ParsingError::UnexpectedLength);
    // The sums hold the products, so both fit once the sums do.
    const std::uint64_t window_samples = *window_samples_product.get();
    const std::uint64_t block_words = *block_words_sum.get();
    const std::uint64_t expected = *expected_sum.get();
    if (block_words == 0 || length != expected) return refuse(ParsingError::UnexpectedLength);

    // The words start at byte 1 whatever the header count says.
    const std::uint64_t words = (length - 1) / 2;
    // For that 63-byte event: 62 / 2 = 31 words, which make 3 blocks.
    const std::uint64_t blocks = words / block_words;
    if (labels_exceed_words(blocks, params.windows, words)) return refuse(ParsingError::UnexpectedLength);

    // The length test ties the channel count to the event's size.
    DecodedEvent event = make_decoded_event(params.channels);

    const std::uint8_t* block = raw.data() + 1;
    for (std::uint64_t b = 0; b < blocks; ++b, block += 2 * block_words) {
        const std::uint16_t h = word_le(block);
        // With mask 0xFF00 and shift 8, the header 0x0205 names channel 2 and carries label 5.
        const std::uint16_t channel = shift_right16(static_cast<std::uint16_t>(h & p.chanmask), p.chan_shift);
        // One bad header fails the whole event, and the data of earlier blocks is dropped with it.
        if (channel >= params.channels) return refuse(ParsingError::InvalidChannel);
        append_inverted_samples(event.data[channel], block + 2 * p.n_window_headers, window_samples,
                                p.data_mask);
        append_window_labels(event.window_labels[channel], h & p.windmask, params.windows);
    }

    // Only channels that got a block are timed, each measured from its own first label.
    for (std::uint64_t c = 0; c < params.channels; ++c) {
        const auto& labels = event.window_labels[c];
        if (!labels.empty()) extend_time_axis(event.time[c], labels, labels[0], params.windows, params.samples);
    }
    return event;
}

}  // namespace velkacq
