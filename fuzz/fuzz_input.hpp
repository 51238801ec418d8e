// Reading a fuzzer input from its front: bytes, variable-width numbers, and
// the readout parameters of a parser. make_corpus.py writes the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>

#include "acquisition/metadata.hpp"

// For the harness's own loops over large data: they need no coverage
// feedback, and instrumenting them would cost more than the code under test.
#define VELKACQ_FUZZ_PLAIN __attribute__((noinline, no_sanitize("coverage")))

namespace velkacq::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    // Past the end every byte reads as 0, so any input is a whole header.
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        const std::uint8_t b = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return b;
    }

    std::uint64_t little_endian(int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i) v |= std::uint64_t{byte()} << (8 * i);
        return v;
    }

    // The top two bits of the first byte choose the width: 6 bits in that
    // byte, 14 bits (with the next byte), 32 or 64 bits little-endian after
    // it. Small values stay one byte; every 64-bit value is reachable.
    std::uint64_t number() {
        const std::uint8_t b = byte();
        switch (b >> 6) {
            case 0: return b & 0x3F;
            case 1: return (std::uint64_t{b & 0x3Fu} << 8) | byte();
            case 2: return little_endian(4);
            default: return little_endian(8);
        }
    }

    std::span<const std::uint8_t> take(std::size_t count) {
        if (count > bytes_.size()) count = bytes_.size();
        auto head = bytes_.first(count);
        bytes_ = bytes_.subspan(count);
        return head;
    }

    std::span<const std::uint8_t> rest() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    std::span<const std::uint8_t> bytes_;
};

// channels, windows and samples as three numbers, then a 16-bit presence
// mask over `keys` and one value for each key present, in `keys` order: a
// number, or for a key written with a leading '$' a text (a length byte,
// then that many bytes).
inline Params read_params(Input& in, std::span<const std::string_view> keys) {
    Params params;
    params.channels = in.number();
    params.windows = in.number();
    params.samples = in.number();
    const auto present = static_cast<std::uint16_t>(in.little_endian(2));
    for (std::size_t k = 0; k < keys.size() && k < 16; ++k) {
        if (((present >> k) & 1) == 0) continue;
        const std::string_view key = keys[k];
        if (key.starts_with('$')) {
            const auto text = in.take(in.byte());
            params.extra.push_back(
                {std::string(key.substr(1)), YamlValue::of_string(std::string(text.begin(), text.end()))});
        } else {
            params.extra.push_back({std::string(key), YamlValue::of_uint(in.number())});
        }
    }
    return params;
}

// An invariant of the code under test does not hold: stop with a report.
[[noreturn]] inline void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) invariant_failed(what);
}

}  // namespace velkacq::fuzz
