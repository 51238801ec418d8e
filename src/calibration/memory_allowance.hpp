// The memory that one load of a file may hold, counted as the heap hands it
// out; each load has an allowance of its own.
#pragma once

#include <cstdint>

namespace velkacq {

// The heap block behind an allocation of n bytes: glibc adds an 8-byte
// header and rounds up to 16 bytes, 32 at least.
constexpr std::uint64_t heap_block(std::uint64_t n) {
    if (n == 0) return 0;
    if (n > UINT64_MAX - 32) return UINT64_MAX;
    const std::uint64_t block = (n + 8 + 15) & ~std::uint64_t{15};
    return block < 32 ? 32 : block;
}

class MemoryAllowance {
public:
    explicit MemoryAllowance(std::uint64_t limit) : limit_(limit) {}

    // Takes n bytes, or nothing and false when they would pass the limit.
    bool take(std::uint64_t n) {
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }

    std::uint64_t used() const { return used_; }
    std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

}  // namespace velkacq
