#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "export/merge.hpp"
#include "reference_merge.hpp"
#include "slow_build.hpp"

using namespace velkacq;
using velkacq::testing::reference_merge;

namespace {

using Labels = std::vector<std::uint16_t>;

// The reference merge looks every wrapped head up in the whole first rising
// list, and under the sanitizers each of its steps costs some forty times
// as much: there the cases over the whole label range take one label in 16,
// still spread from 0 to 65535.
constexpr std::uint32_t kRangeStep = testing_support::kSanitized ? 16 : 1;

std::string show(const std::vector<Labels>& lists) {
    std::string text;
    for (const auto& list : lists) {
        if (!text.empty()) text += " / ";
        for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + std::to_string(list[i]);
    }
    return text;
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

// Lists that keep changing which list is the first rising one while many
// wrapped lists wait with distinct heads: each flipper's front moves between
// below and above its last label, so it turns from rising to wrapped and
// back with every label it loses; an optional holder rises through every
// waiting head; each waiting list is wrapped with its own head. Every switch
// of the first rising list used to look at every waiting head again.
struct FlipShape {
    std::size_t flippers;
    std::size_t pairs;    // flips of each flipper
    std::size_t waiting;  // wrapped lists with distinct heads
    std::size_t stride;   // distance between the waiting heads
    bool holder;
    bool holder_first;
    unsigned held_percent;  // share of the waiting heads at the end of each flipper
};

std::vector<Labels> flip_lists(std::mt19937& random, const FlipShape& shape) {
    const auto pivot = static_cast<std::uint16_t>(1000 + random() % 1000);
    constexpr std::uint32_t kBase = 3000;  // the waiting heads start here, above every flipper's front
    Labels heads;
    for (std::size_t k = 0; k < shape.waiting; ++k)
        heads.push_back(static_cast<std::uint16_t>(kBase + (k * shape.stride) % (65536 - kBase)));
    std::vector<Labels> lists;
    for (std::size_t f = 0; f < shape.flippers; ++f) {
        Labels l;
        for (std::size_t i = 0; i < shape.pairs; ++i) {
            l.push_back(static_cast<std::uint16_t>(1 + random() % (pivot - 1)));
            l.push_back(static_cast<std::uint16_t>(pivot + 1 + random() % (kBase - pivot - 1)));
        }
        for (const auto h : heads)
            if (random() % 100 < shape.held_percent) l.push_back(h);
        l.push_back(pivot);
        lists.push_back(std::move(l));
    }
    if (shape.holder) {
        Labels holder{0};
        holder.insert(holder.end(), heads.begin(), heads.end());
        holder.push_back(65535);
        lists.insert(shape.holder_first ? lists.begin() : lists.end(), std::move(holder));
    }
    for (const auto h : heads) {
        Labels waiting{h};
        if (random() % 4 == 0) waiting.push_back(static_cast<std::uint16_t>(h + 1));
        waiting.push_back(static_cast<std::uint16_t>(random() % pivot));
        lists.push_back(std::move(waiting));
    }
    return lists;
}

// One flipping list 1, 2000, 2, 2001, ... then the waiting heads and 1500,
// a holder 0, heads, 4000, and one list head, 0 per waiting head.
std::vector<Labels> alternating_lists(std::size_t pairs, std::size_t waiting) {
    std::vector<Labels> lists(waiting + 2);
    for (std::size_t i = 1; i <= pairs; ++i) {
        lists[0].push_back(static_cast<std::uint16_t>(i));
        lists[0].push_back(static_cast<std::uint16_t>(1999 + i));
    }
    lists[1].push_back(0);
    for (std::size_t k = 0; k < waiting; ++k) {
        const auto head = static_cast<std::uint16_t>(3000 + k);
        lists[0].push_back(head);
        lists[1].push_back(head);
        lists[2 + k] = {head, 0};
    }
    lists[0].push_back(1500);
    lists[1].push_back(4000);
    return lists;
}

}  // namespace

TEST(MergeWindowOrder, AgreesWithReferenceOnRandomLists) {
    // One merger for all, as a CSV document keeps one for its events: each
    // merge must leave its tables as clean as it found them.
    std::mt19937 random(2024);
    WindowMerger merger;
    for (int round = 0; round < 30000; ++round) {
        const auto lists = random_case(random, round);
        ASSERT_EQ(merger.merge(lists), reference_merge(lists)) << show(lists);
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
    // long lists of few values, and every 16-bit value (every 16th under the
    // sanitizers), up to 65535
    {
        cases.push_back({random_labels(random, 20000, 2, 0), random_labels(random, 20000, 3, 0)});
        Labels all, down;
        for (std::uint32_t l = 0; l < 65536; l += kRangeStep) all.push_back(static_cast<std::uint16_t>(l));
        if (all.back() != 65535) all.push_back(65535);
        down.assign(all.rbegin(), all.rend());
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
    WindowMerger merger;
    for (const auto& lists : cases) ASSERT_EQ(merger.merge(lists), reference_merge(lists)) << show(lists);
}

TEST(MergeWindowOrder, AgreesWithReferenceWhileTheFirstRisingListKeepsChanging) {
    std::vector<std::vector<Labels>> cases{alternating_lists(300, 40), alternating_lists(1600, 5)};
    const FlipShape shapes[] = {
        // flippers, pairs, waiting, stride, holder, holder first, held %
        {1, 200, 40, 1, true, false, 100},   // the heads side by side in a few words
        {1, 200, 40, 64, true, false, 100},  // one head a word
        {3, 60, 30, 64, true, true, 100},    // several lists taking turns
        {6, 20, 30, 97, false, false, 50},   // no holder; the flippers hold some heads
        {2, 100, 30, 1, false, false, 0},    // every head a candidate while a flipper rises
    };
    std::mt19937 random(4242);
    for (const auto& shape : shapes) cases.push_back(flip_lists(random, shape));
    for (int round = 0; round < 40; ++round) {
        const FlipShape shape{1 + random() % 4,
                              1 + random() % 80,
                              1 + random() % 40,
                              1 + random() % 200,
                              random() % 2 == 0,
                              random() % 2 == 0,
                              static_cast<unsigned>(random() % 101)};
        cases.push_back(flip_lists(random, shape));
    }
    WindowMerger merger;
    for (const auto& lists : cases) ASSERT_EQ(merger.merge(lists), reference_merge(lists)) << show(lists);
}

// Threads merging at once, each through a merger of its own as each export
// has, get their own results: no table is shared between them.
TEST(MergeWindowOrder, ThreadsMergingAtOnceGetTheirOwnResults) {
    constexpr int kThreads = 12;
    std::vector<std::vector<std::vector<Labels>>> cases(kThreads);
    std::vector<std::vector<Labels>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        std::mt19937 random(100 + t);
        for (int round = 0; round < 300; ++round) {
            cases[t].push_back(random_case(random, round));
            expected[t].push_back(reference_merge(cases[t].back()));
        }
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            WindowMerger merger;
            for (std::size_t i = 0; i < cases[t].size(); ++i)
                if (merger.merge(cases[t][i]) != expected[t][i]) ++wrong[t];
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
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
