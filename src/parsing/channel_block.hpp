// The channel block shared by the fintra96 and wenlo16 formats: a header word
// with the channel field and the first window, then inverted sample words.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velkacq::channel_block {

inline std::uint16_t word_le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Appends (NOT w) & mask for `count` little-endian words starting at `p`.
inline void append_inverted_samples(std::vector<float>& out, const std::uint8_t* p,
                                    std::size_t count, std::uint16_t mask) {
    const std::size_t old = out.size();
    out.resize(old + count);
    float* dst = out.data() + old;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t w;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(&w, p + 2 * i, 2);
        else
            w = word_le(p + 2 * i);
        dst[i] = static_cast<float>(static_cast<std::uint16_t>(~w & mask));
    }
}

// Labels x mod W for x = s .. s + W - 1 (W = windows mod 65536); none when
// W is 0 or the run would pass 65535.
inline void append_window_labels(std::vector<std::uint16_t>& out, std::uint16_t s,
                                 std::uint64_t windows) {
    const auto w = static_cast<std::uint16_t>(windows);
    if (w == 0 || static_cast<std::uint32_t>(s) + w > 65535) return;
    const std::size_t old = out.size();
    out.resize(old + w);
    std::uint16_t* dst = out.data() + old;
    std::uint16_t x = static_cast<std::uint16_t>(s % w);
    for (std::uint16_t i = 0; i < w; ++i) {
        dst[i] = x;
        if (++x == w) x = 0;
    }
}

// Refuses events whose blocks would carry more labels than both the event's
// words and 2^20. With at least one sample per window the labels never
// outnumber the words; with zero samples a small event could otherwise ask
// for gigabytes of labels, while 2^20 labels (2 MiB) hold any real readout.
constexpr std::uint64_t kFreeLabels = std::uint64_t{1} << 20;

inline bool labels_exceed_words(std::uint64_t blocks, std::uint64_t windows,
                                std::uint64_t words) {
    const auto w = static_cast<std::uint16_t>(windows);
    const std::uint64_t room = words > kFreeLabels ? words : kFreeLabels;
    return w != 0 && blocks > room / w;
}

}  // namespace velkacq::channel_block
