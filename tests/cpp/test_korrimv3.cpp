/*
 * Exercises parse_korrimv3, which reads a big-endian stream of 16-bit words into per-channel data,
 * window labels and time indices, and exercises korrimv3_params, korrimv3_table and
 * korrimv3_geometry alongside it. The helpers build an event word by word: head words, then blocks
 * that hold one packet per channel and are closed by filler words, then trailing words. Each
 * packet is a header naming a channel and a label, followed by sample words. The tests cover a
 * plain event, the choice between geometries of equal byte length, layouts set through extra
 * parameters, the bit fields those parameters move, and the error kind of each refused input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parsing/korrimv3.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;
using Labels = std::vector<std::vector<std::uint16_t>>;

// 2^40 is far beyond any event. Alone as a window count, it shows that windows need not match the
// event; paired as both channels and windows, it overflows the table size.
constexpr std::uint64_t big = std::uint64_t{1} << 40;
// All bits set. As n_channel_headers, it makes the words per packet wrap past 2^64.
constexpr std::uint64_t max = ~std::uint64_t{0};
// Read as a header it names channel 3.
constexpr std::uint16_t filler = 0x0CEE;

// Samples come before channels and windows here, while make_params takes channels, windows,
// samples. The defaults give 4 channels, 8 windows and 32 samples.
Params params(std::vector<ExtraEntry> extra = {}, std::uint64_t samples = 32, std::uint64_t channels = 4,
              std::uint64_t windows = 8) {
    return velkacq::testing::make_params("korrimv3", channels, windows, samples, std::move(extra));
}

// Builds one extra parameter carrying an unsigned YAML value, e.g. set("n_footer_words", 1).
ExtraEntry set(std::string key, std::uint64_t value) { return {std::move(key), YamlValue::of_uint(value)}; }

// Channel in bits 10-11, label in bits 1-9.
std::uint16_t header(std::uint16_t channel, std::uint16_t label) {
    // For example, header(3, 6) = 3 << 10 | 6 << 1 = 0x0C0C.
    return static_cast<std::uint16_t>(channel << 10 | label << 1);
}

std::uint16_t sample_value(std::size_t k, std::size_t b, std::size_t s) {
    // Gives each sample a value unique to its channel, block and index while s < 40, e.g. channel
    // 2, block 1, sample 3 gives 2043.
    return static_cast<std::uint16_t>(k * 1000 + b * 40 + s);
}

// `head` words, then `blocks` blocks of `channels` packets (channel k, label
// 5 + block, `values` words after the header) each closed by `closing`
// words, then `foot` words. Sample words carry bits outside the data field.
Words regular(std::size_t head, std::size_t channels, std::size_t blocks, std::size_t values,
              std::size_t closing, std::size_t foot) {
    Words w(head, filler);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t k = 0; k < channels; ++k) {
            w.push_back(header(static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(5 + b)));
            // Each sample sits one bit up, with bits 0 and 13-15 set around it. Value 1 is written
            // as 0xE003, so the parser must mask and shift to get 1 back.
            for (std::size_t s = 0; s < values; ++s)
                w.push_back(static_cast<std::uint16_t>(sample_value(k, b, s) << 1 | 0xE001));
        }
        // The closing filler words come after every channel's packet of the block.
        w.insert(w.end(), closing, filler);
    }
    w.insert(w.end(), foot, filler);
    return w;
}

// The event of the default layout: 3 header words, blocks closed by one
// word, one trailing word.
Words standard(std::size_t channels, std::size_t blocks, std::size_t values) {
    // The length is 3 + blocks * (channels * (values + 1) + 1) + 1 words. For (4, 3, 32) that is 3
    // + 3 * 133 + 1 = 403 words, the 806 bytes checked in the first test.
    return regular(3, channels, blocks, values, 1, 1);
}

// Grows the event with filler words up to `total` words, to reach a chosen byte length.
Words padded(Words w, std::size_t total) {
    w.resize(total, filler);
    return w;
}

// Builds the expected data of channel k: its values block by block, in the order `regular` writes
// them.
std::vector<float> values_of(std::size_t k, std::size_t blocks, std::size_t values) {
    std::vector<float> v;
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t s = 0; s < values; ++s) v.push_back(sample_value(k, b, s));
    return v;
}

}  // namespace

TEST(Korrimv3, FourChannelsThreeWindows) {
    const Words words = standard(4, 3, 32);
    ASSERT_EQ(words.size() * 2, 806u);
    const auto event = parse_korrimv3(velkacq::testing::be_bytes(words), params());
    ASSERT_TRUE(event.has_value()) << message(event.error());
    ASSERT_EQ(event->data.size(), 4u);
    std::vector<std::uint16_t> time;
    // Time indices run on across windows, so 3 labels of 32 samples give 0 to 95 for each channel.
    for (std::uint16_t t = 0; t < 96; ++t) time.push_back(t);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(event->data[k], values_of(k, 3, 32)) << k;
        EXPECT_EQ(event->window_labels[k], (std::vector<std::uint16_t>{5, 6, 7}));
        EXPECT_EQ(event->time[k], time);
    }
}

// With one sample per packet, 38 bytes are 19 words. Both 2 channels over 3 blocks (3 + 3 * 5 + 1)
// and 1 channel over 5 blocks (3 + 5 * 3 + 1) fill that exactly.
TEST(Korrimv3, SharedLengthTakesMostChannels) {
    const Params acquisition = params({}, 1);
    const Korrimv3Params p = korrimv3_params(acquisition);
    const auto k = korrimv3_table(acquisition, p, 38);
    ASSERT_TRUE(k.has_value());
    const auto list = k->table.candidates(38);
    EXPECT_EQ(std::vector<GeometryCandidate>(list.begin(), list.end()),
              (std::vector<GeometryCandidate>{{2, 3}, {1, 5}}));
    // Of the two candidates, the one with more channels is chosen.
    EXPECT_EQ(korrimv3_geometry(38, *k, p), (GeometryCandidate{2, 3}));
    // Each channel takes one header word and one sample word.
    EXPECT_EQ(k->words_per_channel, 2u);
}

TEST(Korrimv3, LayoutVariants) {
    struct Case {
        std::string name;
        Params params;
        Words words;
        Labels labels;
        std::size_t values_per_packet;
        std::size_t regular_blocks = 0;  // data checked value by value when not 0
    };
    // These are the labels `regular` gives three blocks, on every channel.
    const Labels three(4, {5, 6, 7});

    Words channel3 = standard(2, 3, 1);
    // Blocks are 5 words here, so index 10 is the header of channel 1 in the second block. Channel
    // 1 loses label 6, and channel 3, past the two channels the length selects, gains it.
    channel3[3 + 5 + 2] = header(3, 6);

    Words closing_packets = standard(4, 3, 0);
    // Packets here are headers only and each block is 5 words. Index 3 + 5b + 4 is each block's
    // closing word, which becomes a channel 2 header with label 9.
    for (std::size_t b = 0; b < 3; ++b) closing_packets[3 + b * 5 + 4] = header(2, 9);

    // In "area starts a word later", two blocks behind four head words are padded to 403 words,
    // the length of the default event, and only the two written blocks are expected. In "first
    // headers inside a short area", 302 head words still pass with no labels, while 303 is refused
    // in Failures.
    const Case cases[] = {
        {"length 38 read as (2, 3)", params({}, 1), standard(2, 3, 1), {{5, 6, 7}, {5, 6, 7}, {}, {}}, 1, 3},
        {"packet names a channel past the selected count",
         params({}, 1),
         channel3,
         {{5, 6, 7}, {5, 7}, {}, {6}},
         1},
        {"window count far above the events", params({}, 32, 4, big), standard(4, 3, 32), three, 32, 3},
        {"area starts a word later", params({set("n_event_headers", 4)}),
         padded(regular(4, 4, 2, 32, 1, 0), 403), Labels(4, {5, 6}), 32, 2},
        {"area runs to the last word", params({set("n_footer_words", 1)}), standard(4, 3, 32), three, 32, 3},
        {"closing word read as a packet",
         params({}, 0),
         closing_packets,
         {{5, 6, 7}, {5, 6, 7}, {5, 9, 6, 9, 7, 9}, {5, 6, 7}},
         0},
        {"first headers inside a short area", params({set("n_event_headers", 302)}), standard(4, 3, 32),
         Labels(4), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = parse_korrimv3(velkacq::testing::be_bytes(c.words), c.params);
        ASSERT_TRUE(event.has_value()) << message(event.error());
        ASSERT_EQ(event->data.size(), c.params.channels);
        EXPECT_EQ(event->window_labels, c.labels);
        for (std::size_t k = 0; k < c.labels.size(); ++k) {
            // Data length follows the words each packet holds, while time length follows the
            // samples parameter. With samples 0, both are empty.
            EXPECT_EQ(event->data[k].size(), c.labels[k].size() * c.values_per_packet) << k;
            EXPECT_EQ(event->time[k].size(), c.labels[k].size() * c.params.samples) << k;
            if (c.regular_blocks != 0 && !c.labels[k].empty()) {
                // Values are only checked where the blocks keep `regular`'s layout; the altered
                // cases compare labels and sizes only.
                EXPECT_EQ(event->data[k], values_of(k, c.regular_blocks, c.values_per_packet)) << k;
            }
        }
    }
}

TEST(Korrimv3, BitFieldsFollowTheParameters) {
    // Two channels, one window: the lone candidate of 22 bytes is (2, 1).
    struct Case {
        std::string name;
        std::vector<ExtraEntry> extra;
        Words packet0, packet1;  // header, then two samples
        std::vector<float> data0, data1;
        std::uint16_t label0, label1;
    };
    // In "defaults", header 0x0408 names channel 1 (bit 10) with label 4 (0x08 >> 1), and samples
    // 6 and 8 read as 3 and 4. A mask selects the bits and a one-bit shift follows. Under windmask
    // 0x00F0, 0x0036 & 0x00F0 = 0x30 gives label 0x18. Under datamask 0x00FF, 0x01F2 keeps 0xF2,
    // which reads as 0x79. With n_last_bits 0 nothing is shifted, so 0x0006 is label 6.
    const Case cases[] = {
        {"defaults", {}, {0x0006, 0x0002, 0x0004}, {0x0408, 0x0006, 0x0008}, {1, 2}, {3, 4}, 3, 4},
        {"channel field",
         {set("chanmask", 0x4000), set("chan_shift", 14)},
         {0x0406, 0, 0},
         {0x4008, 2, 2},
         {0, 0},
         {1, 1},
         3,
         4},
        {"window mask", {set("windmask", 0x00F0)}, {0x0036, 0, 0}, {0x0448, 0, 0}, {0, 0}, {0, 0}, 0x18, 0x20},
        {"data mask",
         {set("datamask", 0x00FF)},
         {0x0000, 0x01F2, 0x0200},
         {0x0400, 0x00FE, 0},
         {0x79, 0},
         {0x7F, 0},
         0,
         0},
        {"last bits",
         {set("n_last_bits", 0)},
         {0x0006, 0x0002, 0x0003},
         {0x0408, 0x0010, 0},
         {2, 3},
         {16, 0},
         6,
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three head words, two packets of three words, then two filler words make 11 words, the
        // 22 bytes named above.
        Words words(3, filler);
        words.insert(words.end(), c.packet0.begin(), c.packet0.end());
        words.insert(words.end(), c.packet1.begin(), c.packet1.end());
        words.insert(words.end(), 2, filler);  // the block's closing word and the trailer
        // The event has two samples, two channels and two windows.
        const auto event = parse_korrimv3(velkacq::testing::be_bytes(words), params(c.extra, 2, 2, 2));
        ASSERT_TRUE(event.has_value()) << message(event.error());
        EXPECT_EQ(event->data[0], c.data0);
        EXPECT_EQ(event->data[1], c.data1);
        EXPECT_EQ(event->window_labels[0], (std::vector<std::uint16_t>{c.label0}));
        EXPECT_EQ(event->window_labels[1], (std::vector<std::uint16_t>{c.label1}));
    }
}

TEST(Korrimv3, Failures) {
    struct Case {
        std::string name;
        Params params;
        std::vector<std::uint8_t> bytes;
        ParsingError expected;
    };
    // The 403-word default event that most cases reuse.
    const auto event806 = velkacq::testing::be_bytes(standard(4, 3, 32));
    // The wider channel mask takes bit 12 as well, so header(4, ...) reads as channel 4, one past
    // the four channels.
    const std::vector<ExtraEntry> wide_channel{set("chanmask", 0x1C00)};
    Words channel4_first = standard(4, 3, 32);
    // Index 36 is the header of channel 1 in the first block.
    channel4_first[3 + 33] = header(4, 5);
    Words channel4_late = standard(4, 3, 32);
    // Two blocks of 133 words come first, so this is the header of channel 3 in the third block,
    // late in the event.
    channel4_late[3 + 2 * 133 + 3 * 33] = header(4, 7);

    // In "length without a key", 405 words match no geometry. In "footer longer than the event",
    // 405 is more than the 403 words. In "area starting past its end", there are 404 head words.
    // With 2^20 channels, the error is InvalidChannel rather than a length error.
    const Case cases[] = {
        {"empty", params(), {}, ParsingError::MissingData},
        {"odd length", params(), {1, 2, 3, 4, 5}, ParsingError::UnexpectedLength},
        {"length without a key", params(), velkacq::testing::be_bytes(padded(standard(4, 3, 32), 405)),
         ParsingError::UnexpectedLength},
        {"all eight windows", params(), velkacq::testing::be_bytes(standard(4, 8, 32)),
         ParsingError::UnexpectedLength},
        {"one window", params({}, 32, 4, 1), event806, ParsingError::UnexpectedLength},
        {"no channels", params({}, 32, 0, 8), event806, ParsingError::UnexpectedLength},
        {"first header names a channel past the acquisition's", params(wide_channel),
         velkacq::testing::be_bytes(channel4_first), ParsingError::InvalidChannel},
        {"late header names a channel past the acquisition's", params(wide_channel),
         velkacq::testing::be_bytes(channel4_late), ParsingError::InvalidChannel},
        {"no candidate fits its block", params({set("n_window_headers", 1000)}, 1),
         velkacq::testing::be_bytes(standard(2, 3, 1)), ParsingError::UnexpectedLength},
        // Limits of the parameters and of the block area.
        {"no footer word", params({set("n_footer_words", 0)}), event806, ParsingError::UnexpectedLength},
        {"footer longer than the event", params({set("n_footer_words", 405)}), event806,
         ParsingError::UnexpectedLength},
        {"area starting past its end", params({set("n_event_headers", 404)}), event806,
         ParsingError::UnexpectedLength},
        {"area too short for the first headers", params({set("n_event_headers", 303)}), event806,
         ParsingError::UnexpectedLength},
        {"packets of no words", params({set("n_channel_headers", 0)}, 0),
         velkacq::testing::be_bytes(Words(6, 0)), ParsingError::UnexpectedLength},
        // Wrapped, 2^64 - 1 + 32 would be 31 words a packet, and 758 bytes (4, 3).
        {"words per packet past 64 bits", params({set("n_channel_headers", max)}),
         velkacq::testing::be_bytes(standard(4, 3, 30)), ParsingError::UnexpectedLength},
        // Wrapped, key(1, 1) would be 806.
        {"key past 64 bits", params({}, (std::uint64_t{1} << 63) + 397), event806,
         ParsingError::UnexpectedLength},
        {"more channels than any packet or word could name", params({}, 32, 1u << 20, 8), event806,
         ParsingError::InvalidChannel},
        {"table corner past 64 bits", params({}, 32, big, big), event806, ParsingError::UnexpectedLength},
    };
    // Every case must fail, and with exactly its error kind.
    for (const auto& c : cases) {
        const auto event = parse_korrimv3(c.bytes, c.params);
        ASSERT_FALSE(event.has_value()) << c.name;
        EXPECT_EQ(event.error(), c.expected) << c.name;
    }
}
