// The channel block shared by the fintra96 and wenlo16 formats: a header word
// with the channel field and the first window, then inverted sample words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace velkacq::channel_block {

inline std::uint16_t word_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Yields make(0), make(1), ...: a vector that inserts a range of these
// writes each element once, where resize and overwrite would zero it first.
template <class T, class Make>
class Generated {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    Generated(const Make& make, std::size_t i) : make_(&make), i_(i) {}
    T operator*() const { return (*make_)(i_); }
    Generated& operator++() {
        ++i_;
        return *this;
    }
    Generated operator++(int) {
        Generated before = *this;
        ++i_;
        return before;
    }
    bool operator==(const Generated& other) const { return i_ == other.i_; }

private:
    const Make* make_;
    std::size_t i_;
};

template <class T, class Make>
void append_generated(std::vector<T>& out, std::size_t count, const Make& make) {
    out.insert(out.end(), Generated<T, Make>(make, 0), Generated<T, Make>(make, count));
}

// Appends (NOT w) & mask for `count` little-endian words starting at `p`.
inline void append_inverted_samples(std::vector<float>& out, const std::uint8_t* p, std::size_t count,
                                    std::uint16_t mask) {
    append_generated<float>(out, count, [p, mask](std::size_t i) {
        std::uint16_t w;
        if constexpr (std::endian::native == std::endian::little)
            std::memcpy(&w, p + 2 * i, 2);
        else
            w = word_le(p + 2 * i);
        return static_cast<float>(static_cast<std::uint16_t>(~w & mask));
    });
}

// Labels x mod W for x = s .. s + W - 1 (W = windows mod 65536); none when
// W is 0 or the run would pass 65535.
inline void append_window_labels(std::vector<std::uint16_t>& out, std::uint16_t s, std::uint64_t windows) {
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

inline bool labels_exceed_words(std::uint64_t blocks, std::uint64_t windows, std::uint64_t words) {
    const auto w = static_cast<std::uint16_t>(windows);
    const std::uint64_t room = words > kFreeLabels ? words : kFreeLabels;
    return w != 0 && blocks > room / w;
}

}  // namespace velkacq::channel_block
