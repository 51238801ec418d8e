/*
 * Checks the record-parsing helpers by their results: packing bytes into big-endian words,
 * building per-sample time indices from window labels, filling those indices channel by channel
 * from Params, and reading typed values from the extra parameters.
 */
#include <gtest/gtest.h>

#include "parsing/records.hpp"

using namespace velkacq;

namespace {
// Only the model name and the extra entries are set; tests that need channels, windows or samples
// assign them afterwards.
Params params_with(std::vector<ExtraEntry> extra = {}) {
    Params p;
    p.model = "wenlo16";
    p.extra = std::move(extra);
    return p;
}
}  // namespace

TEST(Words, BigEndianIgnoresOddByte) {
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56};
    // Three bytes make one word, 0x1234, and the unpaired 0x56 is dropped; one byte or none gives
    // no word.
    EXPECT_EQ(bytes_to_words_be(bytes), std::vector<std::uint16_t>{0x1234});
    EXPECT_TRUE(bytes_to_words_be(std::span<const std::uint8_t>(bytes, 1)).empty());
    EXPECT_TRUE(bytes_to_words_be(std::span<const std::uint8_t>()).empty());
}

TEST(TimeAxis, OneChannel) {
    struct Case {
        std::vector<std::uint16_t> labels;
        std::uint64_t windows, samples;
        std::vector<std::uint16_t> expected;
    };
    // Expected indices are ((label - first label) mod windows) * samples + sample. With first
    // label 5 and 8 windows, label 0 gives (0 - 5) mod 8 = 3. With 0 samples nothing is written.
    const Case cases[] = {
        {{6, 7, 0, 1}, 8, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{5, 0, 6}, 8, 1, {0, 3, 1}},
        {{3}, 8, 0, {}},
        // 65535 samples wrap the index within one window.
        {{0, 1}, 2, 65535, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> time;
        extend_time_axis(time, c.labels, c.labels[0], c.windows, c.samples);
        // This case's expected vector is left empty; the indices are checked around 65535 instead,
        // where window 1 starts and its second sample wraps to 0.
        if (c.samples == 65535) {
            ASSERT_EQ(time.size(), 2u * 65535);
            EXPECT_EQ(time[65534], 65534);
            EXPECT_EQ(time[65535], 65535);  // r=1: 1*65535 mod 65536
            EXPECT_EQ(time[65536], 0);
            continue;
        }
        EXPECT_EQ(time, c.expected);
    }
}

TEST(TimeAxis, SecondWindowRepeatsAfterWrap) {
    std::vector<std::uint16_t> time;
    const std::uint16_t labels[] = {0, 64};
    // Label 64 starts at 64 * 1024 = 65536, which wraps to 0 in 16 bits, so the second window
    // repeats the first.
    extend_time_axis(time, labels, 0, 128, 1024);
    ASSERT_EQ(time.size(), 2048u);
    for (std::size_t s = 0; s < 1024; ++s) EXPECT_EQ(time[1024 + s], time[s]);
}

TEST(TimeAxis, AppendsAfterExistingIndices) {
    std::vector<std::uint16_t> time{9, 9};
    const std::uint16_t labels[] = {1, 0};
    // First label 1 with 2 windows: label 1 maps to window 0 and label 0 to (0 - 1) mod 2 = 1,
    // appended after the existing 9s.
    extend_time_axis(time, labels, 1, 2, 2);
    EXPECT_EQ(time, (std::vector<std::uint16_t>{9, 9, 0, 1, 2, 3}));
    extend_time_axis(time, {}, 0, 2, 2);
    EXPECT_EQ(time.size(), 6u);
}

TEST(TimeAxis, FillWalksChannelsBelowParamsChannels) {
    Params p = params_with();
    p.channels = 4;
    p.windows = 8;
    p.samples = 1;
    std::vector<std::vector<std::uint16_t>> labels{{1, 2}, {}, {3}, {7, 0}};
    std::vector<std::vector<std::uint16_t>> time(4);
    // Channel 3 starts at label 7, so its labels 7 and 0 give windows 0 and 1 of 8.
    ASSERT_TRUE(fill_time_axis(time, labels, p).has_value());
    EXPECT_EQ(time[0], (std::vector<std::uint16_t>{0, 1}));
    EXPECT_TRUE(time[1].empty());
    EXPECT_EQ(time[3], (std::vector<std::uint16_t>{0, 1}));

    labels.pop_back();
    std::vector<std::vector<std::uint16_t>> time3(4);
    auto r = fill_time_axis(time3, labels, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ParsingError::MissingData);

    // Labels without a time vector fail; an empty channel needs none.
    std::vector<std::vector<std::uint16_t>> few_time(1);
    labels = {{0}, {}, {}, {}};
    EXPECT_TRUE(fill_time_axis(few_time, labels, p).has_value());
    labels = {{0}, {1}, {}, {}};
    EXPECT_EQ(fill_time_axis(few_time, labels, p).error(), ParsingError::MissingData);

    p.channels = 0;
    EXPECT_TRUE(fill_time_axis(few_time, {}, p).has_value());
}

TEST(ParamRule, OnlyNonNegativeIntegersCount) {
    YamlValue seq;
    seq.kind = YamlValue::Kind::Sequence;
    struct Case {
        YamlValue value;
        std::uint64_t u64;
        std::uint16_t u16;
    };
    const Case cases[] = {
        {YamlValue::of_uint(1023), 1023, 1023},
        {YamlValue::of_string("1023"), 7, 7},
        {YamlValue::of_float(8.0), 7, 7},
        {YamlValue::of_int(-1), 7, 7},
        {YamlValue::null(), 7, 7},
        {YamlValue::of_bool(true), 7, 7},
        {YamlValue::of_string("016"), 7, 7},
        {seq, 7, 7},
        {YamlValue::of_uint(0x1FFFF), 0x1FFFF, 0xFFFF},
    };
    for (const auto& c : cases) {
        Params p = params_with({{"key", c.value}});
        // Only a non-negative integer is taken. Every other kind gives the default 7.
        EXPECT_EQ(param_u64(p, "key", 7), c.u64);
        EXPECT_EQ(param_u16(p, "key", 7), c.u16);
        EXPECT_EQ(param_u64(p, "Key", 7), 7u);  // byte-for-byte keys
    }
    // A shift count of 17 is expected to move 0x8000 by one place.
    EXPECT_EQ(shift_right16(0x8000, 17), 0x4000);
}
