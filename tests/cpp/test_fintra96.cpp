/*
 * Tests the decoder that turns one raw byte event into per-channel sample, window-label and time
 * vectors, with six chips of 16 channels each by default. EventBuilder writes events from Layout
 * and Block values on its own, without the parser, so each test builds bytes and then checks what
 * parse_fintra96, or parse_fintra96_into on a reused record, returns for Params made by fintra.
 * Samples are written as inverted words, so plain_blocks gives channel c the value c after
 * decoding. A Layout and its Params must be given matching counts by hand, and a test that changes
 * one also changes the other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "parsing/fintra96.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;
using Floats = std::vector<float>;
// Fed to count parameters so that products and sums of counts overflow 64 bits in the overflow
// cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Wraps an integer as a YAML value for the extra Params entries, such as num_chips or data_mask.
YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }

// Builds Params for model "fintra96" from channel, window and sample counts; extra entries set
// further keys, and their layout keys must agree with the Layout used to build the bytes.
Params fintra(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
              std::vector<ExtraEntry> extra = {}) {
    return velkacq::testing::make_params("fintra96", channels, windows, samples, std::move(extra));
}

// Byte layout of an event, kept apart from the parser's own reading of it.
struct Layout {
    // Defaults match what the parser uses when Params carry no layout keys. Chip headers, chip
    // footers and event footers count bytes.
    std::uint64_t n_chip_headers = 1;
    std::uint64_t n_chip_footers = 3;
    // Window headers and footers count 16-bit words.
    std::uint64_t n_window_headers = 1;
    std::uint64_t n_window_footers = 1;
    std::uint64_t n_event_footers = 2;
};

// By default the header's high byte is the channel field and its low byte is the first window
// label, e.g. 0x0305 names field 3 starting at window 5.
struct Block {
    std::uint16_t header;
    Words samples;  // with no header word, samples[0] stands in its place
};

// Packets accumulate in call order, and finish appends the event footer to the same buffer.
class EventBuilder {
public:
    explicit EventBuilder(Layout layout = {}) : g_(layout) {}

    // With no chip header bytes, no chip byte is written and the parser takes the chip id from the
    // first word instead.
    EventBuilder& packet(std::uint8_t chip_byte, const std::vector<Block>& blocks) {
        if (g_.n_chip_headers > 0) {
            bytes_.push_back(chip_byte);
            // The chip byte fills the first header slot, so only the remaining n - 1 bytes are
            // filler.
            filler(g_.n_chip_headers - 1);
        }
        for (const auto& b : blocks) {
            if (g_.n_window_headers > 0) {
                word(b.header);
                // Header words after the first carry no meaning, so a fixed pattern is enough.
                for (std::uint64_t k = 1; k < g_.n_window_headers; ++k) word(0x5A5A);
            }
            // Each block holds every sample word as given; tests size samples as windows * samples
            // themselves.
            for (auto w : b.samples) word(w);
            for (std::uint64_t k = 0; k < g_.n_window_footers; ++k) word(0x5A5A);
        }
        filler(g_.n_chip_footers);
        return *this;
    }

    // Returns a copy, so calling finish again would append a second footer.
    std::vector<std::uint8_t> finish() {
        filler(g_.n_event_footers);
        return bytes_;
    }

private:
    // Little-endian order, low byte first, matching the parser's word reading.
    void word(std::uint16_t w) {
        bytes_.push_back(static_cast<std::uint8_t>(w & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    // Bytes the parser must not read: any value decodes the same.
    void filler(std::uint64_t n) { bytes_.insert(bytes_.end(), n, 0xA5); }

    Layout g_;
    std::vector<std::uint8_t> bytes_;
};

// `count` blocks naming channel fields 0 .. count-1, with first window s.
std::vector<Block> plain_blocks(std::size_t count, std::size_t window_samples, std::uint16_t s = 0) {
    // Samples 0xFFFF - j invert to j, which the default 0x3FF mask leaves unchanged, so block j
    // decodes to the value j, e.g. j = 3 gives header 0x0300 and samples 0xFFFC.
    std::vector<Block> blocks;
    for (std::size_t j = 0; j < count; ++j)
        blocks.push_back({static_cast<std::uint16_t>((j << 8) | s),
                          Words(window_samples, static_cast<std::uint16_t>(0xFFFF - j))});
    return blocks;
}

// On an unexpected success EXPECT_FALSE has already failed, and UnsupportedModel is returned so
// the caller still has an error to compare.
ParsingError error_of(const std::vector<std::uint8_t>& raw, const Params& p) {
    auto r = parse_fintra96(raw, p);
    EXPECT_FALSE(r.has_value());
    return r ? ParsingError::UnsupportedModel : r.error();
}

// The record always has 96 entries per vector, whatever the Params channel count, and events built
// here carry no ECC errors.
void expect_96_channels(const Fintra96Event& e) {
    EXPECT_EQ(e.data.size(), 96u);
    EXPECT_EQ(e.window_labels.size(), 96u);
    EXPECT_EQ(e.time.size(), 96u);
    ASSERT_EQ(e.ecc_errors.size(), 96u);
    for (const auto& list : e.ecc_errors) EXPECT_TRUE(list.empty());
}

}  // namespace

// One packet is 1 chip byte + 16 blocks * (1 + 8 + 1) words * 2 + 3 footer bytes = 324, plus the 2
// event footer bytes = 326; only chip 0's channels 0..15 get data.
TEST(Fintra96Sizes, DefaultsGivePacketsOf324Bytes) {
    const Params p = fintra(96, 4, 2);
    std::vector<std::uint8_t> one = EventBuilder().packet(0, plain_blocks(16, 8)).finish();
    ASSERT_EQ(one.size(), 326u);
    auto r = parse_fintra96(one, p);
    ASSERT_TRUE(r.has_value());
    expect_96_channels(*r);
    for (std::size_t c = 0; c < 16; ++c) {
        EXPECT_EQ(r->data[c], Floats(8, static_cast<float>(c))) << c;
        EXPECT_EQ(r->window_labels[c], (Words{0, 1, 2, 3}));
        EXPECT_EQ(r->time[c], (Words{0, 1, 2, 3, 4, 5, 6, 7}));
    }
    for (std::size_t c = 16; c < 96; ++c) EXPECT_TRUE(r->data[c].empty());

    EventBuilder six;
    // Six packets give 6 * 324 + 2 = 1946 bytes, and chip k's base k * 16 spreads them over all 96
    // channels.
    for (std::uint8_t chip = 0; chip < 6; ++chip) six.packet(chip, plain_blocks(16, 8));
    std::vector<std::uint8_t> all = six.finish();
    ASSERT_EQ(all.size(), 1946u);
    r = parse_fintra96(all, p);
    ASSERT_TRUE(r.has_value());
    for (std::size_t c = 0; c < 96; ++c) {
        EXPECT_EQ(r->data[c], Floats(8, static_cast<float>(c % 16))) << c;
        EXPECT_EQ(r->time[c].size(), 8u);
    }

    // Only the footer: no chip packet.
    r = parse_fintra96(std::vector<std::uint8_t>{0xAA, 0xBB}, p);
    // A lone event footer is a valid event with no chip packet, and every channel stays empty.
    ASSERT_TRUE(r.has_value());
    expect_96_channels(*r);
    for (std::size_t c = 0; c < 96; ++c) {
        EXPECT_TRUE(r->data[c].empty());
        EXPECT_TRUE(r->window_labels[c].empty());
        EXPECT_TRUE(r->time[c].empty());
    }
}

// Valid lengths are 2 + 324n; 4, 324, 328, 652 and 1948 each miss that grid by two bytes.
TEST(Fintra96Sizes, LengthsOffThePacketGridFail) {
    const Params p = fintra(96, 4, 2);
    for (std::size_t len : {4u, 324u, 328u, 652u, 1948u})
        EXPECT_EQ(error_of(std::vector<std::uint8_t>(len, 0), p), ParsingError::UnexpectedLength) << len;
}

// Channel = (chip byte & 0x3F) * 16 + field: 0x41 gives chip 1 and channel 19, 0xC0 gives chip 0
// and channel 3, 0x05 gives channel 83.
TEST(Fintra96Blocks, HeaderGivesChannelAndFirstWindow) {
    const Params p = fintra(96, 4, 2);
    struct Case {
        std::uint8_t chip_byte;
        std::size_t channel;
    };
    // Only the six low bits of byte 0 are the chip id.
    for (const Case& c : {Case{0x00, 3}, Case{0x41, 19}, Case{0xC0, 3}, Case{0x05, 83}}) {
        auto blocks = plain_blocks(16, 8);
        std::swap(blocks[0], blocks[3]);  // blocks need not be in channel order
        // Field 3, first window 5; with 4 windows the labels run 5 mod 4 = 1, then 2, 3, 0.
        blocks[0].header = 0x0305;
        auto r = parse_fintra96(EventBuilder().packet(c.chip_byte, blocks).finish(), p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->window_labels[c.channel], (Words{1, 2, 3, 0})) << int(c.chip_byte);
        EXPECT_EQ(r->time[c.channel], (Words{0, 1, 2, 3, 4, 5, 6, 7}));
        // The data is 3 because block 3's samples were swapped into slot 0.
        EXPECT_EQ(r->data[c.channel], Floats(8, 3.0f));
    }
}

TEST(Fintra96Blocks, SamplesAreInvertedThenMasked) {
    struct Case {
        std::vector<ExtraEntry> extra;
        Words samples;
        Floats expected;
    };
    // Each sample is inverted and then masked: 0x0001 becomes 0xFFFE, and 0xFFFE & 0x3FF = 1022;
    // under mask 0x1000F the bit above 16 changes nothing, so 0xFFF5 becomes 0x000A = 10.
    const Case cases[] = {
        {{}, {0xFC00, 0x0000, 0xFFFF, 0x0001}, {1023, 1023, 0, 1022}},
        {{{"data_mask", u(0xFFFF)}}, {0x0000, 0xFFFF, 0x1234}, {65535, 0, 0xEDCB}},
        {{{"data_mask", u(0x1000F)}}, {0x0000, 0xFFF5}, {15, 10}},
    };
    for (const auto& c : cases) {
        // Six channels give one channel per chip, and one window makes the block hold every
        // sample.
        const Params p = fintra(6, 1, c.samples.size(), c.extra);
        auto r = parse_fintra96(EventBuilder().packet(0, {{0x0000, c.samples}}).finish(), p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->data[0], c.expected);
    }
}

TEST(Fintra96Blocks, ChannelsAppendInBlockOrder) {
    // Channel 2 named by two blocks of two packets; channel 0 by none.
    const Params p = fintra(12, 2, 1);  // two channels per chip
    // Twelve channels give two per chip, so chip 1 has base 2: header 0x0001 names channel 2
    // starting at window 1, and 0x0100 names channel 3.
    auto raw = EventBuilder()
                   .packet(1, {{0x0001, {0xFFFE, 0xFFFD}}, {0x0100, {0xFFFC, 0xFFFB}}})
                   .packet(1, {{0x0000, {0xFFFA, 0xFFF9}}, {0x0101, {0xFFF8, 0xFFF7}}})
                   .finish();
    auto r = parse_fintra96(raw, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[2], (Floats{1, 2, 5, 6}));
    EXPECT_EQ(r->window_labels[2], (Words{1, 0, 0, 1}));
    // Label 0 sits one window after the first label 1 (mod 2), so its sample gets time 1, in both
    // blocks that name channel 2.
    EXPECT_EQ(r->time[2], (Words{0, 1, 1, 0}));  // relative to the first label, 1
    EXPECT_EQ(r->data[3], (Floats{3, 4, 7, 8}));
    EXPECT_TRUE(r->data[0].empty());
}

// Chip 5 has base 40, and 40 + 9 = 49 lies beyond 48, so data and labels are kept there but no
// time axis is built.
TEST(Fintra96Blocks, TimeAxisOnlyBelowParamsChannels) {
    // 48 channels over 6 chips: 8 per chip; chip 5 with field 9 lands on 49.
    const Params p = fintra(48, 2, 1);
    auto blocks = plain_blocks(8, 2);
    blocks[7].header = 0x0900;
    auto r = parse_fintra96(EventBuilder().packet(5, blocks).finish(), p);
    ASSERT_TRUE(r.has_value());
    expect_96_channels(*r);
    EXPECT_EQ(r->data[49], Floats(2, 7.0f));
    EXPECT_EQ(r->window_labels[49], (Words{0, 1}));
    EXPECT_TRUE(r->time[49].empty());
    EXPECT_EQ(r->time[46], (Words{0, 1}));  // chip 5, field 6
    // Empty because block 7, which would name 47, now names 49.
    EXPECT_TRUE(r->data[47].empty());
}

// The same bytes are refused under 97 channels even when the event is only its footer, yet a block
// naming channel 96 reports InvalidChannel rather than MissingData.
TEST(Fintra96Blocks, NinetySevenChannelsFailAfterDecoding) {
    // 97 / 6 is still 16 per chip, so the packet is the default one.
    const Params p = fintra(97, 4, 2);
    auto good = EventBuilder().packet(0, plain_blocks(16, 8)).finish();
    EXPECT_EQ(error_of(good, p), ParsingError::MissingData);
    EXPECT_EQ(error_of({0, 0}, p), ParsingError::MissingData);

    auto blocks = plain_blocks(16, 8);
    blocks[15].header = 0x6000;  // field 96
    EXPECT_EQ(error_of(EventBuilder().packet(0, blocks).finish(), p), ParsingError::InvalidChannel);
    EXPECT_TRUE(parse_fintra96(good, fintra(96, 4, 2)).has_value());
}

TEST(Fintra96Blocks, ChannelsAtOrBeyond96Fail) {
    const Params p = fintra(96, 4, 2);
    struct Case {
        std::uint8_t chip_byte;
        std::size_t block;
        std::uint16_t header;
    };
    // Chip 0x3F has base 63 * 16 = 1008; each case has a channel of 96 or more.
    const Case cases[] = {
        {0, 15, 0x6000},  // field 96
        {0, 0, 0xFF00},   // field 255
        {6, 0, 0x0000},   // chip base 96
        {5, 15, 0x1000},  // 80 + 16
        {0x3F, 0, 0x0000},
    };
    for (const auto& c : cases) {
        auto blocks = plain_blocks(16, 8);
        blocks[c.block].header = c.header;
        EXPECT_EQ(error_of(EventBuilder().packet(c.chip_byte, blocks).finish(), p),
                  ParsingError::InvalidChannel)
            << int(c.chip_byte) << " " << c.header;
    }
    // Chip 5, field 15 is channel 95, the last one.
    auto r = parse_fintra96(EventBuilder().packet(5, plain_blocks(16, 8)).finish(), p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[95], Floats(8, 15.0f));
}

// The channel is computed in 16 bits: chip 1's base 16 plus field 0xFFF0 gives 0x10000, which
// wraps to 0, and the label 0xF0 mod 2 = 0 starts the window run at 0.
TEST(Fintra96Blocks, ChannelArithmeticIs16Bit) {
    // A full 16-bit channel field plus chip base 16 wraps 0xFFF0 onto channel 0.
    const std::vector<ExtraEntry> wide = {{"chanmask", u(0xFFFF)}, {"chan_shift", u(0)}};
    std::vector<Block> blocks;
    // With chanmask 0xFFFF and shift 0 the whole header is the field, so block j names channel 16
    // + j.
    for (std::uint16_t j = 0; j < 16; ++j) blocks.push_back({j, {0xFFFF, 0xFFFF}});
    blocks[0] = {0xFFF0, {0xFFFE, 0xFFFD}};
    auto r = parse_fintra96(EventBuilder().packet(1, blocks).finish(), fintra(96, 2, 1, wide));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[0], (Floats{1, 2}));
    EXPECT_EQ(r->window_labels[0], (Words{0, 1}));  // first window 0xF0
    EXPECT_EQ(r->data[17].size(), 2u);

    // 65535 channels per chip: chip 1 has base 65535, so field 1 wraps to
    // channel 0 and field 0 stays out of range.
    const Params p = fintra(65535, 0, 0, {{"num_chips", u(1)}, {"n_window_footers", u(0)}});
    // One block per channel of the chip; field 1 plus base 65535 wraps to channel 0.
    std::vector<Block> many(65535, Block{0x0100, {}});
    const Layout no_footer{.n_window_footers = 0};
    // Every block passes the channel test; only the time axis (65535 > 96) fails.
    EXPECT_EQ(error_of(EventBuilder(no_footer).packet(1, many).finish(), p), ParsingError::MissingData);
    // Field 0 plus base 65535 stays at 65535, which is out of range.
    many[1].header = 0x0000;
    EXPECT_EQ(error_of(EventBuilder(no_footer).packet(1, many).finish(), p), ParsingError::InvalidChannel);
}

TEST(Fintra96Labels, NoLabelsWhenWindowsWrapToZeroOrRunPasses65535) {
    // windows 0: blocks are header and footer only.
    auto r = parse_fintra96(EventBuilder().packet(0, {{0x0003, {}}}).finish(), fintra(6, 0, 7));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->data[0].empty());
    EXPECT_TRUE(r->window_labels[0].empty());
    EXPECT_TRUE(r->time[0].empty());

    // windows 65536: W = 0, the samples are kept.
    Words samples(65536, 0xFFFF);
    samples[65535] = 0xFFFE;
    // The window count is taken in 16 bits: 65536 gives W = 0, so no labels or time, but every
    // sample is still decoded.
    r = parse_fintra96(EventBuilder().packet(0, {{0x0003, samples}}).finish(), fintra(6, 65536, 1));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->data[0].size(), 65536u);
    EXPECT_EQ(r->data[0][65535], 1.0f);
    EXPECT_TRUE(r->window_labels[0].empty());
    EXPECT_TRUE(r->time[0].empty());

    // windows 65540: W = 4.
    r = parse_fintra96(EventBuilder().packet(0, {{0x0002, Words(65540, 0)}}).finish(), fintra(6, 65540, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->window_labels[0], (Words{2, 3, 0, 1}));
    EXPECT_EQ(r->time[0], (Words{0, 1, 2, 3}));

    struct Case {
        std::uint16_t header;
        Words labels;
    };
    // With the whole header as the window field and no channel bits, each block names channel 0
    // and its header is the first label.
    const std::vector<ExtraEntry> wide = {{"windmask", u(0xFFFF)}, {"chanmask", u(0)}};
    // 0xFFFB + 4 = 65535 keeps the labels, and 0xFFFB mod 4 = 3 starts them; 0xFFFC + 4 = 65536
    // and beyond drop them, while the data stays.
    for (const Case& c : {Case{0xFFFB, {3, 0, 1, 2}}, Case{0xFFFC, {}}, Case{0xFFFF, {}}}) {
        r = parse_fintra96(EventBuilder().packet(0, {{c.header, Words(8, 0xFFFE)}}).finish(),
                           fintra(6, 4, 2, wide));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->data[0], Floats(8, 1.0f)) << c.header;
        EXPECT_EQ(r->window_labels[0], c.labels) << c.header;
        EXPECT_EQ(r->time[0].size(), c.labels.size() * 2);
    }
}

TEST(Fintra96Failures, LengthTestsComeFirst) {
    struct Case {
        std::size_t length;
        std::vector<ExtraEntry> extra;
        ParsingError expected;
    };
    // Every case fails on its length alone: an empty event is MissingData whatever num_chips is,
    // and 1, 2, 3 or 330 bytes miss the grid for their footer counts.
    const Case cases[] = {
        {0, {}, ParsingError::MissingData},
        {0, {{"num_chips", u(0)}}, ParsingError::MissingData},
        {3, {}, ParsingError::UnexpectedLength},
        {1, {{"n_event_footers", u(1)}}, ParsingError::UnexpectedLength},
        {2, {{"n_event_footers", u(4)}}, ParsingError::UnexpectedLength},
        {330, {}, ParsingError::UnexpectedLength},
    };
    for (const auto& c : cases) {
        const Params p = fintra(96, 4, 2, c.extra);
        // All-0xFF bytes would name channel 255 in every block.
        EXPECT_EQ(error_of(std::vector<std::uint8_t>(c.length, 0xFF), p), c.expected) << c.length;
    }
    // A block with a bad channel in an event of the wrong length: the length wins.
    auto blocks = plain_blocks(16, 8);
    // The length test wins over the channel test: a 328-byte event whose block names channel 255
    // still reports UnexpectedLength.
    blocks[0].header = 0xFF00;
    auto raw = EventBuilder().packet(0, blocks).finish();
    raw.push_back(0);
    raw.push_back(0);
    EXPECT_EQ(error_of(raw, fintra(96, 4, 2)), ParsingError::UnexpectedLength);
}

TEST(Fintra96Failures, ParametersBeyondLimitsAreRefused) {
    struct Case {
        const char* what;
        Params params;
        std::size_t length;
    };
    // Each case makes a packet or block size of zero, or overflows 64 bits, such as 2^32 * 2^32
    // samples per block. The last is two 68-byte packets plus 2 bytes = 138, where 32 * 65535 =
    // 2,097,120 labels exceed both 69 words and 2^20.
    const Case cases[] = {
        {"no chips", fintra(96, 4, 2, {{"num_chips", u(0)}}), 326},
        {"chip size 0", fintra(0, 4, 2, {{"n_chip_headers", u(0)}, {"n_chip_footers", u(0)}}), 2},
        {"block of 0 words", fintra(96, 0, 5, {{"n_window_headers", u(0)}, {"n_window_footers", u(0)}}), 6},
        {"window samples overflow", fintra(96, 1ull << 32, 1ull << 32), 2},
        {"block words overflow", fintra(96, kMax, 1), 2},
        {"chip size overflow", fintra(kMax, 1, 1, {{"num_chips", u(1)}}), 2},
        {"header bytes overflow", fintra(96, 4, 2, {{"n_chip_headers", u(kMax)}}), 2},
        {"footer words overflow", fintra(96, 4, 2, {{"n_window_footers", u(kMax)}}), 2},
        // Windows of no samples: 32 blocks of 2 words would ask for 65535 labels
        // each, beyond both the event's words and 2^20.
        {"labels outnumber words", fintra(96, 65535, 0), 138},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(std::vector<std::uint8_t>(c.length, 0), c.params), ParsingError::UnexpectedLength)
            << c.what;

    // Zero-word blocks are fine while the event holds no chip packet.
    const Params empty_blocks = fintra(96, 0, 5, {{"n_window_headers", u(0)}, {"n_window_footers", u(0)}});
    // With only the event footer no block is read, so the zero block size raises no error.
    EXPECT_TRUE(parse_fintra96(std::vector<std::uint8_t>{0, 0}, empty_blocks).has_value());
    // Windows of no samples are fine while their labels fit in the event.
    auto r = parse_fintra96(EventBuilder().packet(0, {{0x0001, {}}}).finish(), fintra(6, 2, 0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->window_labels[0], (Words{1, 0}));
    EXPECT_TRUE(r->time[0].empty());
}

TEST(Fintra96Params, LayoutFollowsTheParameters) {
    struct Case {
        const char* what;
        std::vector<ExtraEntry> extra;
        Layout layout;
        std::uint64_t channels;  // windows 2, samples 1
        std::uint8_t chip_byte;
        std::vector<Block> blocks;
        std::size_t channel;
        Floats data;
        Words labels;
    };
    // Worked cases: for "chip id from the first word" no chip byte is written, so 0x0002 & 0x3F =
    // 2 gives base 4 and block 0x0100 lands on channel 5. For "channel field", (0x0213 & 0x00F0)
    // >> 4 = 1 and 3 mod 2 = 1 starts the labels. For "shift uses four bits", 17 acts as 1, so (3
    // & 6) >> 1 = 1.
    const Case cases[] = {
        {"three chips",
         {{"num_chips", u(3)}},
         {},
         6,
         2,
         {{0x0000, {0xFFFF, 0xFFFE}}, {0x0101, {0xFFFD, 0xFFFC}}},
         5,
         {2, 3},
         {1, 0}},
        {"chip header bytes",
         {{"n_chip_headers", u(5)}},
         {.n_chip_headers = 5},
         6,
         1,
         {{0x0001, {0xFFFE, 0xFFFD}}},
         1,
         {1, 2},
         {1, 0}},
        {"chip id from the first word",
         {{"n_chip_headers", u(0)}, {"n_chip_footers", u(2)}},
         {.n_chip_headers = 0, .n_chip_footers = 2},
         12,
         0,
         {{0x0002, {0xFFFE, 0xFFFD}}, {0x0100, {0xFFFC, 0xFFFB}}},
         5,
         {3, 4},
         {0, 1}},
        {"chip footer bytes",
         {{"n_chip_footers", u(1)}},
         {.n_chip_footers = 1},
         6,
         0,
         {{0x0000, {0xFFFE, 0xFFFD}}},
         0,
         {1, 2},
         {0, 1}},
        {"header word is a sample",
         {{"n_window_headers", u(0)}},
         {.n_window_headers = 0},
         6,
         0,
         {{0, {0x0001, 0xFFF0}}},
         0,
         {1022, 15},
         {1, 0}},
        {"extra header words",
         {{"n_window_headers", u(3)}},
         {.n_window_headers = 3},
         6,
         0,
         {{0x0001, {0xFFFE, 0xFFFD}}},
         0,
         {1, 2},
         {1, 0}},
        {"no block footer",
         {{"n_window_footers", u(0)}},
         {.n_window_footers = 0},
         12,
         0,
         {{0x0000, {0xFFFF, 0xFFFF}}, {0x0101, {0xFFFE, 0xFFFD}}},
         1,
         {1, 2},
         {1, 0}},
        {"block footer words",
         {{"n_window_footers", u(5)}},
         {.n_window_footers = 5},
         6,
         0,
         {{0x0000, {0xFFFE, 0xFFFD}}},
         0,
         {1, 2},
         {0, 1}},
        {"no event footer",
         {{"n_event_footers", u(0)}},
         {.n_event_footers = 0},
         6,
         0,
         {{0x0000, {0xFFFE, 0xFFFD}}},
         0,
         {1, 2},
         {0, 1}},
        {"event footer as a string",
         {{"n_event_footers", YamlValue::of_string("0")}},
         {},
         6,
         0,
         {{0x0000, {0xFFFE, 0xFFFD}}},
         0,
         {1, 2},
         {0, 1}},
        {"channel field",
         {{"chanmask", u(0x00F0)}, {"chan_shift", u(4)}, {"windmask", u(0x000F)}},
         {},
         6,
         0,
         {{0x0213, {0xFFFE, 0xFFFD}}},
         1,
         {1, 2},
         {1, 0}},
        {"shift uses four bits",
         {{"chan_shift", u(17)}, {"chanmask", u(0x0006)}, {"windmask", u(0x0001)}},
         {},
         12,
         0,
         {{0x0003, {0xFFFE, 0xFFFD}}, {0x0000, {0xFFFF, 0xFFFF}}},
         1,
         {1, 2},
         {1, 0}},
    };
    // In "header word is a sample" the first sample 0x0001 serves as the header (field 0, window
    // 1) and is also decoded as a sample, ~0x0001 & 0x3FF = 1022.
    for (const auto& c : cases) {
        // For the string footer case the builder writes the default two footer bytes, so the parse
        // succeeds only if the string entry leaves that default in force.
        auto raw = EventBuilder(c.layout).packet(c.chip_byte, c.blocks).finish();
        auto r = parse_fintra96(raw, fintra(c.channels, 2, 1, c.extra));
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->data[c.channel], c.data) << c.what;
        EXPECT_EQ(r->window_labels[c.channel], c.labels) << c.what;
    }
}

// Each block is (1 + 4096 + 1) * 2 = 8196 bytes, each packet 1 + 16 * 8196 + 3 = 131140 bytes, and
// six packets plus the footer make 786842.
TEST(Fintra96FullSize, SixChipsOf4096Samples) {
    // windows * samples = 4096: the layout the word-code scan relies on.
    const Params p = fintra(96, 4, 1024);
    EventBuilder builder;
    for (std::uint8_t chip = 0; chip < 6; ++chip) {
        std::vector<Block> blocks;
        for (std::uint16_t j = 0; j < 16; ++j) {
            Words samples(4096);
            for (std::size_t k = 0; k < 4096; ++k)
                samples[k] = static_cast<std::uint16_t>(~(chip * 7 + j * 3 + k));
            blocks.push_back({static_cast<std::uint16_t>((j << 8) | chip), samples});
        }
        builder.packet(chip, blocks);
    }
    const auto raw = builder.finish();
    ASSERT_EQ(raw.size(), 786842u);
    // First sample of block 5 of packet 2 stands at 2 * 131140 + 5 * 8196 + 3.
    const std::size_t at = 2 * 131140 + 5 * 8196 + 3;
    EXPECT_EQ(raw[at] | (raw[at + 1] << 8), static_cast<std::uint16_t>(~(2 * 7 + 5 * 3)));

    auto r = parse_fintra96(raw, p);
    ASSERT_TRUE(r.has_value());
    expect_96_channels(*r);
    for (std::size_t chip = 0; chip < 6; ++chip) {
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t c = chip * 16 + j;
            ASSERT_EQ(r->data[c].size(), 4096u);
            for (std::size_t k = 0; k < 4096; ++k)
                ASSERT_EQ(r->data[c][k], static_cast<float>((chip * 7 + j * 3 + k) & 0x3FF)) << c << " " << k;
            Words labels;
            // The header's low byte is the chip number, so window labels start at chip mod 4.
            for (std::size_t w = 0; w < 4; ++w) labels.push_back((chip + w) % 4);
            EXPECT_EQ(r->window_labels[c], labels);
            ASSERT_EQ(r->time[c].size(), 4096u);
            for (std::size_t k = 0; k < 4096; ++k) ASSERT_EQ(r->time[c][k], k) << c;
        }
    }
}

// Windows of no samples carry labels without data. The labels may outnumber
// the event's words, up to 2^20 of them; beyond both, the event is refused.
TEST(Fintra96SamplesZero, LabelsBeyondTheWordsAreKeptUpToTheBound) {
    struct Case {
        const char* what;
        std::uint64_t channels, windows;
        std::size_t packets;            // of chips 0, 1, ..., one block each (channel field 0)
        std::size_t labelled_channels;  // channels 0 .. n-1 get `windows` labels each
    };
    // Nine channels over six chips give one channel per chip, so chips 0..5 name channels 0..5;
    // each packet is 1 + 4 + 3 = 8 bytes. The third case's 16 * 65535 = 1,048,560 labels stay just
    // under 2^20 = 1,048,576.
    const Case cases[] = {
        // 50 bytes: six chip packets of one block, 48 labels against 25 words
        {"six blocks of eight windows", 9, 8, 6, 6},
        {"one block of 65535 windows", 6, 65535, 1, 1},
        // 16 * 65535 labels: just below 2^20
        {"sixteen blocks of 65535 windows", 16 * 6, 65535, 0, 0},
    };
    for (const auto& c : cases) {
        EventBuilder builder;
        for (std::size_t k = 0; k < c.packets; ++k)
            builder.packet(static_cast<std::uint8_t>(k), {{0x0000, {}}});
        std::vector<std::uint8_t> raw = builder.finish();
        std::uint64_t blocks = c.packets;
        // Chips 0..5 reach only channels 0..5, so sixteen channels need one packet of sixteen
        // blocks on chip 0.
        if (c.packets == 0) {  // one packet of 16 blocks naming channels 0 .. 15
            raw = EventBuilder().packet(0, plain_blocks(16, 0)).finish();
            blocks = 16;
        }
        const auto r = parse_fintra96(raw, fintra(c.channels, c.windows, 0));
        ASSERT_TRUE(r.has_value()) << c.what;
        std::uint64_t labels = 0;
        for (std::size_t ch = 0; ch < 96; ++ch) {
            EXPECT_TRUE(r->data[ch].empty()) << c.what;
            EXPECT_TRUE(r->time[ch].empty()) << c.what;
            labels += r->window_labels[ch].size();
        }
        // The label total must equal blocks * windows, so no label may be dropped or put on
        // another channel.
        EXPECT_EQ(labels, blocks * c.windows) << c.what;
        const std::size_t named = c.packets == 0 ? 16 : c.labelled_channels;
        for (std::size_t ch = 0; ch < named; ++ch) {
            ASSERT_EQ(r->window_labels[ch].size(), c.windows) << c.what << " channel " << ch;
            EXPECT_EQ(r->window_labels[ch].front(), 0) << c.what;
            EXPECT_EQ(r->window_labels[ch].back(), c.windows - 1) << c.what;
        }
    }
    // The six-block event decodes to eight labels in each of channels 0 .. 5.
    EventBuilder builder;
    // Six 8-byte packets plus 2 footer bytes make 50 bytes, yet 48 labels are decoded.
    for (std::uint8_t k = 0; k < 6; ++k) builder.packet(k, {{0x0000, {}}});
    const auto raw = builder.finish();
    ASSERT_EQ(raw.size(), 50u);
    const auto r = parse_fintra96(raw, fintra(9, 8, 0));
    ASSERT_TRUE(r.has_value());
    for (std::size_t ch = 0; ch < 6; ++ch) EXPECT_EQ(r->window_labels[ch], (Words{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(r->window_labels[6].empty());

    // 17 blocks of 65535 windows pass 2^20 in a 72-byte event.
    auto blocks = plain_blocks(16, 0);
    // Two packets hold 32 blocks, so 32 * 65535 labels pass 2^20.
    const auto two = EventBuilder().packet(0, blocks).packet(0, blocks).finish();
    // One packet's 16 * 65535 labels stay under the bound; the result is tested through its bool
    // conversion.
    EXPECT_TRUE(parse_fintra96(EventBuilder().packet(0, blocks).finish(), fintra(96, 65535, 0)));
    EXPECT_FALSE(parse_fintra96(two, fintra(96, 65535, 0)));
    EXPECT_EQ(parse_fintra96(two, fintra(96, 65535, 0)).error(), ParsingError::UnexpectedLength);
}

TEST(Fintra96Into, UsedRecordDecodesLikeAFreshOne) {
    // Each event, decoded into a record left over from others (a larger one,
    // one whose decode failed), must match its fresh decode exactly.
    const Params p = fintra(12, 2, 1);
    // With two channels per chip, big names channels 0..3, small names only channel 7 (chip 3,
    // base 6, field 1), and chip 60's base 120 makes bad_channel fail with InvalidChannel.
    const auto big = EventBuilder().packet(0, plain_blocks(2, 2)).packet(1, plain_blocks(2, 2, 1)).finish();
    const auto small = EventBuilder().packet(3, {{0x0101, {0xFFF0, 0xFFF1}}}).finish();
    const auto bad_channel = EventBuilder().packet(60, plain_blocks(2, 2)).finish();
    Fintra96Event record;
    const std::vector<std::vector<std::uint8_t>> order{big, small, bad_channel, big, small, small};
    for (const auto& raw : order) {
        const auto fresh = parse_fintra96(raw, p);
        // The same record is kept across every iteration, so entries left by the larger event or
        // by a failed decode must not survive into the next result.
        const auto into = parse_fintra96_into(raw, p, record);
        ASSERT_EQ(fresh.has_value(), into.has_value());
        // On failure only the error codes are compared; the record's contents are not checked.
        if (!fresh) {
            EXPECT_EQ(fresh.error(), into.error());
            continue;
        }
        expect_96_channels(record);
        EXPECT_EQ(record.data, fresh->data);
        EXPECT_EQ(record.window_labels, fresh->window_labels);
        EXPECT_EQ(record.time, fresh->time);
    }
}
