// Helpers shared by the gzip, pickle and pedestal tests.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/pickle_reader.hpp"

namespace velkacq::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One gzip member made by zlib.
inline Bytes gzip(std::span<const std::uint8_t> data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

inline Bytes gzip(std::string_view text) { return gzip(span_of(text)); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hands out its bytes at most `step` at a time.
class MemorySource final : public pickle::ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes, std::size_t step = SIZE_MAX)
        : bytes_(bytes), step_(step) {}

    std::optional<std::size_t> pull(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), bytes_.size() - pos_, step_});
        std::copy_n(bytes_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t step_;
};

// How far this process's resident memory rises above where it stood when
// made: its own peak starts again there, so what earlier tests of the same
// process took does not count.
class PeakGrowth {
public:
    PeakGrowth() {
#ifdef __GLIBC__
        malloc_trim(0);  // what earlier tests freed would otherwise hide a rise
#endif
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // resets the peak to the present size
        clear.close();
        reset_ = static_cast<bool>(clear);
        start_ = status_bytes("VmRSS:");
    }

    // Nullopt where the kernel cannot reset the peak.
    std::optional<std::uint64_t> bytes() const {
        if (!reset_) return std::nullopt;
        const std::uint64_t peak = status_bytes("VmHWM:");
        return peak > start_ ? peak - start_ : 0;
    }

private:
    static std::uint64_t status_bytes(std::string_view key) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
        return 0;
    }

    bool reset_ = false;
    std::uint64_t start_ = 0;
};

inline void expect_growth_below(const PeakGrowth& growth, std::uint64_t limit) {
    const auto bytes = growth.bytes();
    if (!bytes) {
        std::cout << "peak memory not checked: /proc/self/clear_refs cannot reset it here\n";
        return;
    }
    EXPECT_LT(*bytes, limit);
}

}  // namespace velkacq::testing_support
