// The borrow flag of an instance: shared borrows counted, or one exclusive.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python_api/binding/error.hpp"

namespace velkacq::binding {

class BorrowFlag {
public:
    BorrowFlag() = default;
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

private:
    friend class SharedBorrow;
    friend class ExclusiveBorrow;
    static constexpr std::uintptr_t kExclusive = ~std::uintptr_t{0};
    std::atomic<std::uintptr_t> word_{0};
};

inline constexpr const char* kSharedBorrowRefused =
    "cannot use the object: another call is using it exclusively";
inline constexpr const char* kExclusiveBorrowRefused =
    "cannot use the object exclusively: another call is using it";

// Released when it goes out of scope.
class SharedBorrow {
public:
    // Refused with RuntimeError while an exclusive borrow is in progress.
    static Result<SharedBorrow> take(BorrowFlag& flag);
    // For a borrow the caller knows it gets; a refusal is a fault.
    static SharedBorrow take_sure(BorrowFlag& flag);

    SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow();

private:
    explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
    static bool try_take(BorrowFlag& flag);
    BorrowFlag* flag_;
};

class ExclusiveBorrow {
public:
    // Refused with RuntimeError while any borrow is in progress.
    static Result<ExclusiveBorrow> take(BorrowFlag& flag);

    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow();

private:
    explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
};

}  // namespace velkacq::binding
