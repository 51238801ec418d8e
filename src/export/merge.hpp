// Merges the window labels of an event's channels into one window order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velkacq {

// The order along which an event's rows are laid out: every label of every
// list occurs in it, and no two neighbours are equal. Labels of a channel may
// wrap from the highest window back to 0; a wrapped list's head is taken first
// unless the first still-rising list also holds it.
std::vector<std::uint16_t> merge_window_order(std::span<const std::vector<std::uint16_t>> lists);

}  // namespace velkacq
