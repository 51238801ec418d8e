/*
 * Checks GeometryTable, which maps a key to the (channel count, window count) pairs that the key
 * function sends to it, then checks select_geometry's choice among those pairs and the sticky
 * overflow of CheckedU64. Most tests fill a table with the product key c * w. For 4 channels and 8
 * windows, the list for key 12 holds (4, 3), (3, 4) and (2, 6). The cases fix which ranges are
 * walked: channel counts run from 1 to the count, and window counts run from 1 to one below the
 * count. They also fix the stable order by channel count descending, the inclusive keep range, and
 * the refusal of a fill whose key passes 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "parsing/geometry.hpp"

using namespace velkacq;

namespace {

using List = std::vector<GeometryCandidate>;

// 2^40 is chosen because its square passes 64 bits, while 2^40 times a small count still fits.
constexpr std::uint64_t big = std::uint64_t{1} << 40;

List list_of(const GeometryTable& table, std::uint64_t key) {
    const auto span = table.candidates(key);
    return {span.begin(), span.end()};
}

// A nullopt from the checked product marks an overflowing key, and the overflow tests show fill
// refusing the table for it.
const auto product = [](std::uint64_t c, std::uint64_t w) { return (CheckedU64(c) * w).get(); };

GeometryTable filled(std::uint64_t channels, std::uint64_t windows, KeyRange keep = {}) {
    auto table = GeometryTable::fill(channels, windows, product, keep);
    // A failed fill is recorded as a test failure but still yields an empty table. The caller's
    // checks then run and fail instead of dereferencing an empty optional.
    EXPECT_TRUE(table.has_value());
    return table ? *table : GeometryTable{};
}

}  // namespace

TEST(GeometryTable, ListsFollowFillOrderAndChannelCount) {
    const GeometryTable table = filled(4, 8);
    struct Case {
        std::uint64_t key;
        List expected;
    };
    // Key 12 shows the order, with channel counts 4, 3 and 2 going down. (6, 2) drops out because
    // 6 channels exceed 4, and (1, 12) drops out because 12 windows exceed 7. Key 11 is prime, and
    // neither 11 channels nor 11 windows fit.
    const Case cases[] = {
        {4, {{4, 1}, {2, 2}, {1, 4}}},
        {12, {{4, 3}, {3, 4}, {2, 6}}},
        {8, {{4, 2}, {2, 4}}},  // (1, 8) would need all eight windows
        {7, {{1, 7}}},
        {28, {{4, 7}}},  // the last window count and the last channel count
        {32, {}},
        {11, {}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(list_of(table, c.key), c.expected) << "key " << c.key;
}

TEST(GeometryTable, SortIsStableByChannelCountDescending) {
    // Keys that do not grow with c put many candidates in one list.
    const auto flat = [](std::uint64_t, std::uint64_t w) -> std::optional<std::uint64_t> {
        // Window count 1 gives key 1, and every window count from 2 upward gives key 2.
        return w < 2 ? w : 2;
    };
    const auto table = GeometryTable::fill(3, 5, flat, {});
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(list_of(*table, 1), (List{{3, 1}, {2, 1}, {1, 1}}));
    // Three channel counts times windows 2 to 4 give nine pairs for key 2. Channel counts descend,
    // and fill order (w = 2, 3, 4) is kept within each count, so the sort must be stable.
    EXPECT_EQ(list_of(*table, 2),
              (List{{3, 2}, {3, 3}, {3, 4}, {2, 2}, {2, 3}, {2, 4}, {1, 2}, {1, 3}, {1, 4}}));
    for (const std::uint64_t other : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{4}, ~std::uint64_t{0}})
        EXPECT_TRUE(table->candidates(other).empty()) << "key " << other;
}

TEST(GeometryTable, NoWindowsOrNoChannelsLeaveItEmpty) {
    // With windows 0 or 1 there is no window count below the limit, and with channels 0 there is
    // no channel count. Every list is empty, and select_geometry finds nothing.
    const std::uint64_t sizes[][2] = {{4, 0}, {4, 1}, {0, 8}, {0, 0}};
    for (const auto& s : sizes) {
        const GeometryTable table = filled(s[0], s[1]);
        for (std::uint64_t key = 0; key <= 32; ++key)
            EXPECT_TRUE(table.candidates(key).empty()) << "key " << key;
        EXPECT_FALSE(table.select_geometry(1, 0, 1, 0).has_value());
    }
}

TEST(GeometryTable, KeyPast64BitsRefusesTheTable) {
    // The key is 2^62 * c * w. key(2, 2) = 2^64 overflows, while one channel with windows 1 and 2
    // gives 2^62 and 2^63, which both fit.
    const auto steep = [](std::uint64_t c, std::uint64_t w) {
        return (CheckedU64(std::uint64_t{1} << 62) * c * w).get();
    };
    // Wrapped, key(2, 2) would be 0 and key(1, 2) 2^63.
    EXPECT_FALSE(GeometryTable::fill(2, 3, steep, {}).has_value());
    // Counts of 2^40 allow keys near 2^80, and the fill is refused even though the keep range 0 to
    // 100 would hold only small keys.
    EXPECT_FALSE(GeometryTable::fill(big, big, product, {0, 100}).has_value());
    const auto fits = GeometryTable::fill(1, 3, steep, {});
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(list_of(*fits, std::uint64_t{1} << 63), (List{{1, 2}}));
}

TEST(GeometryTable, KeyRangeKeepsTheListsInside) {
    const GeometryTable full = filled(6, 9);
    const GeometryTable part = filled(6, 9, {10, 20});
    for (std::uint64_t key = 0; key <= 60; ++key) {
        // Both ends of the keep range are included, and the lists inside it match the full table's
        // lists.
        const List expected = key >= 10 && key <= 20 ? list_of(full, key) : List{};
        EXPECT_EQ(list_of(part, key), expected) << "key " << key;
    }
}

TEST(GeometryTable, HugeCountsWithANarrowRangeStayCheap) {
    // The walk stops at the first key above the range in both loops.
    EXPECT_EQ(list_of(filled(big, 4, {12, 12}), 12), (List{{12, 1}, {6, 2}, {4, 3}}));
    EXPECT_EQ(list_of(filled(3, big, {12, 12}), 12), (List{{3, 4}, {2, 6}, {1, 12}}));
    // Two windows allow only w = 1, so each key equals its channel count and none overflows, even
    // 2^64 - 1. The range then keeps key 5 alone.
    const GeometryTable all_max = filled(~std::uint64_t{0}, 2, {5, 5});
    EXPECT_EQ(list_of(all_max, 5), (List{{5, 1}}));
}

TEST(GeometryTable, SelectGeometry) {
    const GeometryTable table = filled(4, 8);
    constexpr std::uint64_t max = ~std::uint64_t{0};
    struct Case {
        std::uint64_t length, n_event_headers, words_per_channel, n_window_headers;
        std::optional<GeometryCandidate> expected;
    };
    // Candidates are tried in list order and the first fit wins. With words_per_channel 1, (4, 1)
    // needs 2 * 4 = 8 words, above 4, so (2, 2) is tried next and its 2 * 2 = 4 fits. With 3 words
    // per channel even (1, 4) needs 6, and the result is nullopt.
    const Case cases[] = {
        // list (4, 1), (2, 2), (1, 4): the size test is 2 * headers + 2 * (c * wpc + closing)
        {4, 0, 0, 0, GeometryCandidate{4, 1}},
        {4, 0, 1, 0, GeometryCandidate{2, 2}},  // 4 >= 4: equality passes
        {4, 0, 2, 0, GeometryCandidate{1, 4}},
        {4, 1, 1, 0, GeometryCandidate{1, 4}},
        {4, 0, 1, 1, GeometryCandidate{1, 4}},
        {4, 0, 3, 0, std::nullopt},
        {4, 0, std::uint64_t{1} << 63, 0, std::nullopt},  // sizes past 64 bits never fit
        {4, 0, 0, max, std::nullopt},
        {4, max, 0, 0, std::nullopt},
        // a lone candidate is taken without the size test
        {7, max, max, max, GeometryCandidate{1, 7}},
        {28, 100, 100, 100, GeometryCandidate{4, 7}},
        {11, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table.select_geometry(c.length, c.n_event_headers, c.words_per_channel, c.n_window_headers),
                  c.expected)
            << c.length << " " << c.n_event_headers << " " << c.words_per_channel << " " << c.n_window_headers;
    }
}

TEST(CheckedU64, OverflowSticks) {
    constexpr std::uint64_t max = ~std::uint64_t{0};
    EXPECT_EQ((CheckedU64(max) + 0).get(), max);
    // Once an add or multiply overflows, get() stays empty through later steps, even a multiply by
    // 0. 2^32 * 2^32 = 2^64 overflows, while 2^32 * (2^32 - 1) still fits.
    EXPECT_FALSE((CheckedU64(max) + 1).get().has_value());
    EXPECT_FALSE(((CheckedU64(max) + 1) * 0).get().has_value());
    EXPECT_FALSE((CheckedU64(std::uint64_t{1} << 32) * (std::uint64_t{1} << 32)).get());
    EXPECT_EQ((CheckedU64(std::uint64_t{1} << 32) * ((std::uint64_t{1} << 32) - 1)).get(),
              (std::uint64_t{1} << 32) * ((std::uint64_t{1} << 32) - 1));
}
