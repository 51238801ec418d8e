// Checked arithmetic on sizes and counts: the one way the tree computes a
// size that may leave the 64-bit range.
#pragma once

#include <cstdint>
#include <optional>

namespace velkacq {

// Unsigned 64-bit arithmetic that remembers when an exact result did not fit.
class CheckedU64 {
public:
    constexpr CheckedU64(std::uint64_t value) : value_(value) {}  // implicit, so formulas read as written

    friend constexpr CheckedU64 operator+(CheckedU64 a, CheckedU64 b) {
        CheckedU64 r(0);
        r.overflow_ = a.overflow_ || b.overflow_ || __builtin_add_overflow(a.value_, b.value_, &r.value_);
        return r;
    }
    friend constexpr CheckedU64 operator*(CheckedU64 a, CheckedU64 b) {
        CheckedU64 r(0);
        r.overflow_ = a.overflow_ || b.overflow_ || __builtin_mul_overflow(a.value_, b.value_, &r.value_);
        return r;
    }

    constexpr std::optional<std::uint64_t> get() const {
        if (overflow_) return std::nullopt;
        return value_;
    }

private:
    std::uint64_t value_;
    bool overflow_ = false;
};

// Sums and products that stop at the largest value, for counts where "more
// than can be told" is enough.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace velkacq
