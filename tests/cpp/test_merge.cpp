#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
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

// The merge as first written: every pass gathers the wrapped heads and looks
// each one up in the whole first rising list. Slow on long lists, but plainly
// the steps of the merge, so the fast merge must agree with it everywhere.
Labels reference_merge(const std::vector<Labels>& input) {
    using List = std::span<const std::uint16_t>;
    std::vector<List> work(input.begin(), input.end());
    std::erase_if(work, [](List l) { return l.empty(); });
    Labels order;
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

// Runs of consecutive windows modulo `windows` from a random first window, as
// the fintra96 and wenlo16 blocks carry them; a channel may get several.
Labels modular_runs(std::mt19937& random, std::size_t windows, std::size_t blocks) {
    Labels list;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t s = random() % windows;
        for (std::size_t i = 0; i < windows; ++i) list.push_back(static_cast<std::uint16_t>((s + i) % windows));
    }
    return list;
}

// A readout of `count` windows starting anywhere and wrapping at `windows`,
// possibly with a window read twice or skipped, as the packet parsers see it.
Labels readout(std::mt19937& random, std::size_t windows, std::size_t count) {
    Labels list;
    std::size_t w = random() % windows;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(static_cast<std::uint16_t>(w));
        const auto r = random() % 16;
        w = (w + (r == 0 ? 0 : r == 1 ? 2 : 1)) % windows;
    }
    return list;
}

Labels random_labels(std::mt19937& random, std::size_t count, std::uint32_t distinct, std::uint16_t offset) {
    Labels list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(static_cast<std::uint16_t>(offset + random() % distinct));
    return list;
}

std::vector<Labels> random_case(std::mt19937& random, int shape) {
    const std::size_t channels = 1 + random() % (shape % 3 == 0 ? 3 : 12);
    std::vector<Labels> lists(channels);
    for (auto& list : lists) {
        if (random() % 6 == 0) continue;  // a channel without labels
        switch (shape % 7) {
            case 0:  // fintra96, wenlo16
                list = modular_runs(random, 1 + random() % 12, 1 + random() % 3);
                break;
            case 1:  // osmet, tavelv3, korrimv3, tavelv3s: 8-bit window fields
                list = readout(random, 1 + random() % 256, random() % 40);
                break;
            case 2:  // hurnav1: 6-bit absolute windows
                list = readout(random, 64, random() % 80);
                break;
            case 3:  // few distinct values, repeats everywhere
                list = random_labels(random, random() % 30, 1 + random() % 3, 0);
                break;
            case 4:  // draxinv1: whole 16-bit words, near the top of the range
                list = random_labels(random, random() % 20, 8, static_cast<std::uint16_t>(65530));
                break;
            case 5:  // wrapped and rising lists sharing their labels
                list = readout(random, 1 + random() % 6, random() % 25);
                break;
            default:  // anything
                list = random_labels(random, random() % 25, 1 + random() % 65536, 0);
                break;
        }
    }
    return lists;
}

}  // namespace

TEST(MergeWindowOrder, AgreesWithReferenceOnRandomLists) {
    std::mt19937 random(2024);
    for (int round = 0; round < 30000; ++round) {
        const auto lists = random_case(random, round);
        ASSERT_EQ(merge_window_order(lists), reference_merge(lists)) << show(lists);
    }
}

TEST(MergeWindowOrder, AgreesWithReferenceOnAdversarialLists) {
    std::mt19937 random(77);
    std::vector<std::vector<Labels>> cases;
    // one channel 0 then rising, another a repeated label then 0: each pass
    // meets a wrapped head that the long rising list holds
    {
        Labels rising{0}, repeated;
        for (std::uint16_t l = 1; l < 2000; ++l) rising.push_back(l);
        repeated.assign(3000, 1000);
        repeated.push_back(0);
        cases.push_back({rising, repeated});
        cases.push_back({repeated, rising});
    }
    // a list whose kind flips between rising and wrapped as its front moves
    {
        Labels flipping, steady;
        for (int i = 0; i < 500; ++i) {
            flipping.push_back(3);
            flipping.push_back(7);
        }
        flipping.push_back(5);
        for (std::uint16_t l = 0; l < 10; ++l) steady.push_back(l);
        cases.push_back({flipping, steady, flipping});
        cases.push_back({steady, flipping});
    }
    // many channels of one or two labels each, and many wrapped heads
    {
        std::vector<Labels> many;
        for (std::uint16_t c = 0; c < 3000; ++c)
            many.push_back({static_cast<std::uint16_t>((c * 37) % 512), static_cast<std::uint16_t>(c % 5)});
        cases.push_back(many);
        std::vector<Labels> wraps;
        for (std::uint16_t c = 0; c < 300; ++c) wraps.push_back(modular_runs(random, 64, 2));
        cases.push_back(wraps);
    }
    // many wrapped heads that one long rising list holds, leaving it one by one
    {
        Labels rising;
        for (std::uint16_t l = 0; l < 600; ++l) rising.push_back(l);
        std::vector<Labels> lists{rising};
        for (std::uint16_t k = 1; k <= 300; ++k) lists.push_back({static_cast<std::uint16_t>(2 * k), 0});
        cases.push_back(lists);
        std::swap(lists.front(), lists.back());
        cases.push_back(lists);
        // the same with the rising list also repeating labels, and a second one
        Labels repeating;
        for (std::uint16_t l = 0; l < 300; ++l) repeating.insert(repeating.end(), 3, l);
        lists.push_back(repeating);
        lists.insert(lists.begin(), repeating);
        cases.push_back(lists);
    }
    // long lists of few values, and every 16-bit value
    {
        cases.push_back({random_labels(random, 20000, 2, 0), random_labels(random, 20000, 3, 0)});
        Labels all, down;
        for (std::uint32_t l = 0; l < 65536; ++l) all.push_back(static_cast<std::uint16_t>(l));
        for (std::uint32_t l = 65536; l-- > 0;) down.push_back(static_cast<std::uint16_t>(l));
        cases.push_back({all});
        cases.push_back({down, all});
        cases.push_back({all, down, {65535, 0}});
    }
    // longer random cases of every shape
    for (int round = 0; round < 400; ++round) {
        auto lists = random_case(random, round);
        for (auto& list : lists) {
            const Labels copy = list;
            for (int k = 0; k < 20; ++k) list.insert(list.end(), copy.begin(), copy.end());
        }
        cases.push_back(lists);
    }
    for (const auto& lists : cases) ASSERT_EQ(merge_window_order(lists), reference_merge(lists)) << show(lists);
}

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
        const bool all_empty =
            std::all_of(lists.begin(), lists.end(), [](const Labels& l) { return l.empty(); });
        EXPECT_EQ(order.empty(), all_empty) << show(lists);
    }
}
