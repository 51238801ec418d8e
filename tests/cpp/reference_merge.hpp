// The window-order merge written plainly, pass by pass: every pass gathers
// the wrapped heads and looks each one up in the whole first rising list.
// Quadratic, so only for inputs of a few thousand labels, but plainly the
// steps of the merge; the C++ tests and the export fuzz target compare the
// library's merge against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkacq::testing {

inline std::vector<std::uint16_t> reference_merge(std::span<const std::vector<std::uint16_t>> input) {
    using List = std::span<const std::uint16_t>;
    std::vector<List> work(input.begin(), input.end());
    std::erase_if(work, [](List l) { return l.empty(); });
    std::vector<std::uint16_t> order;
    while (!work.empty()) {
        std::vector<std::uint16_t> wrapped;
        for (const auto& l : work)
            if (l.back() < l.front()) wrapped.push_back(l.front());
        std::optional<std::uint16_t> h;
        if (!wrapped.empty()) {
            const auto rising =
                std::find_if(work.begin(), work.end(), [](List l) { return l.front() < l.back(); });
            if (rising != work.end())
                for (auto head : wrapped)
                    if (std::find(rising->begin(), rising->end(), head) == rising->end() && (!h || head < *h))
                        h = head;
        }
        if (!h)
            for (const auto& l : work)
                if (!h || l.front() < *h) h = l.front();
        if (order.empty() || order.back() != *h) order.push_back(*h);
        for (auto& l : work)
            if (l.front() == *h) l = l.subspan(1);
        std::erase_if(work, [](List l) { return l.empty(); });
    }
    return order;
}

}  // namespace velkacq::testing
