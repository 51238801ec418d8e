#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "export/merge.hpp"

using namespace velkacq;

namespace {

using Labels = std::vector<std::uint16_t>;

std::string show(const std::vector<Labels>& lists) {
    std::string text;
    for (const auto& list : lists) {
        if (!text.empty()) text += " / ";
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + std::to_string(list[i]);
    }
    return text;
}

}  // namespace

TEST(MergeWindowOrder, KnownResults) {
    struct Case {
        std::vector<Labels> lists;
        Labels order;
    };
    const Case cases[] = {
        // wrapped head taken while the first rising list lacks it
        {{{510, 511, 0, 1}, {0, 1, 2}}, {510, 511, 0, 1, 2}},
        // the order of the lists decides which rising list is consulted
        {{{3, 0, 1}, {1, 2}, {0, 1, 2, 3}}, {3, 0, 1, 2, 3}},
        {{{3, 0, 1}, {0, 1, 2, 3}, {1, 2}}, {0, 1, 2, 3, 0, 1}},
        // no rising list: the wrapped head is not preferred
        {{{510, 0}, {5}}, {5, 510, 0}},
        {{{2, 3, 0, 1}, {3, 0, 1, 2}}, {2, 3, 0, 1, 2}},
        {{{0, 1, 2, 3}, {0, 1, 2, 3}}, {0, 1, 2, 3}},
        {{{1, 0}, {0, 1}}, {0, 1, 0}},
        {{{5, 5}}, {5}},
        {{}, {}},
        {{{}, {}}, {}},
        // one list: unchanged but for runs of equal labels
        {{{1, 2, 2, 3}}, {1, 2, 3}},
        {{{7, 3, 9}}, {7, 3, 9}},
        // identical lists act as one; empty lists change nothing
        {{{510, 511, 0, 1}, {510, 511, 0, 1}, {510, 511, 0, 1}}, {510, 511, 0, 1}},
        {{{}, {510, 511, 0, 1}, {}, {0, 1, 2}, {}}, {510, 511, 0, 1, 2}},
        // unsigned comparison at the top of the range: 65535, 65535, 0, 1 wraps
        // while 0, 65535 rises and holds the wrapped head
        {{{0, 65535}, {65535, 0, 1}}, {0, 65535, 0, 1}},
        {{{65535, 0}, {1, 2}}, {65535, 0, 1, 2}},
        // a later rising list holding the wrapped head does not stop it
        {{{9, 0}, {1, 2}, {8, 9}}, {9, 0, 1, 2, 8, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_window_order(c.lists), c.order) << show(c.lists);
}

TEST(MergeWindowOrder, EveryLabelKeptAndNoEqualNeighbours) {
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t windows = 1 + random() % 8;
        std::vector<Labels> lists(random() % 5);
        for (auto& list : lists) {
            // a run of consecutive windows that may wrap, as boards read them out
            const std::size_t first = random() % windows;
            const std::size_t count = random() % (windows + 2);
            for (std::size_t i = 0; i < count; ++i)
                list.push_back(static_cast<std::uint16_t>((first + i) % windows));
        }
        const Labels order = merge_window_order(lists);
        for (const auto& list : lists)
            for (auto label : list)
                EXPECT_NE(std::find(order.begin(), order.end(), label), order.end()) << show(lists);
        for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << show(lists);
        const bool all_empty = std::all_of(lists.begin(), lists.end(), [](const Labels& l) { return l.empty(); });
        EXPECT_EQ(order.empty(), all_empty) << show(lists);
    }
}
