/*
 * Checks parse_wenlo16 against hand-built events. The helpers write byte 0 followed by blocks of
 * little-endian words, and each test compares the per-channel data, window labels and time
 * vectors, or the returned ParsingError, with values worked out from those words. Across the
 * cases, each sample reads back as its inverted word under the data mask, which defaults to
 * 0x03FF. Each block header yields a channel and a first window, and the labels count on from that
 * first window modulo the window count. The event's byte length must match what the parameters
 * imply, and both an empty event and parameters whose sizes overflow are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "parsing/wenlo16.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;
using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;
// Used as a window, sample, channel or footer count whose products or sums cannot fit in 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Wraps a number as the YAML value that the extra parameter entries take.
YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }

// Builds the parameters for the "wenlo16" model from channel, window and sample counts. The
// `extra` entries (masks, shifts, header and footer counts) are set by their names.
Params wenlo(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
             std::vector<ExtraEntry> extra = {}) {
    return velkacq::testing::make_params("wenlo16", channels, windows, samples, std::move(extra));
}

// One block as `event` writes it: a header word carrying the channel and first window, then
// windows × samples sample words.
struct Block {
    std::uint16_t header;
    Words samples;
};

// Byte 0, then the blocks as little-endian words (header, `extra_headers`
// unread words, samples, `footers` unread words), padded to `length` bytes.
Bytes event(const std::vector<Block>& blocks, std::size_t length, std::size_t footers = 1,
            std::size_t extra_headers = 0, bool header_word = true) {
    // Words are read from byte 1 in every layout these tests use, so this first byte is written
    // before any block.
    Bytes b{0xC3};
    auto word = [&b](std::uint16_t w) {
        b.push_back(static_cast<std::uint8_t>(w & 0xFF));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    };
    for (const auto& blk : blocks) {
        // Cleared only for the case without window headers, where the first sample word is read as
        // the header too.
        if (header_word) word(blk.header);
        for (std::size_t k = 0; k < extra_headers; ++k) word(0xFF5A);
        for (auto w : blk.samples) word(w);
        for (std::size_t k = 0; k < footers; ++k) word(0xFF5A);
    }
    b.resize(length, 0xFF);  // 0xFFFF as a header would name channel 255
    return b;
}

// A parse that succeeds yields UnsupportedModel, which none of the callers compare against, so
// their own check fails as well as this one.
ParsingError error_of(const Bytes& raw, const Params& p) {
    auto r = parse_wenlo16(raw, p);
    EXPECT_FALSE(r.has_value());
    return r ? ParsingError::UnsupportedModel : r.error();
}

}  // namespace

// With the defaults a block is 1 header + 2×2 samples + 1 footer = 6 words, or 12 bytes. Two
// blocks make 24 bytes, and the 3 default chip bytes bring the event to 27.
TEST(Wenlo16, DefaultsGiveTwentySevenBytesForTwoChannels) {
    const Params p = wenlo(2, 2, 2);
    const Bytes raw =
        event({{0x0000, {0xFFFF, 0xFFFE, 0xFFFD, 0xFFFC}}, {0x0102, {0x0000, 0xFFFF, 0xFC00, 0x0001}}}, 27);
    auto r = parse_wenlo16(raw, p);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->data.size(), 2u);
    ASSERT_EQ(r->window_labels.size(), 2u);
    ASSERT_EQ(r->time.size(), 2u);
    // Samples are inverted and masked with 0x03FF: ~0xFFFC & 0x3FF = 3, ~0x0000 & 0x3FF = 1023,
    // ~0xFC00 = 0x03FF gives 1023, and ~0x0001 & 0x3FF = 0x3FE = 1022.
    EXPECT_EQ(r->data[0], (Floats{0, 1, 2, 3}));
    EXPECT_EQ(r->window_labels[0], (Words{0, 1}));
    EXPECT_EQ(r->data[1], (Floats{1023, 0, 1023, 1022}));
    EXPECT_EQ(r->window_labels[1], (Words{0, 1}));  // first window 2 with 2 windows
    EXPECT_EQ(r->time[1], (Words{0, 1, 2, 3}));

    // Any length other than 27 is refused, whether shorter or longer, including the lone byte 0.
    for (std::size_t len : {1u, 2u, 26u, 28u, 29u, 53u}) {
        Bytes cut = raw;
        cut.resize(len, 0);
        EXPECT_EQ(error_of(cut, p), ParsingError::UnexpectedLength) << len;
    }
}

TEST(Wenlo16, BlocksAppendInBlockOrder) {
    // Two blocks name channel 0; channel 1 stays empty.
    const Params p = wenlo(2, 2, 1);
    // Windows 2 with samples 1 make a 4-word block, so 3 + 2×8 = 19 bytes. First windows 1 and 0
    // give labels {1,0} and {0,1}, and both blocks are appended to channel 0.
    const Bytes raw = event({{0x0001, {0xFFFE, 0xFFFD}}, {0x0000, {0xFFFC, 0xFFFB}}}, 19);
    auto r = parse_wenlo16(raw, p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[0], (Floats{1, 2, 3, 4}));
    EXPECT_EQ(r->window_labels[0], (Words{1, 0, 0, 1}));
    EXPECT_EQ(r->time[0], (Words{0, 1, 1, 0}));
    EXPECT_TRUE(r->data[1].empty());
    EXPECT_TRUE(r->window_labels[1].empty());
    EXPECT_TRUE(r->time[1].empty());
}

TEST(Wenlo16, ChannelAtOrBeyondCountFails) {
    const Params p = wenlo(2, 2, 2);
    // With the default channel field, 0x0200 names channel 2 and 0xFF00 names channel 255, both at
    // or beyond the count of 2.
    for (std::uint16_t bad : {0x0200, 0xFF00}) {
        // Even as the last block.
        EXPECT_EQ(error_of(event({{0x0000, Words(4, 0)}, {bad, Words(4, 0)}}, 27), p),
                  ParsingError::InvalidChannel);
        EXPECT_EQ(error_of(event({{bad, Words(4, 0)}, {0x0000, Words(4, 0)}}, 27), p),
                  ParsingError::InvalidChannel);
    }
    // A wide window mask reads the first window from the low byte and more.
    auto r = parse_wenlo16(event({{0x0000, Words(4, 0)}, {0x01FF, Words(4, 0)}}, 27),
                           wenlo(2, 2, 2, {{"windmask", u(0xFFFF)}, {"chanmask", u(0x0100)}}));
    // Under chanmask 0x0100, header 0x01FF gives channel 1. Under windmask 0xFFFF the first window
    // is 511, so the labels are 511 % 2 = 1 and then 0. The zero samples invert to 1023.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[1], Floats(4, 1023));
    EXPECT_EQ(r->window_labels[1], (Words{1, 0}));  // 0x01FF = 511, 511 + 2 <= 65535
}

TEST(Wenlo16, NoChannels) {
    // With no channels the event is only its 3 chip bytes; 2 bytes are short of that.
    auto r = parse_wenlo16(Bytes{1, 2, 3}, wenlo(0, 2, 2));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->data.empty());
    EXPECT_TRUE(r->window_labels.empty());
    EXPECT_TRUE(r->time.empty());
    EXPECT_EQ(error_of(Bytes{1, 2}, wenlo(0, 2, 2)), ParsingError::UnexpectedLength);
}

TEST(Wenlo16, WordsStartAtByteOneWhateverTheHeaderCount) {
    // Two header bytes and one footer byte: the same 27 bytes, the same words.
    const Bytes raw =
        event({{0x0000, {0xFFFF, 0xFFFE, 0xFFFD, 0xFFFC}}, {0x0102, {0x0000, 0xFFFF, 0xFC00, 0x0001}}}, 27);
    auto r = parse_wenlo16(raw, wenlo(2, 2, 2, {{"n_chip_headers", u(2)}, {"n_chip_footers", u(1)}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[0], (Floats{0, 1, 2, 3}));
    EXPECT_EQ(r->data[1], (Floats{1023, 0, 1023, 1022}));

    // No header or footer bytes: 24 bytes give 11 words, one whole block.
    const Params bare = wenlo(2, 2, 2, {{"n_chip_headers", u(0)}, {"n_chip_footers", u(0)}});
    // The bare layout expects 2 blocks × 12 bytes = 24. Header 0x0100 puts four 0xFFFE samples,
    // each inverting to 1, on channel 1.
    r = parse_wenlo16(event({{0x0100, {0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE}}}, 24), bare);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->data[0].empty());
    EXPECT_EQ(r->data[1], Floats(4, 1));
    EXPECT_EQ(r->time[1], (Words{0, 1, 2, 3}));
    // Without chip bytes the expected length is 24, so 27 is refused even though it held two whole
    // blocks under the defaults.
    EXPECT_EQ(error_of(event({}, 27), bare), ParsingError::UnexpectedLength);
}

TEST(Wenlo16, WindowsOfNothing) {
    // windows 0: each block is its header and footer word.
    auto r = parse_wenlo16(event({{0x0001, {}}, {0x0100, {}}}, 11), wenlo(2, 0, 4));
    ASSERT_TRUE(r.has_value());
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_TRUE(r->data[c].empty());
        EXPECT_TRUE(r->window_labels[c].empty());
        EXPECT_TRUE(r->time[c].empty());
    }
    // samples 0: labels without samples or time, as long as they fit the event.
    r = parse_wenlo16(event({{0x0001, {}}, {0x0100, {}}}, 11), wenlo(2, 2, 0));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->window_labels[0], (Words{1, 0}));
    EXPECT_TRUE(r->data[0].empty());
    EXPECT_TRUE(r->time[0].empty());
    // 17 blocks of two words asking 65535 labels each pass both the event's
    // words and 2^20.
    std::vector<Block> many;
    // 17 × 65535 = 1,114,095 labels exceed 2^20 = 1,048,576. The 3 + 17×4 = 71 bytes hold only 34
    // words.
    for (std::uint16_t c = 0; c < 17; ++c) many.push_back({static_cast<std::uint16_t>(c << 8), {}});
    EXPECT_EQ(error_of(event(many, 71), wenlo(17, 65535, 0)), ParsingError::UnexpectedLength);
}

// Windows of no samples: labels may outnumber the event's words up to 2^20.
TEST(Wenlo16, SamplesZeroKeepsLabelsUpToTheBound) {
    // One event per case, with one empty block per channel; every header carries the same first
    // window.
    struct Case {
        const char* what;
        std::uint64_t channels, windows;
        std::uint16_t first_window;
        Words first_labels;  // of channel 0; every channel gets `windows` labels
    };
    const Case cases[] = {
        {"two blocks of 65535 windows", 2, 65535, 0, {}},
        {"six blocks of eight windows", 6, 8, 3, {3, 4, 5, 6, 7, 0, 1, 2}},
        {"sixteen blocks of 65535 windows", 16, 65535, 0, {}},
        {"one block of 5000 windows", 1, 5000, 7, {}},
    };
    for (const auto& c : cases) {
        std::vector<Block> blocks;
        for (std::uint16_t ch = 0; ch < c.channels; ++ch)
            blocks.push_back({static_cast<std::uint16_t>((ch << 8) | c.first_window), {}});
        // Each block is just its header and footer word, 4 bytes, after the 3 chip bytes. So 16
        // channels of 65535 labels (1,048,560) stay under 2^20 while using 67 bytes.
        const auto r = parse_wenlo16(event(blocks, 3 + 4 * c.channels), wenlo(c.channels, c.windows, 0));
        ASSERT_TRUE(r.has_value()) << c.what;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            ASSERT_EQ(r->window_labels[ch].size(), c.windows) << c.what;
            // The labels start at the header's window modulo the count: 7 % 5000 = 7, and 3 % 8 =
            // 3 runs 3..7, then 0..2.
            EXPECT_EQ(r->window_labels[ch].front(), c.first_window % c.windows) << c.what;
            EXPECT_TRUE(r->data[ch].empty()) << c.what;
            EXPECT_TRUE(r->time[ch].empty()) << c.what;
        }
        if (!c.first_labels.empty()) {
            EXPECT_EQ(r->window_labels[0], c.first_labels) << c.what;
        }
    }
}

TEST(Wenlo16, EmptyEventIsMissingDataWhateverTheParameters) {
    const Params cases[] = {
        wenlo(2, 2, 2),
        wenlo(0, 0, 0, {{"n_chip_headers", u(0)}, {"n_chip_footers", u(0)}}),
        wenlo(2, 0, 0, {{"n_window_headers", u(0)}, {"n_window_footers", u(0)}}),
        wenlo(kMax, kMax, kMax),
    };
    // An empty event is MissingData before any size check, even with kMax sizes that otherwise
    // give UnexpectedLength.
    for (const auto& p : cases) EXPECT_EQ(error_of({}, p), ParsingError::MissingData);
}

TEST(Wenlo16, ParametersBeyondLimitsAreRefused) {
    struct Case {
        const char* what;
        Params params;
        std::size_t length;
    };
    // Each case overflows or empties a size. For example 2^32 windows × 2^32 samples = 2^64 does
    // not fit, and windows 0 with no window header or footer leaves a 0-word block.
    const Case cases[] = {
        {"block of 0 words", wenlo(2, 0, 3, {{"n_window_headers", u(0)}, {"n_window_footers", u(0)}}), 3},
        {"window samples overflow", wenlo(1, 1ull << 32, 1ull << 32), 3},
        {"block words overflow", wenlo(1, kMax, 1), 3},
        {"header words overflow", wenlo(1, 2, 2, {{"n_window_headers", u(kMax)}}), 3},
        {"channels overflow", wenlo(kMax / 2, 1, 1), 3},
        {"footer bytes overflow", wenlo(1, 2, 2, {{"n_chip_footers", u(kMax)}}), 3},
    };
    // A 3-byte event is used throughout; every refusal is reported as UnexpectedLength.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(Bytes(c.length, 0), c.params), ParsingError::UnexpectedLength) << c.what;
}

TEST(Wenlo16, LayoutFollowsTheParameters) {
    struct Case {
        const char* what;
        std::vector<ExtraEntry> extra;
        std::vector<Block> blocks;  // windows 2, samples 1, two channels
        std::size_t footers, extra_headers;
        bool header_word;
        // The event length is 3 chip bytes plus two blocks, e.g. 3 + 2×(1 + 2 extra + 2 + 1)×2 =
        // 27 for three window headers, or 3 + 2×3×2 = 15 for one less word.
        std::size_t length;
        std::size_t channel;
        Floats data;
        Words labels;
    };
    // "channel field": (0x0213 & 0xF0) >> 4 = channel 1 and 0x0213 & 0x0F = window 3, giving
    // labels 1, 0. "shift uses four bits": shift 20 keeps 4, so (0x0013 & 0x10) >> 4 = 1, and
    // window 0x13 = 19 gives 19 % 2 = 1.
    const Case cases[] = {
        {"mask",
         {{"data_mask", u(0x00F0)}},
         {{0x0000, {0x0000, 0xFF0F}}, {0x0100, {0, 0}}},
         1,
         0,
         true,
         19,
         0,
         {240, 240},
         {0, 1}},
        {"channel field",
         {{"chanmask", u(0x00F0)}, {"chan_shift", u(4)}, {"windmask", u(0x0F)}},
         {{0x0213, {0xFFFE, 0xFFFD}}, {0x0000, {0, 0}}},
         1,
         0,
         true,
         19,
         1,
         {1, 2},
         {1, 0}},
        {"shift uses four bits",
         {{"chan_shift", u(20)}, {"chanmask", u(0x0010)}},
         {{0x0013, {0xFFFE, 0xFFFD}}, {0x0000, {0, 0}}},
         1,
         0,
         true,
         19,
         1,
         {1, 2},
         {1, 0}},
        {"header word is a sample",
         {{"n_window_headers", u(0)}},
         {{0, {0x0101, 0xFFF0}}, {0, {0x0000, 0xFFFF}}},
         1,
         0,
         false,
         15,
         1,
         {766, 15},
         {1, 0}},
        {"extra header words",
         {{"n_window_headers", u(3)}},
         {{0x0100, {0xFFFE, 0xFFFD}}, {0x0000, {0, 0}}},
         1,
         2,
         true,
         27,
         1,
         {1, 2},
         {0, 1}},
        {"no block footer",
         {{"n_window_footers", u(0)}},
         {{0x0100, {0xFFFE, 0xFFFD}}, {0x0001, {0, 0}}},
         0,
         0,
         true,
         15,
         0,
         {1023, 1023},
         {1, 0}},
        {"mask as a string",
         {{"data_mask", YamlValue::of_string("15")}},
         {{0x0000, {0x0000, 0xFF0F}}, {0x0100, {0, 0}}},
         1,
         0,
         true,
         19,
         0,
         {1023, 240},
         {0, 1}},
    };
    // "header word is a sample": 0x0101 names channel 1, window 1, and is also sample ~0x0101 &
    // 0x3FF = 766. "mask as a string": "15" leaves the default mask, so the words give 1023 and
    // 240 as under 0x03FF.
    for (const auto& c : cases) {
        const Bytes raw = event(c.blocks, c.length, c.footers, c.extra_headers, c.header_word);
        // Checks the layout before parsing, so a wrong `length` in a case shows here rather than
        // as a parse error.
        ASSERT_EQ(raw.size(), c.length) << c.what;
        auto r = parse_wenlo16(raw, wenlo(2, 2, 1, c.extra));
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->data[c.channel], c.data) << c.what;
        EXPECT_EQ(r->window_labels[c.channel], c.labels) << c.what;
    }
}
