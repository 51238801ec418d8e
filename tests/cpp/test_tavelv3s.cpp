/*
 * Tests parse_tavelv3s, which works out how many channels and windows an event holds from its byte
 * length and then reads its packet blocks into per-channel samples, window labels and time
 * indices. The helpers build events with a fixed word layout: filler head words, then blocks of
 * one packet per channel, each block followed by closing words, then footer words. Because of that
 * layout, values_of and iota16 can recompute the expected output. Each row sets extra keys through
 * set and params, and row comments write a layout as (channels, windows).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "parsing/tavelv3s.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;
using Labels = std::vector<std::vector<std::uint16_t>>;

// big squared is 2^80, past 64 bits, which the table-corner row needs; max plus any positive count
// wraps, which the other limit rows need.
constexpr std::uint64_t big = std::uint64_t{1} << 40;
constexpr std::uint64_t max = ~std::uint64_t{0};
// Read as a header it names channel 3.
constexpr std::uint16_t filler = 0x03EE;

// windows bounds the number of blocks rather than fixing it: three-block events pass with 8 and
// with 2^40 but fail with 1.
Params params(std::vector<ExtraEntry> extra = {}, std::uint64_t samples = 32, std::uint64_t channels = 4,
              std::uint64_t windows = 8) {
    return velkacq::testing::make_params("tavelv3s", channels, windows, samples, std::move(extra));
}

// Wraps a number as an unsigned YAML value, so a row can set a layout key or a mask in one
// expression.
ExtraEntry set(std::string key, std::uint64_t value) { return {std::move(key), YamlValue::of_uint(value)}; }

// Channel goes in the high byte and label in the low byte; with the default fields, header(2, 6) =
// 0x0206 reads as channel 2, label 6.
std::uint16_t header(std::uint16_t channel, std::uint16_t label) {
    return static_cast<std::uint16_t>(channel << 8 | label);
}

// The value is unique while s < 40. Every value built here stays below 0x1000, the largest being 3
// × 1000 + 7 × 40 + 31 = 3311. Since the expected data omits the 0xE000 bits that regular adds,
// the parser's default data mask must drop them.
std::uint16_t sample_value(std::size_t k, std::size_t b, std::size_t s) {
    return static_cast<std::uint16_t>(k * 1000 + b * 40 + s);
}

// `head` words, then `blocks` blocks of `channels` packets (channel k, label
// 5 + block, `values` words after the header) each closed by `closing`
// words, then `foot` words. Sample words carry bits above the data mask.
Words regular(std::size_t head, std::size_t channels, std::size_t blocks, std::size_t values,
              std::size_t closing, std::size_t foot) {
    // Word count is head + blocks × (channels × (1 + values) + closing) + foot; regular(3, 4, 3,
    // 32, 0, 1) gives 3 + 3 × 132 + 1 = 400 words, the 800 bytes checked below.
    Words w(head, filler);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t k = 0; k < channels; ++k) {
            w.push_back(header(static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(5 + b)));
            for (std::size_t s = 0; s < values; ++s)
                w.push_back(static_cast<std::uint16_t>(sample_value(k, b, s) | 0xE000));
        }
        w.insert(w.end(), closing, filler);
    }
    w.insert(w.end(), foot, filler);
    return w;
}

// Grows the list with filler to total words, so the byte length lands on a chosen key or on none.
Words padded(Words w, std::size_t total) {
    w.resize(total, filler);
    return w;
}

// Expected samples of channel k in event order, block by block, as the parser should return them
// after masking.
std::vector<float> values_of(std::size_t k, std::size_t blocks, std::size_t values) {
    std::vector<float> v;
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t s = 0; s < values; ++s) v.push_back(sample_value(k, b, s));
    return v;
}

std::vector<std::uint16_t> iota16(std::uint16_t from, std::uint16_t count) {
    std::vector<std::uint16_t> v;
    for (std::uint16_t i = 0; i < count; ++i) v.push_back(static_cast<std::uint16_t>(from + i));
    return v;
}

}  // namespace

// Three windows of 32 samples give each channel the time indices 0 to 95 in one unbroken run.
TEST(Tavelv3s, FourChannelsThreeWindows) {
    const Words words = regular(3, 4, 3, 32, 0, 1);
    ASSERT_EQ(words.size() * 2, 800u);
    const auto event = parse_tavelv3s(velkacq::testing::be_bytes(words), params());
    ASSERT_TRUE(event.has_value()) << message(event.error());
    ASSERT_EQ(event->data.size(), 4u);
    ASSERT_EQ(event->time.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(event->data[k], values_of(k, 3, 32)) << k;
        EXPECT_EQ(event->window_labels[k], (std::vector<std::uint16_t>{5, 6, 7}));
        EXPECT_EQ(event->time[k], iota16(0, 96));
    }
}

// Data holds labels × values_per_packet values while time holds labels × samples indices; the two
// differ only when extra header words are read as samples.
TEST(Tavelv3s, LayoutVariants) {
    struct Case {
        std::string name;
        Params params;
        Words words;
        Labels labels;
        std::size_t values_per_packet;
        std::size_t regular_blocks = 0;  // data checked value by value when not 0
    };
    const Labels three(4, {5, 6, 7});
    const Labels two(4, {5, 6});

    // Each block is 4 × 33 + 33 = 165 words. Its first closing word, at offset 132 in the block,
    // becomes header(1, 9), so the closing words read as one more packet for channel 1 with label
    // 9.
    Words closing_packets = regular(3, 4, 2, 32, 33, 1);
    for (std::size_t b = 0; b < 2; ++b) closing_packets[3 + b * 165 + 132] = header(1, 9);

    // The 536 bytes of the first row are 3 + 2 × 132 + 1 = 268 words, which is also 3 + 4 × 66 + 1
    // for two channels over four windows; the expected labels show that the four-channel reading
    // is taken. With n_window_headers 1 the 800-byte key of (4, 3) still matches, but each block
    // grows to 133 words, so only two fit in the 396 words between head and foot. With
    // n_window_footers 1 the key grows to 403 words while blocks stay at 132.
    const Case cases[] = {
        {"length 536 shared by (4, 2) and (2, 4)", params(), regular(3, 4, 2, 32, 0, 1), two, 32, 2},
        {"window count far above the events", params({}, 32, 4, big), regular(3, 4, 3, 32, 0, 1), three, 32, 3},
        {"closing word counted by the block only", params({set("n_window_headers", 1)}),
         padded(regular(3, 4, 2, 32, 1, 0), 400), two, 32, 2},
        {"closing word counted by the key only", params({set("n_window_footers", 1)}),
         padded(regular(3, 4, 3, 32, 0, 0), 403), three, 32, 3},
        {"closing word counted by both", params({set("n_window_headers", 1), set("n_window_footers", 1)}),
         regular(3, 4, 3, 32, 1, 1), three, 32, 3},
        {"closing words as long as a packet",
         params({set("n_window_headers", 33), set("n_window_footers", 33)}),
         closing_packets,
         {{5, 6}, {5, 9, 6, 9}, {5, 6}, {5, 6}},
         32},
        {"five event header words", params({set("n_event_headers", 5)}), regular(5, 4, 3, 32, 0, 1), three, 32,
         3},
        {"three footer words", params({set("n_footer_words", 3)}), regular(3, 4, 3, 32, 0, 3), three, 32, 3},
        {"second header word read as a sample", params({set("n_channel_headers", 2)}),
         regular(3, 4, 3, 33, 0, 1), three, 33, 3},
        {"no samples", params({}, 0), regular(3, 4, 3, 0, 0, 1), three, 0},
        {"first headers checked, no whole block", params({set("n_window_headers", 1)}),
         regular(3, 4, 1, 32, 0, 1), Labels(4), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = parse_tavelv3s(velkacq::testing::be_bytes(c.words), c.params);
        ASSERT_TRUE(event.has_value()) << message(event.error());
        ASSERT_EQ(event->data.size(), c.labels.size());
        EXPECT_EQ(event->window_labels, c.labels);
        for (std::size_t k = 0; k < c.labels.size(); ++k) {
            EXPECT_EQ(event->data[k].size(), c.labels[k].size() * c.values_per_packet) << k;
            EXPECT_EQ(event->time[k].size(), c.labels[k].size() * c.params.samples) << k;
            // Only rows made entirely of whole regular blocks have their values checked one by
            // one; the other rows are checked on sizes alone.
            if (c.regular_blocks != 0) {
                EXPECT_EQ(event->data[k], values_of(k, c.regular_blocks, c.values_per_packet)) << k;
            }
        }
    }
}

TEST(Tavelv3s, PacketsOfOneChannelKeepEventOrder) {
    Words words = regular(3, 4, 3, 32, 0, 1);
    // 3 + b × 132 + 33 is the header of the second packet in block b, which now names channel 0
    // with that block's label, so channel 0 gets two packets per block and channel 1 none.
    for (std::size_t b = 0; b < 3; ++b) words[3 + b * 132 + 33] = header(0, static_cast<std::uint16_t>(5 + b));
    const auto event = parse_tavelv3s(velkacq::testing::be_bytes(words), params());
    ASSERT_TRUE(event.has_value());
    std::vector<float> expected;
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t k : {0, 1})
            for (std::size_t s = 0; s < 32; ++s) expected.push_back(sample_value(k, b, s));
    EXPECT_EQ(event->data[0], expected);
    EXPECT_TRUE(event->data[1].empty());
    EXPECT_TRUE(event->time[1].empty());
    // Labels 5, 5, 6, 6, 7, 7: two windows at each time offset.
    std::vector<std::uint16_t> time;
    for (std::uint16_t r : {0, 0, 1, 1, 2, 2}) {
        const auto part = iota16(static_cast<std::uint16_t>(r * 32), 32);
        time.insert(time.end(), part.begin(), part.end());
    }
    EXPECT_EQ(event->time[0], time);
}

// An n_last_bits of 17 acts here as a one-bit right shift on samples and labels alike, so labels
// 5, 6, 7 become 2, 3, 3.
TEST(Tavelv3s, LastBitsShiftSamplesAndLabels) {
    const auto event = parse_tavelv3s(velkacq::testing::be_bytes(regular(3, 4, 3, 32, 0, 1)),
                                      params({set("n_last_bits", 17)}));
    ASSERT_TRUE(event.has_value());
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<float> halved;
        for (float v : values_of(k, 3, 32)) halved.push_back(static_cast<float>(int(v) >> 1));
        EXPECT_EQ(event->data[k], halved);
        EXPECT_EQ(event->window_labels[k], (std::vector<std::uint16_t>{2, 3, 3}));
    }
}

TEST(Tavelv3s, BitFieldsFollowTheParameters) {
    // Two channels, one window: the lone candidate of 20 bytes is (2, 1).
    struct Case {
        std::string name;
        std::vector<ExtraEntry> extra;
        Words packet0, packet1;  // header, then two samples
        std::vector<float> data0, data1;
        std::uint16_t label0, label1;
    };
    // In the last-bits row, header 0x0110 still reads as channel 1 while its label becomes 0x10 >>
    // 2 = 4, so the shift reaches labels and samples but not the channel field. In the data-mask
    // row, 0xE1F1 & 0x00FF = 0xF1.
    const Case cases[] = {
        {"defaults", {}, {0x0003, 0xE001, 0xE002}, {0x0104, 0xE003, 0xE004}, {1, 2}, {3, 4}, 3, 4},
        {"channel field",
         {set("chanmask", 0x4000), set("chan_shift", 14)},
         {0x0103, 0, 0},
         {0x4004, 1, 1},
         {0, 0},
         {1, 1},
         3,
         4},
        {"window mask", {set("windmask", 0x00F0)}, {0x0037, 0, 0}, {0x0145, 0, 0}, {0, 0}, {0, 0}, 0x30, 0x40},
        {"data mask",
         {set("datamask", 0x00FF)},
         {0x0000, 0xE1F1, 0x0100},
         {0x0100, 0x00FF, 0},
         {0xF1, 0},
         {0xFF, 0},
         0,
         0},
        {"last bits",
         {set("n_last_bits", 2)},
         {0x000C, 0x0008, 0x0007},
         {0x0110, 0x0010, 0},
         {2, 1},
         {4, 0},
         3,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three filler words, two three-word packets and one closing filler make 10 words.
        Words words(3, filler);
        words.insert(words.end(), c.packet0.begin(), c.packet0.end());
        words.insert(words.end(), c.packet1.begin(), c.packet1.end());
        words.push_back(filler);
        const auto event = parse_tavelv3s(velkacq::testing::be_bytes(words), params(c.extra, 2, 2, 2));
        ASSERT_TRUE(event.has_value()) << message(event.error());
        EXPECT_EQ(event->data[0], c.data0);
        EXPECT_EQ(event->data[1], c.data1);
        EXPECT_EQ(event->window_labels[0], (std::vector<std::uint16_t>{c.label0}));
        EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{c.label1}));
    }
}

TEST(Tavelv3s, Failures) {
    struct Case {
        std::string name;
        Params params;
        std::vector<std::uint8_t> bytes;
        ParsingError expected;
    };
    // 800 bytes is (4, 3), 206 bytes is 3 + 99 + 1 = 103 words for three channels and one block,
    // and 338 bytes is 3 + 5 × 33 + 1 = 169 words.
    const auto event800 = velkacq::testing::be_bytes(regular(3, 4, 3, 32, 0, 1));
    const auto event206 = velkacq::testing::be_bytes(regular(3, 3, 1, 32, 0, 1));
    const auto event338 = velkacq::testing::be_bytes(regular(3, 1, 5, 32, 0, 1));  // lone candidate (1, 5)
    Words bad_channel_206 = regular(3, 3, 1, 32, 0, 1);
    // The third packet header now names channel 3 in a three-channel event. The unaltered event
    // fails with MissingData, so this row shows that the bad channel is reported instead.
    bad_channel_206[3 + 2 * 33] = header(3, 5);
    Words bad_channel_late = regular(3, 4, 3, 32, 0, 1);
    // 3 + 2 × 132 + 3 × 33 is the last packet header of the third block.
    bad_channel_late[3 + 2 * 132 + 3 * 33] = header(4, 7);
    Words bad_channel_first = regular(3, 4, 1, 32, 0, 1);
    // Under n_window_headers 1 a block is 133 words but only 132 follow the head, so no block is
    // whole, yet this header is still checked.
    bad_channel_first[3 + 2 * 33] = header(5, 5);
    // chanmask 0x700 spans bits 8 to 10, so header(4, 7) = 0x0407 reads as channel 4 and header(5,
    // 5) as channel 5.
    const std::vector<ExtraEntry> wide_channel{set("chanmask", 0x700)};
    Words bad_channel_late_of_three = regular(3, 3, 3, 32, 0, 1);  // (3, 3)
    // 3 + 2 × 99 is the first packet header of the third block.
    bad_channel_late_of_three[3 + 2 * 99] = header(3, 7);

    // A window count of 1 rejects the three-block event, and 8 rejects an eight-block event.
    // Packets of zero words and each sum or product here that would wrap past 64 bits fail with
    // UnexpectedLength rather than being read under the wrapped layout. Channel counts above what
    // the event holds fail with MissingData.
    const Case cases[] = {
        {"empty", params(), {}, ParsingError::MissingData},
        {"odd length", params(), {1, 2, 3}, ParsingError::UnexpectedLength},
        {"length without a key", params(), velkacq::testing::be_bytes(padded(regular(3, 4, 3, 32, 0, 1), 401)),
         ParsingError::UnexpectedLength},
        {"all eight windows", params(), velkacq::testing::be_bytes(regular(3, 4, 8, 32, 0, 1)),
         ParsingError::UnexpectedLength},
        {"one window", params({}, 32, 4, 1), event800, ParsingError::UnexpectedLength},
        {"no channels", params({}, 32, 0, 8), event800, ParsingError::UnexpectedLength},
        {"fewer channels than the acquisition", params(), event206, ParsingError::MissingData},
        {"header names a channel past the selected count", params(),
         velkacq::testing::be_bytes(bad_channel_206), ParsingError::InvalidChannel},
        {"late header names a channel past the selected count", params(wide_channel),
         velkacq::testing::be_bytes(bad_channel_late), ParsingError::InvalidChannel},
        {"late header past the selected count, fewer channels than the acquisition", params(wide_channel),
         velkacq::testing::be_bytes(bad_channel_late_of_three), ParsingError::InvalidChannel},
        {"first headers checked though no block is whole",
         params({set("chanmask", 0x700), set("n_window_headers", 1)}),
         velkacq::testing::be_bytes(bad_channel_first), ParsingError::InvalidChannel},
        {"no candidate fits its block", params({set("n_window_headers", 1000)}),
         velkacq::testing::be_bytes(regular(3, 4, 2, 32, 0, 1)), ParsingError::UnexpectedLength},
        // Limits of the parameters.
        {"packets of no words", params({set("n_channel_headers", 0)}, 0),
         velkacq::testing::be_bytes(Words(4, 0)), ParsingError::UnexpectedLength},
        // Wrapped, 2^64 - 1 + 32 would be 31 words a packet, and 752 bytes (4, 3).
        {"words per packet past 64 bits", params({set("n_channel_headers", max)}),
         velkacq::testing::be_bytes(regular(3, 4, 3, 30, 0, 1)), ParsingError::UnexpectedLength},
        // Wrapped, this footer count would give (4, 1) the key 800.
        {"key past 64 bits", params({set("n_window_footers", (std::uint64_t{1} << 63) + 264)}), event800,
         ParsingError::UnexpectedLength},
        {"table corner past 64 bits", params({}, 32, big, big), event800, ParsingError::UnexpectedLength},
        {"huge channel count", params({}, 32, big, 8), event800, ParsingError::MissingData},
        {"block length past 64 bits", params({set("n_window_headers", max)}), event338,
         ParsingError::UnexpectedLength},
        {"lone candidate below the channel count", params(), event338, ParsingError::MissingData},
    };
    for (const auto& c : cases) {
        const auto event = parse_tavelv3s(c.bytes, c.params);
        ASSERT_FALSE(event.has_value()) << c.name;
        EXPECT_EQ(event.error(), c.expected) << c.name;
    }
}
