// Merges the window labels of an event's channels into one window order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velkacq {

// The order along which an event's rows are laid out: every label of every
// list occurs in it, and no two neighbours are equal. Labels of a channel may
// wrap from the highest window back to 0; a wrapped list's head is taken first
// unless the first still-rising list also holds it.
std::vector<std::uint16_t> merge_window_order(std::span<const std::vector<std::uint16_t>> lists);

// merge_window_order for many events in turn: the merge's per-label tables,
// about half a megabyte, are made on the first merge and kept for the next,
// on the heap (running out is a std::bad_alloc) and by the caller, so that
// no thread or process holds them beyond the caller's work.
class WindowMerger {
public:
    WindowMerger();
    ~WindowMerger();
    WindowMerger(const WindowMerger&) = delete;
    WindowMerger& operator=(const WindowMerger&) = delete;

    std::vector<std::uint16_t> merge(std::span<const std::vector<std::uint16_t>> lists);

    struct LabelState;

private:
    std::unique_ptr<LabelState> state_;
};

}  // namespace velkacq
