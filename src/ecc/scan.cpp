#include "ecc/scan.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "ecc/fintra96.hpp"
#include "ecc/worker_pool.hpp"
#include "forward_error.hpp"

namespace velkacq::ecc {

ChannelRanges build_channel_ranges() {
    ChannelRanges ranges;
    for (std::size_t c = 0; c < channel_count; ++c) {
        const std::size_t start =
            (c / channels_per_block) * block_size + (c % channels_per_block) * channel_stride + range_offset;
        ranges[c] = {start, start + range_size};
    }
    return ranges;
}

const ChannelRanges& channel_ranges() {
    static const ChannelRanges ranges = build_channel_ranges();
    return ranges;
}

namespace {

// `check` is the packed syndrome and parity of a word that is not intact.
EccRecord make_record(std::uint16_t word, std::uint8_t check, std::uint64_t offset_in_channel,
                      std::uint64_t range_start) {
    const std::uint8_t s = check & 0x0F;
    const std::uint8_t p = check >> 4;
    const std::uint8_t bit = s == 0 ? parity_only_bit : correction_table[s - 1];
    const auto corrected = p ? static_cast<std::uint16_t>(word ^ (1u << bit)) : word;
    return {offset_in_channel, range_start + offset_in_channel, word, corrected, bit, p};
}

struct WordTables {
    // A word's check; 0 for an intact word.
    std::array<std::uint8_t, 65536> checks;
    // What ecc_correct xors into a word of each check: corrected_word ^ raw_word.
    std::array<std::uint16_t, 32> fixes;
};

// Filled at run time: a compile-time fill of 65536 entries passes clang's
// default constexpr step limit.
WordTables make_word_tables() {
    // The code is linear: a word's check is the xor of the checks of its bytes.
    std::array<std::uint8_t, 256> low{}, high{};
    for (unsigned b = 0; b < 256; ++b) {
        low[b] = word_check(static_cast<std::uint16_t>(b));
        high[b] = word_check(static_cast<std::uint16_t>(b << 8));
    }
    WordTables t{};
    for (unsigned w = 0; w < t.checks.size(); ++w) t.checks[w] = low[w & 0xFF] ^ high[w >> 8];
    for (unsigned check = 1; check < t.fixes.size(); ++check)
        t.fixes[check] =
            static_cast<std::uint16_t>(make_record(0, static_cast<std::uint8_t>(check), 0, 0).corrected_word);
    return t;
}

// One lookup per word; the table in use stays in a core's cache for the scan.
const WordTables& word_tables() {
    static const WordTables tables = make_word_tables();
    return tables;
}

std::uint64_t load_words(const std::uint8_t* at) {
    std::uint64_t words;
    std::memcpy(&words, at, sizeof words);
    if constexpr (std::endian::native == std::endian::big) words = std::byteswap(words);
    return words;
}

void store_words(std::uint8_t* at, std::uint64_t words) {
    if constexpr (std::endian::native == std::endian::big) words = std::byteswap(words);
    std::memcpy(at, &words, sizeof words);
}

const ChannelRange& checked_range(std::size_t buffer_size, std::size_t c) {
    if (c >= channel_count) throw std::out_of_range("ECC channel index beyond the channel table");
    const ChannelRange& range = channel_ranges()[c];
    if (range.end > buffer_size) throw std::out_of_range("ECC channel range beyond the buffer");
    return range;
}

// Writes channel c of `in`, corrected, to the same place in `out`. Each word
// is read once; other channels are not touched.
void correct_channel(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t c) {
    const ChannelRange& range = checked_range(in.size(), c);
    const WordTables& t = word_tables();
    const std::uint8_t* from = in.data() + range.start;
    std::uint8_t* to = out.data() + range.start;
    static_assert(range_size % 8 == 0);
    for (std::size_t j = 0; j < range_size; j += 8) {
        const std::uint64_t words = load_words(from + j);
        const unsigned c0 = t.checks[words & 0xFFFF], c1 = t.checks[(words >> 16) & 0xFFFF],
                       c2 = t.checks[(words >> 32) & 0xFFFF], c3 = t.checks[words >> 48];
        std::uint64_t fixes = 0;
        if ((c0 | c1 | c2 | c3) != 0)
            fixes = std::uint64_t{t.fixes[c0]} | std::uint64_t{t.fixes[c1]} << 16 |
                    std::uint64_t{t.fixes[c2]} << 32 | std::uint64_t{t.fixes[c3]} << 48;
        store_words(to + j, words ^ fixes);
    }
}

// Below this many scanned channels the pool costs more (hand-over and
// wake-up of the workers) than it saves; the calling thread scans alone.
constexpr std::size_t min_channels_for_pool = 32;

// Calls body(c) for every scanned channel: on the pool for a big buffer, on
// the calling thread for a small one. The pool is made either way, so its
// settings are read on the first scan.
template <class Body>
void for_each_channel(std::size_t channels, Body&& body) {
    WorkerPool& pool = WorkerPool::instance();
    if (channels < min_channels_for_pool || pool.size() == 0) {
        for (std::size_t c = 0; c < channels; ++c) body(c);
        return;
    }
    pool.run(channels, body);
}

}  // namespace

std::string BufferLimitError::message() const {
    const std::string prefix = "ECC buffer of " + std::to_string(length) + (length == 1 ? " byte " : " bytes ");
    switch (limit) {
        case BufferLimit::TooShort:
            return prefix + "is shorter than the minimum of " + std::to_string(min_buffer_size) + " bytes";
        case BufferLimit::TooManyBlocks:
            return prefix + "is longer than the maximum of " + std::to_string(max_buffer_size) + " bytes (" +
                   std::to_string(max_blocks) + " blocks of " + std::to_string(block_size) + " bytes and a " +
                   std::to_string(event_footer_size) + "-byte footer)";
        case BufferLimit::EndsInsideLastRange: {
            const std::size_t last = block_count(length) * channels_per_block - 1;
            return prefix + "ends inside the sample range of channel " + std::to_string(last) + ": at least " +
                   std::to_string(channel_ranges()[last].end) + " bytes are needed";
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
    if (length > max_buffer_size) return std::unexpected(BufferLimitError{BufferLimit::TooManyBlocks, length});
    const std::size_t n = block_count(length);
    if (n > 0 && length < channel_ranges()[n * channels_per_block - 1].end)
        return std::unexpected(BufferLimitError{BufferLimit::EndsInsideLastRange, length});
    return n;
}

std::vector<EccRecord> ecc_scan_channel(std::span<const std::uint8_t> buffer, std::size_t c) {
    const ChannelRange& range = checked_range(buffer.size(), c);
    const std::uint8_t* bytes = buffer.data() + range.start;
    const auto& checks = word_tables().checks;
    std::vector<EccRecord> records;
    // Four words at a time; most are intact.
    static_assert(range_size % 8 == 0);
    for (std::size_t j = 0; j < range_size; j += 8) {
        const std::uint64_t words = load_words(bytes + j);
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

std::expected<std::vector<EccRecord>, BufferLimitError> ecc_scan(std::span<const std::uint8_t> buffer) {
    const auto blocks = scanned_block_count(buffer.size());
    if (!blocks) return forward_error(blocks);
    const std::size_t channels = *blocks * channels_per_block;
    std::vector<std::vector<EccRecord>> per_channel(channels);
    for_each_channel(channels, [&](std::size_t c) { per_channel[c] = ecc_scan_channel(buffer, c); });
    std::size_t total = 0;
    for (const auto& r : per_channel) total += r.size();
    std::vector<EccRecord> records;
    records.reserve(total);
    for (const auto& r : per_channel) records.insert(records.end(), r.begin(), r.end());
    return records;
}

std::expected<void, BufferLimitError> ecc_correct_into(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out) {
    if (out.size() != in.size()) throw std::invalid_argument("ECC output of another size");
    const std::less<const std::uint8_t*> before;
    if (!in.empty() && before(in.data(), out.data() + out.size()) && before(out.data(), in.data() + in.size()))
        throw std::invalid_argument("ECC output overlaps its input");
    const auto blocks = scanned_block_count(in.size());
    if (!blocks) return forward_error(blocks);
    const std::size_t channels = *blocks * channels_per_block;
    // The bytes between and after the ranges go over as they are; each task
    // copies and corrects its own channel's range, so no two writes overlap.
    // The copy is spread over the tasks too, and a task reads its words
    // from the input while they may be in no core's cache yet.
    std::size_t at = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        const ChannelRange& range = channel_ranges()[c];
        std::memcpy(out.data() + at, in.data() + at, range.start - at);
        at = range.end;
    }
    if (in.size() > at) std::memcpy(out.data() + at, in.data() + at, in.size() - at);
    for_each_channel(channels, [&](std::size_t c) { correct_channel(in, out, c); });
    return {};
}

}  // namespace velkacq::ecc
