// Checking and correcting every sample word of a raw fintra96 event: the
// fixed channel geometry, the buffer limits and the scan over the pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velkacq::ecc {

inline constexpr std::size_t block_size = 131140;  // one chip packet
inline constexpr std::size_t channels_per_block = 16;
inline constexpr std::size_t channel_stride = 8196;  // one channel block in a packet
inline constexpr std::size_t range_offset = 3;       // chip header byte, window header word
inline constexpr std::size_t range_size = 8192;      // 4096 sample words
inline constexpr std::size_t max_blocks = 6;
inline constexpr std::size_t channel_count = channels_per_block * max_blocks;
inline constexpr std::size_t event_footer_size = 2;
inline constexpr std::size_t min_buffer_size = event_footer_size;
inline constexpr std::size_t max_buffer_size = event_footer_size + max_blocks * block_size;

struct ChannelRange {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    bool operator==(const ChannelRange&) const = default;
};

using ChannelRanges = std::array<ChannelRange, channel_count>;

ChannelRanges build_channel_ranges();

// Built on first use, read-only afterwards.
const ChannelRanges& channel_ranges();

struct EccRecord {
    std::uint64_t offset_in_channel = 0;
    std::uint64_t offset_in_buffer = 0;
    std::uint16_t raw_word = 0;
    std::uint16_t corrected_word = 0;
    std::uint8_t bit = 0;
    std::uint8_t single_error = 0;
    bool operator==(const EccRecord&) const = default;
};

enum class BufferLimit : std::uint8_t {
    TooShort,             // fewer than 2 bytes
    TooManyBlocks,        // more than 6 blocks
    EndsInsideLastRange,  // the last block's last channel range is cut
};

struct BufferLimitError {
    BufferLimit limit;
    std::size_t length;
    std::string message() const;
    bool operator==(const BufferLimitError&) const = default;
};

// Blocks whose channels a buffer of `length` bytes has: ceil((length - 2) / 131140).
std::size_t block_count(std::size_t length);

// block_count when the buffer is within the limits of the scan.
std::expected<std::size_t, BufferLimitError> scanned_block_count(std::size_t length);

// Records of channel c, in increasing offset. The range must lie in the buffer.
std::vector<EccRecord> ecc_scan_channel(std::span<const std::uint8_t> buffer, std::size_t c);

// Records of every scanned channel, channel after channel, each in increasing
// offset; one pool task per channel.
std::expected<std::vector<EccRecord>, BufferLimitError> ecc_scan(std::span<const std::uint8_t> buffer);

// Writes `in` to `out` (the same size, not overlapping) with every
// correctable word corrected.
std::expected<void, BufferLimitError> ecc_correct_into(std::span<const std::uint8_t> in,
                                                       std::span<std::uint8_t> out);

}  // namespace velkacq::ecc
