/*
 * Decodes fintra96 events into 96 channels of samples, window labels and times.
 * parse_fintra96_into does the work on an event the caller keeps, reusing the room in its vectors
 * across events, and parse_fintra96 wraps it around a fresh event. An event is a run of equal-size
 * chip packets followed by a footer. Each packet holds a header, one block per channel of the chip
 * and a footer, and the first word of each block names its channel and first window. Once every
 * block is appended, fill_time_axis derives each channel's times from its labels and the params.
 */
#include "parsing/fintra96.hpp"

#include "checked_u64.hpp"
#include "forward_error.hpp"
#include "parsing/channel_block.hpp"

namespace velkacq {

namespace {

// Channel vectors always number 96, whatever params.channels says; a block naming channel 96 or
// above is refused.
constexpr std::size_t kChannels = 96;
constexpr std::size_t kChannelRoom = 4096;

// `channels` empty vectors, each with room for the 4096 samples of a
// full-size channel block, so that decoding a real readout rarely grows
// them. Vectors already there are emptied and keep what room they have.
template <class T>
void empty_channel_buffers(std::vector<std::vector<T>>& buffers, std::size_t channels) {
    buffers.resize(channels);
    for (auto& b : buffers) {
        b.clear();
        if (b.capacity() < kChannelRoom) b.reserve(kChannelRoom);
    }
}

}  // namespace

// Starts from the defaults in Fintra96Params and reads each field from params by name.
Fintra96Params fintra96_params(const Params& params) {
    Fintra96Params p;
    read_param(params, "num_chips", p.num_chips);
    read_param(params, "n_chip_headers", p.n_chip_headers);
    read_param(params, "n_chip_footers", p.n_chip_footers);
    read_param(params, "n_window_headers", p.n_window_headers);
    read_param(params, "n_window_footers", p.n_window_footers);
    read_param(params, "data_mask", p.data_mask);
    read_param(params, "chanmask", p.chanmask);
    read_param(params, "chan_shift", p.chan_shift);
    read_param(params, "windmask", p.windmask);
    read_param(params, "n_event_footers", p.n_event_footers);
    return p;
}

std::expected<Fintra96Event, ParsingError> parse_fintra96(std::span<const std::uint8_t> raw,
                                                          const Params& params) {
    Fintra96Event event;
    if (auto decoded = parse_fintra96_into(raw, params, event); !decoded) return forward_error(decoded);
    return event;
}

std::expected<void, ParsingError> parse_fintra96_into(std::span<const std::uint8_t> raw, const Params& params,
                                                      Fintra96Event& event) {
    using namespace channel_block;
    const auto refuse = [](ParsingError e) { return std::unexpected(e); };

    const std::uint64_t length = raw.size();
    // An empty event is MissingData; every other size fault is UnexpectedLength.
    if (length == 0) return refuse(ParsingError::MissingData);
    if (length % 2 != 0) return refuse(ParsingError::UnexpectedLength);

    const Fintra96Params p = fintra96_params(params);
    // Zero chips would divide by zero on the next line.
    if (p.num_chips == 0) return refuse(ParsingError::UnexpectedLength);
    // Truncates: 96 channels on 6 chips gives 16 per chip, and so does 100.
    const std::uint64_t channels_per_chip = params.channels / p.num_chips;
    const auto window_samples_product = CheckedU64(params.windows) * params.samples;
    // The words of one channel block: its header words, windows * samples sample words and its
    // footer words. Chip headers and footers, like the event footer below, enter the byte sizes
    // unscaled, so they count bytes.
    const auto block_words_sum = CheckedU64(p.n_window_headers) + window_samples_product + p.n_window_footers;
    const auto chip_size_sum =
        CheckedU64(p.n_chip_headers) + CheckedU64(channels_per_chip) * block_words_sum * 2 + p.n_chip_footers;
    if (!block_words_sum.get() || !chip_size_sum.get()) return refuse(ParsingError::UnexpectedLength);
    // The sums hold the products, so both fit once the sums do.
    const std::uint64_t window_samples = *window_samples_product.get();
    const std::uint64_t block_words = *block_words_sum.get();
    const std::uint64_t chip_size = *chip_size_sum.get();

    if (length < p.n_event_footers) return refuse(ParsingError::UnexpectedLength);
    const std::uint64_t body = length - p.n_event_footers;
    // The body must be a whole number of packets: with chip_size 1538, a body of 3076 bytes holds
    // two.
    if (chip_size == 0 || body % chip_size != 0) return refuse(ParsingError::UnexpectedLength);
    const std::uint64_t packets = body / chip_size;
    // A block with no words has no header word to read its channel from.
    if (packets != 0 && block_words == 0) return refuse(ParsingError::UnexpectedLength);
    // No overflow: each block takes at least two of the body's bytes.
    if (labels_exceed_words(packets * channels_per_chip, params.windows, length / 2))
        return refuse(ParsingError::UnexpectedLength);

    // The caller's vectors are reused, so a refusal from here on leaves `event` partly decoded.
    empty_channel_buffers(event.data, kChannels);
    empty_channel_buffers(event.window_labels, kChannels);
    empty_channel_buffers(event.time, kChannels);
    // ecc_errors is only emptied here, so a reused event carries none over from its last decode.
    event.ecc_errors.resize(kChannels);
    for (auto& errors : event.ecc_errors) errors.clear();

    const std::uint8_t* packet = raw.data();
    for (std::uint64_t i = 0; i < packets; ++i, packet += chip_size) {
        // The low six bits of the packet's first byte give the chip, whose channels start at
        // chip_id * channels_per_chip: chip 2 of 16-channel chips starts at 32.
        const std::uint8_t chip_id = packet[0] & 0x3F;
        const auto chip_base = static_cast<std::uint16_t>(chip_id * channels_per_chip);
        const std::uint8_t* block = packet + p.n_chip_headers;
        for (std::uint64_t j = 0; j < channels_per_chip; ++j, block += 2 * block_words) {
            const std::uint16_t h = word_le(block);
            // The masked field shifted down, plus the chip base, gives the channel: field 5 on
            // chip 2 is channel 37. The sum is taken in 16 bits, and the check below lets only
            // channels under 96 through.
            const auto field = shift_right16(static_cast<std::uint16_t>(h & p.chanmask), p.chan_shift);
            const auto channel = static_cast<std::uint16_t>(field + chip_base);
            if (channel >= kChannels) return refuse(ParsingError::InvalidChannel);
            // Samples start after the block's window header words; each is inverted and masked
            // with data_mask.
            append_inverted_samples(event.data[channel], block + 2 * p.n_window_headers, window_samples,
                                    p.data_mask);
            // The header's window field, masked by windmask, is the first window; labels then wrap
            // at params.windows.
            append_window_labels(event.window_labels[channel], h & p.windmask, params.windows);
        }
    }

    // Times come from the labels, so this runs only after every block has been appended.
    if (auto filled = fill_time_axis(event.time, event.window_labels, params); !filled)
        return refuse(filled.error());
    return {};
}

}  // namespace velkacq
