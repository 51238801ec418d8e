#include "export/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace velkacq {

namespace {

// What remains of one channel's labels; consumed from its front.
using LabelList = std::span<const std::uint16_t>;

bool is_wrapped(LabelList list) { return list.back() < list.front(); }
bool is_rising(LabelList list) { return list.front() < list.back(); }

void clone_nonempty_lists(std::vector<LabelList>& lists) {
    std::erase_if(lists, [](LabelList list) { return list.empty(); });
}

void collect_wrapped_heads(std::span<const LabelList> lists, std::vector<std::uint16_t>& heads) {
    heads.clear();
    for (const auto& list : lists)
        if (!list.empty() && is_wrapped(list)) heads.push_back(list.front());
}

// Only the first rising list is ever consulted, so the others are not gathered.
std::optional<std::size_t> first_rising_list(std::span<const LabelList> lists) {
    for (std::size_t i = 0; i < lists.size(); ++i)
        if (!lists[i].empty() && is_rising(lists[i])) return i;
    return std::nullopt;
}

void drop_merged_head(std::span<LabelList> lists, std::uint16_t h) {
    for (auto& list : lists)
        if (!list.empty() && list.front() == h) list = list.subspan(1);
}

// Membership of 16-bit labels, marked and unmarked per pass so that testing
// many wrapped heads against a long rising list stays linear.
class LabelSet {
public:
    void mark(LabelList labels) {
        if (bits_.empty()) bits_.assign(65536 / 64, 0);
        for (auto l : labels) bits_[l >> 6] |= std::uint64_t{1} << (l & 63);
    }
    void unmark(LabelList labels) {
        for (auto l : labels) bits_[l >> 6] &= ~(std::uint64_t{1} << (l & 63));
    }
    bool contains(std::uint16_t l) const { return (bits_[l >> 6] >> (l & 63)) & 1; }

private:
    std::vector<std::uint64_t> bits_;
};

}  // namespace

std::vector<std::uint16_t> merge_window_order(std::span<const std::vector<std::uint16_t>> lists) {
    std::vector<LabelList> work;
    work.reserve(lists.size());
    for (const auto& list : lists) work.emplace_back(list);
    clone_nonempty_lists(work);

    std::vector<std::uint16_t> order;
    std::vector<std::uint16_t> wrapped;
    LabelSet in_rising;
    while (!work.empty()) {
        collect_wrapped_heads(work, wrapped);
        std::optional<std::uint16_t> h;
        if (!wrapped.empty()) {
            if (const auto rising = first_rising_list(work)) {
                const LabelList first_rising = work[*rising];
                in_rising.mark(first_rising);
                for (auto head : wrapped)
                    if (!in_rising.contains(head) && (!h || head < *h)) h = head;
                in_rising.unmark(first_rising);
            }
        }
        if (!h) {
            for (const auto& list : work)
                if (!h || list.front() < *h) h = list.front();
        }
        if (order.empty() || order.back() != *h) order.push_back(*h);
        drop_merged_head(work, *h);
        clone_nonempty_lists(work);
    }
    return order;
}

}  // namespace velkacq
