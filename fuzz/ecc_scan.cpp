// The word-code scan and correction over a buffer of a length the scan
// accepts. Byte 0 picks the block count (0-6), bytes 1-2 how many of the
// bytes that lie outside every range the buffer leaves off its end; the rest
// is tiled over the buffer (zeros when there is none). The records are
// checked against the code computed bit by bit, and a corrected buffer must
// hold no correctable word.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ecc/scan.hpp"
#include "fuzz_input.hpp"

namespace {

namespace ecc = velkacq::ecc;
using velkacq::fuzz::require;

constexpr int kSyndromeBits[4][7] = {
    {0, 1, 3, 4, 6, 8, 10},
    {0, 2, 3, 5, 6, 9, 11},
    {1, 2, 3, 7, 8, 9, 12},
    {4, 5, 6, 7, 8, 9, 13},
};
constexpr std::uint8_t kCorrection[15] = {10, 11, 0, 12, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 15};

unsigned syndrome(std::uint16_t w) {
    unsigned s = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned bit = 0;
        for (int b : kSyndromeBits[i]) bit ^= (w >> b) & 1;
        s |= bit << i;
    }
    return s;
}

// Syndrome in the low four bits, parity in bit 4, for every word.
std::vector<std::uint8_t> code_table;

// The records the scan must give, channel after channel, by definition.
VELKACQ_FUZZ_PLAIN void check_records(const std::vector<std::uint8_t>& buffer, std::size_t blocks,
                                      const std::vector<ecc::EccRecord>& records) {
    std::size_t next = 0;
    for (std::size_t c = 0; c < blocks * ecc::channels_per_block; ++c) {
        const std::size_t start =
            (c / 16) * ecc::block_size + (c % 16) * ecc::channel_stride + ecc::range_offset;
        for (std::size_t j = 0; j < ecc::range_size; j += 2) {
            const auto w = static_cast<std::uint16_t>(buffer[start + j] | (buffer[start + j + 1] << 8));
            const unsigned s = code_table[w] & 0x0F;
            const unsigned p = code_table[w] >> 4;
            if (s == 0 && p == 0) continue;
            require(next < records.size(), "a record for every word that is not intact");
            const ecc::EccRecord& r = records[next++];
            require(r.offset_in_channel == j && r.offset_in_buffer == start + j,
                    "records in channel, offset order");
            require(r.raw_word == w, "the raw word is the word in the buffer");
            require(r.single_error == p, "single_error is the word's parity");
            if (s != 0) require(r.bit == kCorrection[s - 1], "the bit of the correction table");
            require(r.bit < 16, "a bit of the word");
            const auto expected = p ? static_cast<std::uint16_t>(w ^ (1u << r.bit)) : w;
            require(r.corrected_word == expected, "the corrected word flips the named bit of a single error");
        }
    }
    require(next == records.size(), "no record for an intact word");
}

VELKACQ_FUZZ_PLAIN void tile(std::span<const std::uint8_t> fill, std::vector<std::uint8_t>& buffer) {
    if (fill.empty()) return;
    for (std::size_t i = 0; i < buffer.size(); i += fill.size())
        std::memcpy(buffer.data() + i, fill.data(), std::min(fill.size(), buffer.size() - i));
}

VELKACQ_FUZZ_PLAIN void check_corrected(const std::vector<ecc::EccRecord>& records) {
    for (const auto& r : records)
        require(r.single_error == 0, "no correctable word is left after a correction");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    code_table.resize(65536);
    for (unsigned w = 0; w < 65536; ++w)
        code_table[w] = static_cast<std::uint8_t>(syndrome(static_cast<std::uint16_t>(w)) |
                                                  ((__builtin_popcount(w) & 1) << 4));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkacq::fuzz::Input in(data, size);
    // At most the format's 6 blocks (787 KB), whatever the input's length:
    // the slowest buffer, every word a double error, costs two scans of
    // 393,000 records each, about 0.2 s under the sanitizers.
    const std::size_t blocks = in.byte() % (ecc::max_blocks + 1);
    const std::size_t cut = static_cast<std::size_t>(in.little_endian(2));
    const auto fill = in.rest();

    std::size_t length = ecc::event_footer_size + blocks * ecc::block_size;
    // Up to 7 bytes (the footer and the last block's tail) may be missing.
    if (blocks > 0) length -= cut % 8;
    std::vector<std::uint8_t> buffer(length);
    tile(fill, buffer);

    const auto records = ecc::ecc_scan(buffer);
    require(records.has_value(), "a buffer within the limits is scanned");
    check_records(buffer, blocks, *records);

    // Into a new buffer, as the module's ecc_correct writes its result.
    std::vector<std::uint8_t> corrected(buffer.size());
    require(ecc::ecc_correct_into(buffer, corrected).has_value(), "a buffer within the limits is corrected");
    const auto again = ecc::ecc_scan(corrected);
    require(again.has_value(), "the corrected buffer is scanned");
    check_corrected(*again);

    // Lengths just outside the limits are refused before any scan.
    if (cut & 0x8000) {
        const std::size_t bad = blocks == 0                                   ? (cut & 1)
                                : blocks == ecc::max_blocks && (cut & 0x4000) ? ecc::max_buffer_size + 1
                                                                              : length - 8;
        const std::vector<std::uint8_t> other(bad);
        require(!ecc::ecc_scan(other).has_value(), "a buffer outside the limits is refused");
    }
    return 0;
}
