// Byte sources that hand out their bytes in pieces of a fuzzed size, so that
// every refill boundary of a reader gets exercised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "calibration/pickle_reader.hpp"

namespace velkacq::fuzz {

// 0 gives no limit; otherwise 1 to 2^14 bytes per pull.
inline std::size_t piece_limit(std::uint8_t selector) {
    if ((selector & 0x0F) == 0) return 0;
    return std::size_t{1} << ((selector & 0x0F) - 1);
}

class PieceSource final : public pickle::ByteSource {
public:
    PieceSource(std::span<const std::uint8_t> bytes, std::size_t limit, bool fail_at_end)
        : bytes_(bytes), limit_(limit), fail_at_end_(fail_at_end) {}

    std::optional<std::size_t> pull(std::span<std::uint8_t> out) override {
        if (bytes_.empty()) {
            if (fail_at_end_) return std::nullopt;
            return 0;
        }
        std::size_t n = std::min(out.size(), bytes_.size());
        if (limit_ != 0) n = std::min(n, limit_);
        std::copy_n(bytes_.begin(), n, out.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t limit_;
    bool fail_at_end_;
};

}  // namespace velkacq::fuzz
