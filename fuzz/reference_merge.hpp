// The window-order merge written plainly, pass by pass, to compare the
// library's merge against on inputs small enough for its quadratic cost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkacq::fuzz {

// Each pass drops emptied lists, picks a window h, appends it unless it equals the last output,
// and removes it from the front of every list starting with it, so every pass shortens at least
// one list. Example: {3,5} and {7,2} give 7, 2, 3, 5.
inline std::vector<std::uint16_t> reference_merge(std::span<const std::vector<std::uint16_t>> input) {
    std::vector<std::vector<std::uint16_t>> lists;
    for (const auto& l : input)
        if (!l.empty()) lists.push_back(l);
    std::vector<std::uint16_t> out;
    for (;;) {
        std::erase_if(lists, [](const auto& l) { return l.empty(); });
        if (lists.empty()) return out;
        const std::vector<std::uint16_t>* first_rising = nullptr;
        for (const auto& l : lists)
            if (l.front() < l.back()) {
                first_rising = &l;
                break;
            }
        // If some list rises, h is the smallest front of a falling list absent from the first
        // rising list; otherwise h is the smallest front of all.
        std::optional<std::uint16_t> h;
        if (first_rising != nullptr) {
            for (const auto& l : lists) {
                if (!(l.back() < l.front())) continue;
                const std::uint16_t w = l.front();
                bool held = false;
                for (auto x : *first_rising) held = held || x == w;
                if (!held && (!h || w < *h)) h = w;
            }
        }
        if (!h)
            for (const auto& l : lists)
                if (!h || l.front() < *h) h = l.front();
        if (out.empty() || out.back() != *h) out.push_back(*h);
        for (auto& l : lists)
            if (l.front() == *h) l.erase(l.begin());
    }
}

}  // namespace velkacq::fuzz
