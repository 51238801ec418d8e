// A cell filled once per process, by the first caller whose making succeeds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/unlocked.hpp"

namespace velkacq::binding {

// T is a small copyable value (a pointer to a process-wide object). Callers
// hold the interpreter lock. A caller that finds another thread filling the
// cell waits with the lock released, so that the filling thread, which makes
// the value with the lock held, can finish. A failed making empties the cell
// again and the next caller tries anew.
template <class T>
class OnceCell {
public:
    // `make` returns Result<T>; it may also throw, which empties the cell.
    template <class Make>
    Result<T> get_or_make(Make&& make) {
        if (state_.load(std::memory_order_acquire) == kFilled) return value_;

        enum class Outcome { Filled, Fill, Reentered };
        const auto self = std::this_thread::get_id();
        // Released before the mutex is taken and taken back after it is
        // released: never wait for the interpreter lock holding the mutex.
        const Outcome outcome = with_lock_released([&] {
            std::unique_lock lock(mutex_);
            for (;;) {
                const int state = state_.load(std::memory_order_relaxed);
                if (state == kFilled) return Outcome::Filled;
                if (state == kEmpty) {
                    state_.store(kFilling, std::memory_order_relaxed);
                    filler_ = self;
                    return Outcome::Fill;
                }
                if (filler_ == self) return Outcome::Reentered;
                changed_.wait(lock);
            }
        });

        switch (outcome) {
            case Outcome::Filled: return value_;
            // The making itself asked for the cell (an import hook, say):
            // waiting would never end, so this inner call makes its own.
            case Outcome::Reentered: return std::forward<Make>(make)();
            case Outcome::Fill: break;
        }

        struct EmptyOnThrow {
            OnceCell* cell;
            ~EmptyOnThrow() {
                if (cell != nullptr) cell->finish(false);
            }
        } empty_on_throw{this};
        Result<T> made = std::forward<Make>(make)();
        empty_on_throw.cell = nullptr;
        if (made) value_ = *made;
        finish(made.has_value());
        return made;
    }

private:
    static constexpr int kEmpty = 0;
    static constexpr int kFilling = 1;
    static constexpr int kFilled = 2;

    void finish(bool filled) {
        {
            std::lock_guard lock(mutex_);
            filler_ = std::thread::id();
            state_.store(filled ? kFilled : kEmpty, std::memory_order_release);
        }
        changed_.notify_all();
    }

    std::atomic<int> state_{kEmpty};
    T value_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id filler_;
};

}  // namespace velkacq::binding
