/*
 * Implements the flag word. Zero means free, kExclusive means one exclusive borrow, and any other
 * value counts the shared borrows. A moved-from borrow has a null flag, so its destructor releases
 * nothing.
 */
#include "python_api/binding/borrow.hpp"

namespace velkacq::binding {

bool SharedBorrow::try_take(BorrowFlag& flag) {
    // The relaxed load is only a first guess. When compare_exchange_weak fails, even spuriously,
    // it reloads `seen` and the loop checks it again.
    std::uintptr_t seen = flag.word_.load(std::memory_order_relaxed);
    for (;;) {
        if (seen == BorrowFlag::kExclusive) return false;
        // One below the exclusive mark would need more threads than exist.
        if (seen == BorrowFlag::kExclusive - 1) throw Fault("shared borrow count overflow");
        if (flag.word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
            return true;
    }
}

Result<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
    if (!try_take(flag)) return fail(exc::runtime_error, kSharedBorrowRefused);
    return SharedBorrow(&flag);
}

SharedBorrow SharedBorrow::take_sure(BorrowFlag& flag) {
    if (!try_take(flag)) throw Fault(kSharedBorrowRefused);
    return SharedBorrow(&flag);
}

SharedBorrow::~SharedBorrow() {
    if (flag_ != nullptr) flag_->word_.fetch_sub(1, std::memory_order_release);
}

Result<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
    // The exchange succeeds only from zero, so any shared count or an exclusive borrow already
    // held refuses it.
    std::uintptr_t expected = 0;
    if (!flag.word_.compare_exchange_strong(expected, BorrowFlag::kExclusive, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return fail(exc::runtime_error, kExclusiveBorrowRefused);
    return ExclusiveBorrow(&flag);
}

ExclusiveBorrow::~ExclusiveBorrow() {
    // This stores zero rather than decrementing, because an exclusive borrow is the only holder.
    if (flag_ != nullptr) flag_->word_.store(0, std::memory_order_release);
}

}  // namespace velkacq::binding
