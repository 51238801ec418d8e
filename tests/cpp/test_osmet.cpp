/*
 * Checks parse_osmet, which turns a big-endian stream of 16-bit words into per-channel sample,
 * window-label and time vectors, against hand-built events. As the cases show, the last word
 * always ends the event whatever its value, and the words before it split into pieces at the chip
 * stop word. Each piece opens with the chip header words, whose first carries the chip number in
 * its top four bits, and then holds whole packets of window header words followed by samples. A
 * sample's channel is the chip number times the channels per chip plus the masked field of its
 * packet header. Layout settings reach the parser as Extra entries through osmet_params.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "parsing/osmet.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;
using velkacq::testing::be_bytes;
using velkacq::testing::Extra;

namespace {

using Words = std::vector<std::uint16_t>;
// Only used to make n_window_headers plus samples wrap past 2^64.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Every test here asks for the "osmet_brune" layout, with any overrides passed as Extra entries.
// windows matters only when a label lies below the first label of its channel, as the last
// ParameterVariations row shows.
Params osmet_params(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                    const std::vector<Extra>& extra = {}) {
    return velkacq::testing::make_params("osmet_brune", channels, windows, samples, extra);
}

// Default layout: channel field in bits 8-9, label in bits 0-7, sample in bits
// 0-11. The bits set outside those fields must be masked away.
std::uint16_t header(std::uint16_t field, std::uint16_t label) {
    // Worked value: header(3, 11) = 0x5400 | 0x0300 | 0x0B = 0x570B. Bits 10, 12 and 14 come from
    // 0x5400 and must not reach the channel, which is 3, or the label, which is 11.
    return static_cast<std::uint16_t>(0x5400 | (field << 8) | label);
}
// sample(1) = 0xA001. Bits 13 and 15 lie above the 12-bit sample field, so the value read is 1.
std::uint16_t sample(std::uint16_t value) { return static_cast<std::uint16_t>(0xA000 | value); }

// The default chip stop word. The word that ends the whole event need not equal it.
constexpr std::uint16_t kStop = 0xFFFF;

// Two chips of three header words, channels 8 (four per chip), samples 3.
Words two_chip_event() {
    // Chip 0's first header word 0x0ABC holds chip number 0, and chip 1's 0x1DEF holds 1. With 8
    // channels on the default two chips, that is four per chip, so chip 1's fields 0 and 2 land on
    // channels 4 and 6.
    return {0x0ABC,        0x1234,     0x5678,  // chip 0
            header(0, 10), sample(1),  sample(2),     sample(3),  header(3, 11), sample(4),
            sample(5),     sample(6),  header(0, 11), sample(7),  sample(8),     sample(9),
            kStop,         0x1DEF,     0x0000,        0x0000,  // chip 1
            header(0, 20), sample(10), sample(11),    sample(12), header(2, 21), sample(13),
            sample(14),    sample(15), kStop};
}

}  // namespace

// Channel 0 gets two packets, with labels 10 and then 11. Channels never named stay empty, but all
// eight vectors exist.
TEST(Osmet, TwoChips) {
    const auto event = parse_osmet(be_bytes(two_chip_event()), osmet_params(8, 256, 3));
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->data.size(), 8u);
    ASSERT_EQ(event->window_labels.size(), 8u);
    ASSERT_EQ(event->time.size(), 8u);
    const std::vector<std::vector<float>> data{{1, 2, 3, 7, 8, 9}, {}, {},           {4, 5, 6},
                                               {10, 11, 12},       {}, {13, 14, 15}, {}};
    const std::vector<std::vector<std::uint16_t>> labels{{10, 11}, {}, {}, {11}, {20}, {}, {21}, {}};
    // Time is (label - first label of the channel) * samples + sample index. For channel 0, label
    // 11 is one past 10, so its samples take 3, 4 and 5.
    const std::vector<std::vector<std::uint16_t>> time{{0, 1, 2, 3, 4, 5}, {}, {},        {0, 1, 2},
                                                       {0, 1, 2},          {}, {0, 1, 2}, {}};
    EXPECT_EQ(event->data, data);
    EXPECT_EQ(event->window_labels, labels);
    EXPECT_EQ(event->time, time);
}

// The final word ends the event whatever its value. After the appended 0x0000, the real stop word
// therefore closes an empty piece, and an empty piece is a length error.
TEST(Osmet, OneWordLongerLeavesAnEmptyLastPiece) {
    Words words = two_chip_event();
    words.push_back(0x0000);
    const auto event = parse_osmet(be_bytes(words), osmet_params(8, 256, 3));
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error(), ParsingError::UnexpectedLength);
}

// Each row holds raw bytes, params and the single error expected. No row may parse.
TEST(Osmet, Failures) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> raw;
        Params params;
        ParsingError error;
    };
    // p fixes windows at 8 and leaves channels, samples and Extra entries to each row.
    const auto p = [](std::uint64_t channels, std::uint64_t samples, const std::vector<Extra>& extra = {}) {
        return osmet_params(channels, 8, samples, extra);
    };
    const auto w = [](const Words& words) { return be_bytes(words); };
    // good has three chip header words and then one packet, header(1, 1) with two samples, which
    // is whole at samples 2. The limit rows reuse it so that only the params can fail. The packet
    // length is n_window_headers plus samples: 2^63 + 2^63 wraps to 0, and (2^64 - 4) + 5 wraps to
    // 1. Both are refused, like a 0-word packet. A chip count of 0, or a channel count above 2^20,
    // is InvalidChannel.
    const Words good{0, 0, 0, header(1, 1), sample(1), sample(2), kStop};
    // Three bytes are not whole words. In "one word" and "one stop word", the single word ends the
    // event and leaves an empty piece. In "sample equal to the stop word", the 0xFFFF sample
    // splits the piece and leaves header(0, 1) with one sample where a packet needs 1 + 3 words.
    // In "chip 1 past the channels", five channels over two chips give two per chip, so field 3 on
    // chip 1 is channel 5, one past the last. 0x4000 names chip 4 of the default two.
    const std::vector<Case> cases{
        {"empty", {}, p(4, 2), ParsingError::MissingData},
        {"three bytes", {0, 0, 0}, p(4, 2), ParsingError::UnexpectedLength},
        {"one word", w({0x0000}), p(4, 2), ParsingError::UnexpectedLength},
        {"one stop word", w({kStop}), p(4, 2), ParsingError::UnexpectedLength},
        {"stop word first", w({kStop, 0, 0, 0, kStop}), p(4, 2), ParsingError::UnexpectedLength},
        {"adjacent stop words", w({0, 0, 0, kStop, kStop, 0x1000, 0, 0, kStop}), p(4, 2),
         ParsingError::UnexpectedLength},
        {"short chip header", w({0, 0, kStop}), p(4, 2), ParsingError::UnexpectedLength},
        {"sample equal to the stop word", w({0, 0, 0, header(0, 1), sample(1), kStop, sample(3), kStop}),
         p(4, 3), ParsingError::UnexpectedLength},
        {"not whole packets", w({0, 0, 0, header(0, 1), sample(1), kStop}), p(4, 2),
         ParsingError::UnexpectedLength},
        // Five channels over two chips: chip 1 starts at channel 2.
        {"chip 1 past the channels",
         w({0, 0, 0, kStop, 0x1000, 0, 0, header(3, 0), sample(1), sample(2), kStop}), p(5, 2),
         ParsingError::InvalidChannel},
        {"chip number past the chips", w({0x4000, 0, 0, header(0, 0), sample(1), sample(2), kStop}), p(8, 2),
         ParsingError::InvalidChannel},
        // The earliest failing piece decides; within a piece the length tests
        // come first.
        {"bad channel before bad length",
         w({0, 0, 0, header(3, 0), sample(1), sample(2), kStop, 0x1000, 0, kStop}), p(2, 2),
         ParsingError::InvalidChannel},
        {"bad length before bad channel",
         w({0, 0, kStop, 0x1000, 0, 0, header(3, 0), sample(1), sample(2), kStop}), p(2, 2),
         ParsingError::UnexpectedLength},
        {"bad length after a bad channel in one piece",
         w({0, 0, 0, header(3, 0), sample(1), sample(2), header(0, 0), kStop}), p(2, 2),
         ParsingError::UnexpectedLength},
        // Beyond the limits.
        {"no chips", w(good), p(4, 2, {{"num_chips", 0}}), ParsingError::InvalidChannel},
        {"packet of 0 words", w(good), p(4, 0, {{"n_window_headers", 0}}), ParsingError::UnexpectedLength},
        {"packet length wraps to 0", w(good),
         p(4, std::uint64_t{1} << 63, {{"n_window_headers", std::uint64_t{1} << 63}}),
         ParsingError::UnexpectedLength},
        {"packet length wraps to 1", w({0, 0, 0, header(0, 0), kStop}),
         p(4, 5, {{"n_window_headers", kMax64 - 3}}), ParsingError::UnexpectedLength},
        {"no chip headers, one word", w({0x0000}), p(4, 2, {{"n_chip_headers", 0}}),
         ParsingError::UnexpectedLength},
        {"no chip headers, empty piece", w({0x0101, sample(1), sample(2), kStop, kStop}),
         p(4, 2, {{"n_chip_headers", 0}}), ParsingError::UnexpectedLength},
        {"absurd channel count", w(good), p(std::uint64_t{1} << 40, 2), ParsingError::InvalidChannel},
        {"channel count past 2^20", w(good), p((std::uint64_t{1} << 20) + 1, 2), ParsingError::InvalidChannel},
    };
    // A row that unexpectedly parses ends the whole test here, before error() is read from a
    // value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = parse_osmet(c.raw, c.params);
        ASSERT_FALSE(event.has_value());
        EXPECT_EQ(event.error(), c.error);
    }
}

// Channel numbers are 64-bit sums: a 16-bit sum would wrap 65536 to 0.
TEST(Osmet, ChannelArithmeticIs64Bit) {
    // The whole packet header word becomes the channel field (mask 0xFFFF, no shift). windmask 0
    // makes every label 0, and a single chip header word carries the chip number.
    const std::vector<Extra> wide{{"n_chip_headers", 1},
                                  {"chanmask", 0xFFFF},
                                  {"chan_shift", 0},
                                  {"windmask", 0}};
    const auto with_chips = [&](std::uint64_t chips) {
        auto extra = wide;
        extra.emplace_back("num_chips", chips);
        // 65536 channels over 16 chips gives 4096 per chip.
        return osmet_params(65536, 8, 1, extra);
    };
    // Chip 15 has base 15 * 4096 = 61440, and adding 0x0FFF = 4095 gives 65535, the last channel.
    const auto last = parse_osmet(be_bytes({0xF000, 0x0FFF, sample(9), kStop}), with_chips(16));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data[65535], std::vector<float>{9});

    // 61440 + 0x1000 = 65536 is one past the last channel. It must fail rather than wrap to
    // channel 0.
    const auto past = parse_osmet(be_bytes({0xF000, 0x1000, sample(9), kStop}), with_chips(16));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), ParsingError::InvalidChannel);

    // With one chip of 65536 channels, chip number 1 has base 65536, past the single chip, and
    // must fail rather than wrap to channel 0.
    const auto base = parse_osmet(be_bytes({0x1000, 0x0000, sample(9), kStop}), with_chips(1));
    ASSERT_FALSE(base.has_value());
    EXPECT_EQ(base.error(), ParsingError::InvalidChannel);
}

// The chip number adds a multiple of channels_per_chip to the 16-bit channel
// field, so a small event can name channels from 65536 up: up to 2^20 of
// them are decoded.
TEST(Osmet, ChannelsBeyondTheSixteenBitFieldAreDecoded) {
    // Same layout as the test above, plus its own stop word.
    const std::vector<Extra> wide{{"n_chip_headers", 1},
                                  {"chanmask", 0xFFFF},
                                  {"chan_shift", 0},
                                  {"windmask", 0},
                                  {"chip_stop_word", 0xEEEE}};
    constexpr std::uint16_t stop = 0xEEEE;  // 0xFFFF names a channel here
    struct Case {
        const char* what;
        std::uint64_t channels, chips;
        Words words;
        std::uint64_t channel;  // the one channel that gets the sample 9
    };
    // In the first row, 131072 / 2 = 65536 per chip, so chip 1 field 5 is 65541. In the second, a
    // single chip of 65537 channels takes field 65535 directly. In the third, 2^20 / 16 = 65536
    // per chip, and 15 * 65536 + 65535 = 2^20 - 1, the highest channel the limit admits.
    const Case cases[] = {
        {"chip 1 of two at 65536", 131072, 2, {0x1000, 0x0005, sample(9), stop}, 65541},
        {"65537 channels, one chip", 65537, 1, {0x0000, 0xFFFF, sample(9), stop}, 65535},
        {"last of 2^20 channels",
         std::uint64_t{1} << 20,
         16,
         {0xF000, 0xFFFF, sample(9), stop},
         (std::uint64_t{1} << 20) - 1},
    };
    for (const auto& c : cases) {
        auto extra = wide;
        extra.emplace_back("num_chips", c.chips);
        const auto event = parse_osmet(be_bytes(c.words), osmet_params(c.channels, 8, 1, extra));
        ASSERT_TRUE(event.has_value()) << c.what;
        // The event holds one vector per channel, even at a million channels.
        ASSERT_EQ(event->data.size(), c.channels) << c.what;
        EXPECT_EQ(event->data[c.channel], std::vector<float>{9}) << c.what;
        // windmask 0 gives label 0, and one window of one sample gives time 0.
        EXPECT_EQ(event->window_labels[c.channel], Words{0}) << c.what;
        EXPECT_EQ(event->time[c.channel], Words{0}) << c.what;
    }
}

// Variations over small events, four channels over two chips and samples 2
// unless the row says otherwise. Channels not listed stay empty.
TEST(Osmet, ParameterVariations) {
    // Rows use designated initializers, so each row states only what differs from these defaults.
    struct Case {
        std::string name;
        Words words;
        // Channels are split evenly over the chips, so 4 over the default two gives two per chip.
        // In "chip count as text", channel 5 = 1 * 4 + 1 means four channels per chip, which is
        // two chips, not the four the text names.
        std::uint64_t channels = 4;
        std::uint64_t samples = 2;
        // In "labels not checked against windows", r = 3 + 4 - 200 = -193, which is 65343 mod
        // 65536. The time is 65343 * 2 = 130686 mod 65536 = 65150, then 65151.
        std::uint64_t windows = 256;
        std::vector<Extra> extra = {};
        std::vector<std::vector<float>> data = {};
        std::vector<std::vector<std::uint16_t>> labels = {};
        // Rows without a time column still get their time sizes checked in the loop below.
        std::optional<std::vector<std::vector<std::uint16_t>>> time = std::nullopt;
    };
    // With no window headers, the header word is also the first sample, read through the 12-bit
    // mask: 0x5505 gives 0x505. With no chip header words, the chip number of the first packet
    // header (1 in 0x1105) holds for the whole piece, so 0x0002 lands on channel 1 * 2 + 0. Under
    // stop word 0x18000, the 0x8000 words split and end the event, and 0xFFFF becomes the sample
    // 4095. In "masks", (0x1234 & 0x3000) >> 12 = 1 and 0x1234 & 0x0F = 4. A shift of 24 acts as
    // 24 & 15 = 8.
    const std::vector<Case> cases{
        {.name = "header words only",
         .words = {0x0000, 0, 0, kStop, 0x1000, 0, 0, kStop},
         .data = {{}, {}, {}, {}},
         .labels = {{}, {}, {}, {}}},
        {.name = "last word of any value",
         .words = {0, 0, 0, header(1, 5), sample(7), sample(8), 0x1234},
         .data = {{}, {7, 8}, {}, {}},
         .labels = {{}, {5}, {}, {}},
         .time = {{{}, {0, 1}, {}, {}}}},
        {.name = "header is the first sample",
         .words = {0, 0, 0, header(1, 5), sample(7), kStop},
         .extra = {{"n_window_headers", 0}},
         .data = {{}, {0x505, 7}, {}, {}},
         .labels = {{}, {5}, {}, {}}},
        {.name = "second window header skipped",
         .words = {0, 0, 0, header(1, 5), 0x7777, sample(7), sample(8), kStop},
         .extra = {{"n_window_headers", 2}},
         .data = {{}, {7, 8}, {}, {}},
         .labels = {{}, {5}, {}, {}}},
        {.name = "one chip header word",
         .words = {0x1000, header(0, 5), sample(7), sample(8), kStop},
         .extra = {{"n_chip_headers", 1}},
         .data = {{}, {}, {7, 8}, {}},
         .labels = {{}, {}, {5}, {}}},
        // The first packet header also names the chip.
        {.name = "no chip header words",
         .words = {0x1105, sample(7), sample(8), 0x0002, sample(1), sample(2), kStop},
         .extra = {{"n_chip_headers", 0}},
         .data = {{}, {}, {1, 2}, {7, 8}},
         .labels = {{}, {}, {2}, {5}}},
        {.name = "stop word of our own",
         .words = {0, 0, 0, header(0, 5), 0xFFFF, sample(8), 0x8000, 0x1000, 0, 0, header(1, 6), sample(1),
                   sample(2), 0x8000},
         .extra = {{"chip_stop_word", 0x18000}},
         .data = {{4095, 8}, {}, {}, {1, 2}},
         .labels = {{5}, {}, {}, {6}}},
        {.name = "masks",
         .words = {0, 0, 0, 0x1234, 0xA1FF, 0x00AB, kStop},
         .extra = {{"databitmask", 0xFF}, {"windmask", 0x0F}, {"chanmask", 0x3000}, {"chan_shift", 12}},
         .data = {{}, {255, 171}, {}, {}},
         .labels = {{}, {4}, {}, {}}},
        {.name = "shift uses low four bits",
         .words = {0, 0, 0, header(1, 5), sample(7), sample(8), kStop},
         .extra = {{"chan_shift", 24}},
         .data = {{}, {7, 8}, {}, {}},
         .labels = {{}, {5}, {}, {}}},
        {.name = "four chips",
         .words = {0x3000, 0, 0, header(1, 5), sample(7), sample(8), kStop},
         .channels = 8,
         .extra = {{"num_chips", 4}},
         .data = {{}, {}, {}, {}, {}, {}, {}, {7, 8}},
         .labels = {{}, {}, {}, {}, {}, {}, {}, {5}}},
        {.name = "chip count as text",
         .words = {0x1000, 0, 0, header(1, 5), sample(7), sample(8), kStop},
         .channels = 8,
         .extra = {{"num_chips", YamlValue::of_string("4")}},
         .data = {{}, {}, {}, {}, {}, {7, 8}, {}, {}},
         .labels = {{}, {}, {}, {}, {}, {5}, {}, {}}},
        {.name = "no samples",
         .words = {0, 0, 0, header(1, 5), header(0, 6), header(1, 7), kStop},
         .samples = 0,
         .data = {{}, {}, {}, {}},
         .labels = {{6}, {5, 7}, {}, {}},
         .time = {{{}, {}, {}, {}}}},
        // 3 lies below the first label 200, so it wraps once by windows 4:
        // r = 3 + 4 - 200 mod 65536.
        {.name = "labels not checked against windows",
         .words = {0, 0, 0, header(0, 200), sample(1), sample(2), header(0, 3), sample(3), sample(4), kStop},
         .windows = 4,
         .data = {{1, 2, 3, 4}, {}, {}, {}},
         .labels = {{200, 3}, {}, {}, {}},
         .time = {{{0, 1, 65150, 65151}, {}, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event =
            parse_osmet(be_bytes(c.words), osmet_params(c.channels, c.windows, c.samples, c.extra));
        ASSERT_TRUE(event.has_value()) << message(event.error());
        EXPECT_EQ(event->data, c.data);
        EXPECT_EQ(event->window_labels, c.labels);
        ASSERT_EQ(event->time.size(), c.channels);
        // Each label adds one window of samples time values, so the time size is labels times
        // samples. With samples 0, every time vector is empty.
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(event->time[ch].size(), c.labels[ch].size() * c.samples);
        if (c.time) {
            EXPECT_EQ(event->time, *c.time);
        }
    }
}
