#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "parsing/tavelv3.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;
using velkacq::testing::be_bytes;
using velkacq::testing::Extra;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

Params tavel_params(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                    const std::vector<Extra>& extra = {}) {
    return velkacq::testing::make_params("tavelv3", channels, windows, samples, extra);
}

// Default layout: channel field in bits 9-10, label in bits 1-8, sample in
// bits 1-12. The bits set outside those fields must be masked away.
std::uint16_t header(std::uint16_t field, std::uint16_t label) {
    return static_cast<std::uint16_t>(0x8001 | (field << 9) | (label << 1));
}
std::uint16_t sample(std::uint16_t value) { return static_cast<std::uint16_t>(0xE001 | (value << 1)); }

// Three header words, one packet per field with `samples` samples whose values
// are j * samples + s, one trailer word.
std::vector<std::uint16_t> default_event(const std::vector<std::uint16_t>& fields,
                                         const std::vector<std::uint16_t>& labels, std::uint16_t samples) {
    std::vector<std::uint16_t> w{0x1111, 0x2222, 0x3333};
    for (std::size_t j = 0; j < fields.size(); ++j) {
        w.push_back(header(fields[j], labels[j]));
        for (std::uint16_t s = 0; s < samples; ++s)
            w.push_back(sample(static_cast<std::uint16_t>(j * samples + s)));
    }
    w.push_back(0x4444);
    return w;
}

std::vector<float> values_of_packets(const std::vector<std::uint16_t>& packets, std::uint16_t samples) {
    std::vector<float> v;
    for (std::uint16_t j : packets)
        for (std::uint16_t s = 0; s < samples; ++s) v.push_back(static_cast<float>(j * samples + s));
    return v;
}

void expect_same(const std::expected<DecodedEvent, ParsingError>& a,
                 const std::expected<DecodedEvent, ParsingError>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
        EXPECT_EQ(a.error(), b.error());
        return;
    }
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(a->window_labels, b->window_labels);
    EXPECT_EQ(a->time, b->time);
}

}  // namespace

TEST(Tavelv3, EightPacketsOverFourChannels) {
    const std::vector<std::uint16_t> fields{0, 1, 2, 3, 0, 1, 2, 3};
    const std::vector<std::uint16_t> labels{7, 7, 7, 7, 0, 0, 0, 0};
    const auto raw = be_bytes(default_event(fields, labels, 32));
    ASSERT_EQ(raw.size(), 2u * (33 * 8 + 4));
    const auto event = parse_tavelv3(raw, tavel_params(4, 8, 32));
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->data.size(), 4u);
    ASSERT_EQ(event->window_labels.size(), 4u);
    ASSERT_EQ(event->time.size(), 4u);
    std::vector<std::uint16_t> time(64);
    for (std::uint16_t i = 0; i < 64; ++i) time[i] = i;  // label 0 after 7 wraps to r = 1
    for (std::uint16_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        const std::vector<std::uint16_t> packets{r, static_cast<std::uint16_t>(r + 4)};
        EXPECT_EQ(event->data[r], values_of_packets(packets, 32));
        EXPECT_EQ(event->window_labels[r], (std::vector<std::uint16_t>{7, 0}));
        EXPECT_EQ(event->time[r], time);
    }
}

// Packets go to the channel set by position; labels are the packet numbers so
// that each channel's labels name the packets it got.
TEST(Tavelv3, PacketsDealtByPosition) {
    struct Case {
        std::string name;
        std::vector<std::uint16_t> fields;
        std::uint64_t channels;
        std::vector<std::vector<std::uint16_t>> packets;  // per channel
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 0, 1, 2, 3}, 4, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
        {"shuffled set", {2, 0, 3, 1, 3, 3, 3, 3}, 4, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
        {"repeats", {0, 0, 1, 1, 2, 3, 2, 3}, 4, {{0, 2, 4, 6}, {1, 3, 5, 7}, {}, {}}},
        {"later fields unread", {0, 1, 2, 3, 3, 3, 3, 3}, 3, {{0, 3, 6}, {1, 4, 7}, {2, 5}}},
        {"fewer packets than channels", {3, 1}, 4, {{}, {0}, {}, {1}}},
        {"one channel", {1, 1, 0, 2}, 2, {{}, {0, 1, 2, 3}}},
        {"no packets", {}, 4, {{}, {}, {}, {}}},
        {"no channels", {0, 1, 2, 3}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> labels(c.fields.size());
        for (std::size_t j = 0; j < labels.size(); ++j) labels[j] = static_cast<std::uint16_t>(j);
        const auto raw = be_bytes(default_event(c.fields, labels, 4));
        const auto event = parse_tavelv3(raw, tavel_params(c.channels, 16, 4));
        ASSERT_TRUE(event.has_value());
        ASSERT_EQ(event->data.size(), c.channels);
        ASSERT_EQ(event->time.size(), c.channels);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(event->window_labels[ch], c.packets[ch]);
            EXPECT_EQ(event->data[ch], values_of_packets(c.packets[ch], 4));
            EXPECT_EQ(event->time[ch].size(), 4 * c.packets[ch].size());
        }
    }
}

TEST(Tavelv3, ChannelSetBeyondChannelsIsInvalid) {
    const std::vector<std::uint16_t> labels(8, 0);
    const auto raw = be_bytes(default_event({0, 3, 1, 2, 0, 1, 2, 0}, labels, 4));
    const auto event = parse_tavelv3(raw, tavel_params(3, 16, 4));
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error(), ParsingError::InvalidChannel);
}

// Failures and limits; every row also goes through parse_brunev2.
TEST(Tavelv3, Failures) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> raw;
        Params params;
        ParsingError error;
    };
    const auto words = [](std::size_t n) { return be_bytes(std::vector<std::uint16_t>(n, 0)); };
    const auto p = [](std::uint64_t channels, std::uint64_t samples, const std::vector<Extra>& extra = {}) {
        return tavel_params(channels, 8, samples, extra);
    };
    const std::vector<Case> cases{
        {"empty", {}, p(4, 32), ParsingError::MissingData},
        {"three bytes", {0, 0, 0}, p(4, 32), ParsingError::UnexpectedLength},
        {"odd", {0, 0, 0, 0, 0, 0, 0, 0, 0}, p(4, 0), ParsingError::UnexpectedLength},
        {"two bytes", words(1), p(4, 32), ParsingError::UnexpectedLength},
        // Passes the fixed test (n - 0 - 1 = 0) and still fails.
        {"two bytes, no headers", words(1), p(4, 0, {{"n_event_headers", 0}}), ParsingError::UnexpectedLength},
        {"not whole packets", words(4 + 33 + 1), p(4, 32), ParsingError::UnexpectedLength},
        // Two header words per packet, samples 1: the fixed test asks for
        // n - 4 to be even, the packet test for a multiple of 3.
        {"fixed test only", words(7), p(4, 1, {{"n_window_headers", 2}}), ParsingError::UnexpectedLength},
        {"packet test only", words(6), p(4, 1, {{"n_window_headers", 2}}), ParsingError::UnexpectedLength},
        // n_event_headers = n and n_footers 1 leave an empty packet area; the
        // fixed test then sees 2^64 - 1, which 2 and 4 do not divide.
        {"wrapped fixed test, samples 1", words(5), p(4, 1, {{"n_event_headers", 5}, {"n_footers", 1}}),
         ParsingError::UnexpectedLength},
        {"wrapped fixed test, samples 3", words(5), p(4, 3, {{"n_event_headers", 5}, {"n_footers", 1}}),
         ParsingError::UnexpectedLength},
        // Beyond the limits. Each would read past the event or divide by zero.
        {"samples + 1 wraps", words(4), p(4, kMax64), ParsingError::UnexpectedLength},
        {"packet of 0 words", words(4), p(4, 0, {{"n_window_headers", 0}}), ParsingError::UnexpectedLength},
        {"no footer", words(4), p(4, 1, {{"n_footers", 0}}), ParsingError::UnexpectedLength},
        // The wrapped area length 2^64 - 2 is a multiple of the packet length.
        {"area before its start", words(4), p(4, 1, {{"n_footers", 4}}), ParsingError::UnexpectedLength},
        {"area past the event", words(4), p(4, 0, {{"n_event_headers", 9}, {"n_footers", 1}}),
         ParsingError::UnexpectedLength},
        // The packet length wraps to 1: one header-only packet would ask for
        // 2^40 time indices.
        {"packet length wraps", words(6),
         p(4, std::uint64_t{1} << 40,
           {{"n_event_headers", 5},
            {"n_footers", 1},
            {"n_window_headers", kMax64 - (std::uint64_t{1} << 40) + 2}}),
         ParsingError::UnexpectedLength},
        {"absurd channel count", words(4), p(std::uint64_t{1} << 40, 32), ParsingError::InvalidChannel},
        {"channel count past 65536", words(4), p(65537, 32), ParsingError::InvalidChannel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = parse_tavelv3(c.raw, c.params);
        ASSERT_FALSE(event.has_value());
        EXPECT_EQ(event.error(), c.error);
        expect_same(parse_brunev2(c.raw, c.params), event);
    }
}

TEST(Tavelv3, WrappedFixedTestCanPass) {
    // 2^64 - 1 is a multiple of 3 and of 5.
    for (std::uint64_t samples : {2u, 4u}) {
        SCOPED_TRACE(samples);
        const auto raw = be_bytes(std::vector<std::uint16_t>(5, 0));
        const auto event =
            parse_tavelv3(raw, tavel_params(2, 8, samples, {{"n_event_headers", 5}, {"n_footers", 1}}));
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->data, (std::vector<std::vector<float>>(2)));
    }
}

TEST(Tavelv3, LargeChannelCountsThatFit) {
    // Every channel a 16-bit field can name is allowed, however short the event.
    const auto raw = be_bytes(default_event({1}, {2}, 1));
    const auto event = parse_tavelv3(raw, tavel_params(65536, 8, 1));
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->data.size(), 65536u);
    EXPECT_EQ(event->data[1], std::vector<float>{0});
    EXPECT_EQ(event->window_labels[1], std::vector<std::uint16_t>{2});
}

// Parameter variations over small events of two channels, samples 2 unless
// the row says otherwise. Every row also goes through parse_brunev2.
TEST(Tavelv3, ParameterVariations) {
    using Words = std::vector<std::uint16_t>;
    // Packet 0: field 1, label 3, samples 8 and 4095; packet 1: field 0,
    // label 4, samples 1 and 1 (with the defaults).
    const Words base{0x1111, 0x2222, 0x3333, 0x0206, 0x0011, 0xFFFF, 0x0008, 0x0002, 0x2003, 0x4444};
    struct Case {
        std::string name;
        Words words;
        std::uint64_t channels;
        std::uint64_t samples;
        std::vector<Extra> extra;
        std::vector<std::vector<float>> data;
        std::vector<std::vector<std::uint16_t>> labels;
    };
    const std::vector<Case> cases{
        {"defaults", base, 2, 2, {}, {{8, 4095}, {1, 1}}, {{3}, {4}}},
        {"no last-bit shift", base, 2, 2, {{"n_last_bits", 0}}, {{0x11, 0x1FFF}, {2, 3}}, {{6}, {8}}},
        {"shift uses low four bits",
         base,
         2,
         2,
         {{"n_last_bits", 17}, {"chan_shift", 25}},
         {{8, 4095}, {1, 1}},
         {{3}, {4}}},
        {"data mask", base, 2, 2, {{"databitmask", 0xF0}}, {{8, 120}, {0, 0}}, {{3}, {4}}},
        {"mask keeps low 16 bits", base, 2, 2, {{"databitmask", 0x100F0}}, {{8, 120}, {0, 0}}, {{3}, {4}}},
        {"mask given as text",
         base,
         2,
         2,
         {{"databitmask", YamlValue::of_string("240")}},
         {{8, 4095}, {1, 1}},
         {{3}, {4}}},
        // Fields 3 and 0 give the set {0, 3}; packet 0 still goes to channel 0.
        {"channel and window masks",
         base,
         4,
         2,
         {{"chanmask", 0x6}, {"chan_shift", 1}, {"windmask", 0}},
         {{8, 4095}, {}, {}, {1, 1}},
         {{0}, {}, {}, {0}}},
        {"one event header",
         {0x1111, 0x0206, 0x0011, 0xFFFF, 0x0008, 0x0002, 0x2003, 0x4444},
         2,
         2,
         {{"n_event_headers", 1}},
         {{8, 4095}, {1, 1}},
         {{3}, {4}}},
        // The second header word is read as a sample; with n_footers 3 and
        // samples 2 the event passes both tests at 13 words.
        {"two window headers, two trailer words",
         {0x1111, 0x2222, 0x3333, 0x0206, 0x0021, 0x0011, 0xFFFF, 0x0008, 0x0041, 0x0002, 0x2003, 0x4444,
          0x5555},
         2,
         2,
         {{"n_window_headers", 2}, {"n_footers", 3}},
         {{16, 8, 4095}, {32, 1, 1}},
         {{3}, {4}}},
        {"no samples",
         {0x1111, 0x2222, 0x3333, 0x0206, 0x0008, 0x0204, 0x000A, 0x4444},
         2,
         0,
         {},
         {{}, {}},
         {{3, 2}, {4, 5}}},
        // One word per packet, the header alone: no samples, though each
        // label still gets `samples` time indices. Without a trailer the last
        // word is a packet too.
        {"header only packets",
         {0x1111, 0x2222, 0x3333, 0x0206, 0x0008, 0x0204, 0x000A, 0x4444},
         2,
         1,
         {{"n_window_headers", 0}, {"n_footers", 1}},
         {{}, {}},
         {{3, 2, 34}, {4, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = be_bytes(c.words);
        const Params params = tavel_params(c.channels, 8, c.samples, c.extra);
        const auto event = parse_tavelv3(raw, params);
        ASSERT_TRUE(event.has_value()) << message(event.error());
        EXPECT_EQ(event->data, c.data);
        EXPECT_EQ(event->window_labels, c.labels);
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(event->time[ch].size(), c.labels[ch].size() * c.samples);
        expect_same(parse_brunev2(raw, params), event);
    }
}

TEST(Tavelv3, Collectors) {
    // Three packets of three words; headers carry fields 2, 0, 2.
    const auto bytes =
        be_bytes({0x0402, 0x0011, 0x0013, 0x0004, 0x0015, 0x0017, 0x0406, 0x0019, 0x001B, 0x9999});
    const Tavelv3PacketArea area{bytes, 3, 3};
    const Tavelv3Params p;
    EXPECT_EQ(collect_channel_numbers(area, 3, p), (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(collect_channel_numbers(area, 1, p), (std::vector<std::uint16_t>{2}));
    EXPECT_EQ(collect_channel_numbers(area, kMax64, p), (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(collect_masked_samples(area, 0, 2, p), (std::vector<float>{8, 9, 12, 13}));
    EXPECT_EQ(collect_masked_samples(area, 1, 2, p), (std::vector<float>{10, 11}));
    EXPECT_TRUE(collect_masked_samples(area, 3, 2, p).empty());
    EXPECT_EQ(collect_masked_labels(area, 0, 2, p), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_EQ(collect_masked_labels(area, 1, 1, p), (std::vector<std::uint16_t>{2, 3}));
    // An area that claims more packets than its bytes hold is a caller's fault.
    EXPECT_THROW(collect_masked_samples(Tavelv3PacketArea{bytes, 3, 4}, 0, 1, p), std::invalid_argument);
    EXPECT_THROW(collect_masked_labels(area, 0, 0, p), std::invalid_argument);
}
