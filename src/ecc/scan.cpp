#include "ecc/scan.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "ecc/fintra96.hpp"
#include "ecc/worker_pool.hpp"

namespace velkacq::ecc {

ChannelRanges build_channel_ranges() {
    ChannelRanges ranges;
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::size_t start = (c / channels_per_block) * block_size +
                                  (c % channels_per_block) * channel_stride + range_offset;
        ranges[c] = {start, start + range_size};
    }
    return ranges;
}

const ChannelRanges& channel_ranges() {
    static const ChannelRanges ranges = build_channel_ranges();
    return ranges;
}

namespace {

// The code is linear: a word's check is the xor of the checks of its bytes.
// Filled at run time: a compile-time fill of 65536 entries passes clang's
// default constexpr step limit.
std::array<std::uint8_t, 65536> make_word_checks() {
    std::array<std::uint8_t, 256> low{}, high{};
    for (unsigned b = 0; b < 256; ++b) {
        low[b] = word_check(static_cast<std::uint16_t>(b));
        high[b] = word_check(static_cast<std::uint16_t>(b << 8));
    }
    std::array<std::uint8_t, 65536> checks{};
    for (unsigned w = 0; w < checks.size(); ++w) checks[w] = low[w & 0xFF] ^ high[w >> 8];
    return checks;
}

// One lookup per word; 64 KiB stays in a core's cache for the whole scan.
const std::array<std::uint8_t, 65536>& word_checks() {
    static const std::array<std::uint8_t, 65536> checks = make_word_checks();
    return checks;
}

// `check` is the packed syndrome and parity of a word that is not intact.
EccRecord make_record(std::uint16_t word, std::uint8_t check, std::uint64_t offset_in_channel,
                      std::uint64_t range_start) {
    const std::uint8_t s = check & 0x0F;
    const std::uint8_t p = check >> 4;
    const std::uint8_t bit = s == 0 ? parity_only_bit : correction_table[s - 1];
    const auto corrected = p ? static_cast<std::uint16_t>(word ^ (1u << bit)) : word;
    return {offset_in_channel, range_start + offset_in_channel, word, corrected, bit, p};
}

}  // namespace

std::string BufferLimitError::message() const {
    const std::string prefix = "ECC buffer of " + std::to_string(length) + " bytes ";
    switch (limit) {
        case BufferLimit::TooShort:
            return prefix + "is shorter than the minimum of " + std::to_string(min_buffer_size) +
                   " bytes";
        case BufferLimit::TooManyBlocks:
            return prefix + "is longer than the maximum of " + std::to_string(max_buffer_size) +
                   " bytes (" + std::to_string(max_blocks) + " blocks of " +
                   std::to_string(block_size) + " bytes and a " +
                   std::to_string(event_footer_size) + "-byte footer)";
        case BufferLimit::EndsInsideLastRange: {
            const std::size_t last = block_count(length) * channels_per_block - 1;
            return prefix + "ends inside the sample range of channel " + std::to_string(last) +
                   ": at least " + std::to_string(channel_ranges()[last].end) +
                   " bytes are needed";
        }
    }
    return prefix + "is outside the limits of the scan";
}

std::size_t block_count(std::size_t length) {
    if (length <= event_footer_size) return 0;
    const std::size_t body = length - event_footer_size;
    return body / block_size + (body % block_size != 0 ? 1 : 0);
}

std::expected<std::size_t, BufferLimitError> scanned_block_count(std::size_t length) {
    if (length < min_buffer_size) return std::unexpected(BufferLimitError{BufferLimit::TooShort, length});
    if (length > max_buffer_size)
        return std::unexpected(BufferLimitError{BufferLimit::TooManyBlocks, length});
    const std::size_t n = block_count(length);
    if (n > 0 && length < channel_ranges()[n * channels_per_block - 1].end)
        return std::unexpected(BufferLimitError{BufferLimit::EndsInsideLastRange, length});
    return n;
}

std::vector<EccRecord> ecc_scan_channel(std::span<const std::uint8_t> buffer, std::size_t c) {
    if (c >= channel_count) throw std::out_of_range("ECC channel index beyond the channel table");
    const ChannelRange range = channel_ranges()[c];
    if (range.end > buffer.size()) throw std::out_of_range("ECC channel range beyond the buffer");
    const std::uint8_t* bytes = buffer.data() + range.start;
    const auto& checks = word_checks();
    std::vector<EccRecord> records;
    // Four words at a time; most are intact.
    static_assert(range_size % 8 == 0);
    for (std::size_t j = 0; j < range_size; j += 8) {
        std::uint64_t words;
        std::memcpy(&words, bytes + j, sizeof words);
        if constexpr (std::endian::native == std::endian::big) words = std::byteswap(words);
        const unsigned any = checks[words & 0xFFFF] | checks[(words >> 16) & 0xFFFF] |
                             checks[(words >> 32) & 0xFFFF] | checks[words >> 48];
        if (any == 0) [[likely]]
            continue;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto word = static_cast<std::uint16_t>(words >> (16 * k));
            if (const std::uint8_t check = checks[word])
                records.push_back(make_record(word, check, j + 2 * k, range.start));
        }
    }
    return records;
}

std::expected<std::vector<EccRecord>, BufferLimitError> ecc_scan(
    std::span<const std::uint8_t> buffer) {
    const auto blocks = scanned_block_count(buffer.size());
    if (!blocks) return std::unexpected(blocks.error());
    const std::size_t channels = *blocks * channels_per_block;
    std::vector<std::vector<EccRecord>> per_channel(channels);
    WorkerPool::instance().run(
        channels, [&](std::size_t c) { per_channel[c] = ecc_scan_channel(buffer, c); });
    std::size_t total = 0;
    for (const auto& r : per_channel) total += r.size();
    std::vector<EccRecord> records;
    records.reserve(total);
    for (const auto& r : per_channel) records.insert(records.end(), r.begin(), r.end());
    return records;
}

void apply_corrections(std::span<std::uint8_t> buffer, std::span<const EccRecord> records) {
    for (const EccRecord& r : records) {
        if (r.single_error == 0) continue;
        if (r.offset_in_buffer >= buffer.size() || buffer.size() - r.offset_in_buffer < 2)
            throw std::out_of_range("ECC record beyond the buffer");
        buffer[r.offset_in_buffer] = static_cast<std::uint8_t>(r.corrected_word & 0xFF);
        buffer[r.offset_in_buffer + 1] = static_cast<std::uint8_t>(r.corrected_word >> 8);
    }
}

std::expected<void, BufferLimitError> ecc_correct_in_place(std::span<std::uint8_t> buffer) {
    const auto records = ecc_scan(buffer);
    if (!records) return std::unexpected(records.error());
    apply_corrections(buffer, *records);
    return {};
}

std::expected<std::vector<std::uint8_t>, BufferLimitError> ecc_correct(
    std::vector<std::uint8_t> buffer) {
    if (auto done = ecc_correct_in_place(buffer); !done) return std::unexpected(done.error());
    return buffer;
}

}  // namespace velkacq::ecc
