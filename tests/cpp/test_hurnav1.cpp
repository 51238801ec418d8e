/*
 * Tests parse_hurnav1, which splits an event of big-endian 16-bit words into packets ended by a
 * stop word. For each channel it gathers the samples, label words, timing values and time indices.
 * The helpers build packets as words (channel, two timing words, label, samples, stop) and turn
 * them into bytes high byte first. params sets the channel and sample counts and passes extra
 * settings such as masks, timing_shift, headers, packet_size and stop_word. The cases show that
 * only runs of the exact packet length count, and that packets whose tested samples are all zero
 * are skipped before their channel is checked. They also show which ParsingError each malformed
 * input gives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parsing/hurnav1.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;

// Consecutive words from first upward, wrapping at 16 bits. It builds both sample runs and
// expected time indices.
Words ramp(std::size_t n, std::uint16_t first) {
    Words w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint16_t>(first + i);
    return w;
}

// Channel word, two timing words, label word, samples, stop word.
Words packet(std::uint16_t m0, std::uint16_t m1, std::uint16_t m2, std::uint16_t m3, const Words& samples,
             std::uint16_t stop = 0xFA5A) {
    // The words in order are the four header words, the samples and the stop word, which makes 37
    // words for 32 samples.
    Words w{m0, m1, m2, m3};
    w.insert(w.end(), samples.begin(), samples.end());
    w.push_back(stop);
    return w;
}

// Default layout with 32 samples: timing given as one value split 12/12 bits.
Words packet32(std::uint16_t channel, std::uint32_t timing, std::uint16_t label,
               std::uint16_t first_sample = 1) {
    // Splits timing so that the default decoding, (first word << 12) | second word, gives it back
    // for values below 2^24. For example, 0x1002 becomes the words 0x0001 and 0x0002.
    return packet(channel, static_cast<std::uint16_t>(timing >> 12), static_cast<std::uint16_t>(timing & 0xFFF),
                  label, ramp(32, first_sample));
}

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> bytes(const Words& words) {
    std::vector<std::uint8_t> b;
    b.reserve(words.size() * 2);
    for (auto w : words) {
        // High byte first, so each word reaches the parser in big-endian order.
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w));
    }
    return b;
}

Params params(std::uint64_t channels, std::uint64_t samples, std::vector<ExtraEntry> extra = {}) {
    Params p;
    p.model = "hurnav2_eval";
    p.channels = channels;
    p.windows = 999;  // never used by this family
    p.samples = samples;
    p.extra = std::move(extra);
    return p;
}

ExtraEntry u(std::string key, std::uint64_t v) { return {std::move(key), YamlValue::of_uint(v)}; }
ExtraEntry s(std::string key, std::string v) { return {std::move(key), YamlValue::of_string(std::move(v))}; }

// Samples come out as floats, so expected words are widened the same way.
std::vector<float> floats(const Words& w) { return {w.begin(), w.end()}; }

Words drop_last(Words w) {
    w.pop_back();
    return w;
}

}  // namespace

TEST(Hurnav1, ThreePacketsTwoChannels) {
    // Channel 0 has timings 10 and 11, and channel 1 has 12, so the reference is 10. Channel 1's
    // indices start at (12 - 10) * 32 = 64. Channel 0's two packets run on from 0 through 63.
    const auto raw = bytes(cat({packet32(0, 10, 3, 100), packet32(1, 12, 4, 200), packet32(0, 11, 5, 300)}));
    auto r = parse_hurnav1(raw, params(3, 32));
    ASSERT_TRUE(r.has_value());
    const Hurnav1Event& e = *r;
    ASSERT_EQ(e.data.size(), 3u);
    ASSERT_EQ(e.window_labels.size(), 3u);
    ASSERT_EQ(e.time.size(), 3u);
    ASSERT_EQ(e.timing.size(), 3u);

    Words ch0 = cat({ramp(32, 100), ramp(32, 300)});
    EXPECT_EQ(e.data[0], floats(ch0));
    EXPECT_EQ(e.window_labels[0], (Words{3, 5}));
    EXPECT_EQ(e.timing[0], (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(e.time[0], ramp(64, 0));

    EXPECT_EQ(e.data[1], floats(ramp(32, 200)));
    EXPECT_EQ(e.window_labels[1], (Words{4}));
    EXPECT_EQ(e.timing[1], (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(e.time[1], ramp(32, 64));

    // Channel 2 receives no packet, yet its lists exist, because the outer vectors are sized by
    // the channel count 3.
    EXPECT_TRUE(e.data[2].empty());
    EXPECT_TRUE(e.window_labels[2].empty());
    EXPECT_TRUE(e.time[2].empty());
    EXPECT_TRUE(e.timing[2].empty());
}

TEST(Hurnav1, ReferenceTimingFromFirstValuesOnly) {
    // Channel 0 later has timing 3, below channel 1's 7; t0 stays 5.
    const auto raw = bytes(cat({packet32(0, 5, 0), packet32(1, 7, 0), packet32(0, 3, 1)}));
    auto r = parse_hurnav1(raw, params(2, 32));
    ASSERT_TRUE(r.has_value());
    // Channel 1 starts at (7 - 5) * 32 = 64. The later timing of 3 on channel 0 changes neither
    // the reference nor channel 0's run, which keeps counting up from 0.
    EXPECT_EQ(r->time[0], ramp(64, 0));
    EXPECT_EQ(r->time[1], ramp(32, 64));
    EXPECT_EQ(r->timing[0], (std::vector<std::uint32_t>{5, 3}));
}

TEST(Hurnav1, TimeIndicesWrapAt16Bits) {
    struct Case {
        std::size_t packets_ch1;
        Words expected;
    };
    // Channel 1 starts at (2100 - 100) * 32 = 64000. Two packets end at 64063, inside 16 bits,
    // while 50 packets add 1600 indices.
    const Case cases[] = {
        {2, ramp(64, 64000)},
        {50, {}},  // end 65600 wraps to 64, below the start 64000
    };
    for (const auto& c : cases) {
        Words all = packet32(0, 100, 0);
        for (std::size_t i = 0; i < c.packets_ch1; ++i)
            all = cat({all, packet32(1, 2100, static_cast<std::uint16_t>(i))});
        auto r = parse_hurnav1(bytes(all), params(2, 32));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->time[0], ramp(32, 0));
        EXPECT_EQ(r->time[1], c.expected) << c.packets_ch1;
        // The labels of every packet stay even when the channel's time indices are dropped.
        EXPECT_EQ(r->window_labels[1].size(), c.packets_ch1);
    }
}

TEST(Hurnav1, HeaderWordsAndParameters) {
    // One packet; the table varies the masks, the shift and where samples start.
    struct Case {
        const char* name;
        std::vector<ExtraEntry> extra;
        Words words;
        std::uint64_t samples;
        std::uint16_t channel, label;
        std::uint32_t timing;
        Words samples_out;
    };
    // With the defaults, timing is (first word masked to 12 bits) << 12 OR (second word masked to
    // 12 bits), so 0x0001, 0x0002 and 0xF001, 0xF002 both give 0x1002. The shift uses its low five
    // bits, so 33 acts as 1 and gives 3 << 1 = 6. A shift of 31 leaves only 0x80000000 of 3 << 31
    // in 32 bits. A chanmask of 0x10003 keeps 3, so 0x0106 gives channel 2.
    const Case cases[] = {
        {"defaults", {}, packet(0, 0x0001, 0x0002, 7, ramp(32, 1)), 32, 0, 7, 0x1002, ramp(32, 1)},
        {"masks cut timing words to 12 bits",
         {},
         packet(0, 0xF001, 0xF002, 7, ramp(32, 1)),
         32,
         0,
         7,
         0x1002,
         ramp(32, 1)},
        {"channel is the masked word, unshifted",
         {},
         packet(0x0105, 0, 1, 0x00C9, ramp(32, 1)),
         32,
         5,
         9,
         1,
         ramp(32, 1)},
        {"wider masks",
         {u("chanmask", 0xFF), u("abs_wind_mask", 0xFFFF), u("timing_mask", 0xFFFF)},
         packet(0x0105, 0xABCD, 0x1234, 0x8001, ramp(32, 1)),
         32,
         5,
         0x8001,
         (0xABCDu << 12) | 0x1234u,
         ramp(32, 1)},
        {"mask wider than 16 bits keeps its low 16",
         {u("chanmask", 0x10003)},
         packet(0x0106, 0, 1, 0, ramp(32, 1)),
         32,
         2,
         0,
         1,
         ramp(32, 1)},
        {"shift 16",
         {u("timing_shift", 16)},
         packet(0, 0x0ABC, 0x0DEF, 0, ramp(32, 1)),
         32,
         0,
         0,
         0x0ABC0DEF,
         ramp(32, 1)},
        {"shift uses its low five bits",
         {u("timing_shift", 33)},
         packet(0, 0x0003, 0x0000, 0, ramp(32, 1)),
         32,
         0,
         0,
         6,
         ramp(32, 1)},
        {"shift 31 drops high bits in 32 bits",
         {u("timing_shift", 31)},
         packet(0, 0x0003, 0x0000, 0, ramp(32, 1)),
         32,
         0,
         0,
         0x80000000u,
         ramp(32, 1)},
        {"parameter of the wrong kind gives the default",
         {s("chanmask", "255"), s("timing_shift", "4")},
         packet(0x0105, 1, 2, 0, ramp(32, 1)),
         32,
         5,
         0,
         0x1002,
         ramp(32, 1)},
        {"samples word unmasked",
         {},
         packet(0, 0, 0, 0, cat({Words{0xFFFF}, ramp(31, 1)})),
         32,
         0,
         0,
         0,
         cat({Words{0xFFFF}, ramp(31, 1)})},
        {"33 samples: the stop word is the last sample",
         {},
         packet(0, 0, 0, 0, ramp(32, 1)),
         33,
         0,
         0,
         0,
         cat({ramp(32, 1), Words{0xFA5A}})},
        {"fewer samples than the packet holds", {}, packet(0, 0, 0, 0, ramp(32, 1)), 3, 0, 0, 0, ramp(3, 1)},
        {"headers 6 moves the samples only",
         {u("headers", 6), u("packet_size", 20)},
         packet(2, 0, 9, 4, Words{0xEEEE, 0xDDDD, 5, 6, 7, 8}),
         4,
         2,
         4,
         9,
         Words{5, 6, 7, 8}},
        {"headers 0: samples start at the channel word",
         {u("headers", 0), u("packet_size", 10)},
         packet(2, 0, 9, 4, Words{5}),
         6,
         2,
         4,
         9,
         Words{2, 0, 9, 4, 5, 0xFA5A}},
        {"packet_size 10 gives 6 words",
         {u("packet_size", 10)},
         packet(1, 0, 0, 0, Words{8}),
         1,
         1,
         0,
         0,
         Words{8}},
        {"packet_size 11 gives 6 words too",
         {u("packet_size", 11)},
         packet(1, 0, 0, 0, Words{8}),
         1,
         1,
         0,
         0,
         Words{8}},
    };
    // Each case has a single packet, so the reference timing is its own and the time indices run
    // from 0 to samples - 1. Every other one of the 8 channels must stay empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_hurnav1(bytes(c.words), params(8, c.samples, c.extra));
        ASSERT_TRUE(r.has_value()) << message(r.error());
        for (std::size_t ch = 0; ch < 8; ++ch) {
            if (ch == c.channel) continue;
            EXPECT_TRUE(r->data[ch].empty());
        }
        EXPECT_EQ(r->window_labels[c.channel], (Words{c.label}));
        EXPECT_EQ(r->timing[c.channel], (std::vector<std::uint32_t>{c.timing}));
        EXPECT_EQ(r->data[c.channel], floats(c.samples_out));
        EXPECT_EQ(r->time[c.channel], ramp(c.samples, 0));
    }
}

TEST(Hurnav1, StopWordString) {
    struct Case {
        YamlValue value;
        std::uint16_t stop;
    };
    // A stop_word string is read as hex digits of either case after at most one '+', with any
    // number of leading zeros. Values up to 2^64 - 1 are cut to their low 16 bits, so 1FA5A gives
    // 0xFA5A. A 0x prefix, spaces, '-', a second '+', an embedded NUL, 2^64 and the non-string
    // kinds tried all fall back to 0xFA5A.
    const Case cases[] = {
        {YamlValue::of_string("fa5a"), 0xFA5A},
        {YamlValue::of_string("FA5A"), 0xFA5A},
        {YamlValue::of_string("+FA5A"), 0xFA5A},
        {YamlValue::of_string("0000FA5A"), 0xFA5A},
        {YamlValue::of_string("1FA5A"), 0xFA5A},
        {YamlValue::of_string("abcd"), 0xABCD},
        {YamlValue::of_string("aBcD"), 0xABCD},
        {YamlValue::of_string("09Af"), 0x09AF},
        {YamlValue::of_string("1234"), 0x1234},
        {YamlValue::of_string("+0"), 0x0000},
        {YamlValue::of_string("FFFFFFFFFFFFFFFF"), 0xFFFF},
        {YamlValue::of_string("0000000000000000000000001234"), 0x1234},  // leading zeros, no overflow
        {YamlValue::of_string("0x1234"), 0xFA5A},
        {YamlValue::of_string("-1"), 0xFA5A},
        {YamlValue::of_string("12 34"), 0xFA5A},
        {YamlValue::of_string(" 1234"), 0xFA5A},
        {YamlValue::of_string("1234 "), 0xFA5A},
        {YamlValue::of_string("12_34"), 0xFA5A},
        {YamlValue::of_string(""), 0xFA5A},
        {YamlValue::of_string("+"), 0xFA5A},
        {YamlValue::of_string("-"), 0xFA5A},
        {YamlValue::of_string("++1234"), 0xFA5A},
        {YamlValue::of_string("12g4"), 0xFA5A},
        {YamlValue::of_string("10000000000000000"), 0xFA5A},  // 2^64
        {YamlValue::of_string(std::string("12\0"
                                          "34",
                                          5)),
         0xFA5A},
        {YamlValue::of_uint(1234), 0xFA5A},
        {YamlValue::of_uint(0xABCD), 0xFA5A},
        {YamlValue::of_int(-1), 0xFA5A},
        {YamlValue::of_float(1234.0), 0xFA5A},
        {YamlValue::null(), 0xFA5A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.kind == YamlValue::Kind::String ? c.value.text : "(not a string)");
        const Params p = params(1, 4, {{"stop_word", c.value}});
        // No word but the last can be taken for any stop word of the table.
        const auto framed = [](std::uint16_t stop) {
            // The channel word 0x0100 masks to channel 0. The zero stop word is covered too,
            // because no header or sample word here is 0.
            return bytes(packet(0x0100, 0x1000, 0x1000, 0x0040, ramp(32, 1), stop));
        };
        const auto raw = framed(c.stop);
        auto r = parse_hurnav1(raw, p);
        ASSERT_TRUE(r.has_value()) << message(r.error());
        EXPECT_EQ(r->window_labels[0].size(), 1u);
        // The same event framed by a different word yields no packet.
        const std::uint16_t other = c.stop == 0xFA5A ? 0xABCD : 0xFA5A;
        EXPECT_EQ(parse_hurnav1(framed(other), p).error(), ParsingError::EmptyPackage);
    }
    // The key is matched exactly.
    EXPECT_EQ(parse_hurnav1(bytes(packet(0, 0, 0, 0, ramp(32, 1), 0xABCD)),
                            params(1, 4, {s("Stop_word", "abcd")}))
                  .error(),
              ParsingError::EmptyPackage);
}

TEST(Hurnav1, Framing) {
    // A run starts after a stop word, or at the event's start, and ends at the next stop word. It
    // becomes a packet only when it is exactly 37 words long, and runs of 36, 38, 73 and 74 words
    // are dropped without an error.
    const Words good = packet32(0, 0, 1);
    Words short_run = packet32(0, 0, 2);
    short_run.erase(short_run.begin() + 4);  // 36 words
    Words long_run = packet32(0, 0, 3);
    long_run.insert(long_run.begin() + 4, 9);                                         // 38 words
    const Words double_run = cat({drop_last(packet32(0, 0, 4)), packet32(0, 0, 5)});  // 73 words
    Words split = packet32(0, 0, 6);
    // 0xFA5A at word 20 splits the packet into runs of 21 and 16 words, neither of which has the
    // packet length.
    split[20] = 0xFA5A;  // a stop word among the samples
    // Without its stop word the packet never closes a run, so the trailing words are ignored.
    const Words trailing = drop_last(packet32(0, 0, 7));

    struct Case {
        const char* name;
        Words event;
        Words labels;  // labels decoded on channel 0; empty means EmptyPackage
    };
    // A dropped run neither stops the parse nor leaves a label, so two good packets around a wrong
    // run give labels 1 and 8.
    const Case cases[] = {
        {"36-word run", cat({short_run, good}), {1}},
        {"38-word run", cat({good, long_run}), {1}},
        {"73-word run", cat({double_run, good}), {1}},
        {"74-word run", cat({Words{9}, double_run, good}), {1}},
        {"stop word in the samples", cat({split, good}), {1}},
        {"words after the last stop word", cat({good, trailing}), {1}},
        {"only a trailing packet", trailing, {}},
        {"only wrong runs", cat({short_run, long_run, split}), {}},
        {"two packets around a wrong run", cat({good, long_run, packet32(0, 0, 8)}), {1, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_hurnav1(bytes(c.event), params(1, 32));
        if (c.labels.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), ParsingError::EmptyPackage);
        } else {
            ASSERT_TRUE(r.has_value()) << message(r.error());
            EXPECT_EQ(r->window_labels[0], c.labels);
        }
    }
}

TEST(Hurnav1, SkipTest) {
    const Words zeros = packet(5, 0, 0, 0, Words(32, 0));  // channel 5 is out of range: never looked at
    {
        auto r = parse_hurnav1(bytes(cat({zeros, packet32(0, 4, 1), zeros})), params(1, 32));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->window_labels[0], (Words{1}));
    }
    // A single non-zero sample makes the packet count.
    Words one = zeros;
    // 4 + 31 indexes the last of the 32 samples, after the four header words.
    one[4 + 31] = 1;
    EXPECT_EQ(parse_hurnav1(bytes(one), params(1, 32)).error(), ParsingError::InvalidChannel);
    // Only the first `samples` words are tested.
    Words late = packet(0, 0, 0, 0, Words(32, 0));
    // Sample 10 lies past the 10 tested words, so the packet still reads as all zeros and is
    // skipped, and no data remains.
    late[4 + 10] = 1;
    EXPECT_EQ(parse_hurnav1(bytes(late), params(1, 10)).error(), ParsingError::MissingData);
    // Sample words past the packet's end are not there to be tested.
    EXPECT_EQ(parse_hurnav1(bytes(zeros), params(1, 32, {u("headers", 37)})).error(),
              ParsingError::MissingData);
    // headers of 2^64 - 1 gives the same MissingData as headers 37.
    EXPECT_EQ(parse_hurnav1(bytes(zeros), params(1, 32, {u("headers", ~std::uint64_t{0})})).error(),
              ParsingError::MissingData);
}

TEST(Hurnav1, Failures) {
    // Non-zero samples let this packet pass the skip test, so its channel and length get checked.
    const Words good = packet32(0, 1, 1);
    // All-zero samples make this packet skipped whatever its channel.
    const Words zeros = packet(0, 0, 0, 0, Words(32, 0));
    const auto max = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> raw;
        Params params;
        ParsingError error;
    };
    // An odd byte count gives UnexpectedLength even after a whole packet. 34 samples need 4 + 34 =
    // 38 words in a 37-word packet, while 33 fit by taking the stop word. packet_size 4 makes
    // 3-word runs in which sample 7 passes the skip test, yet 3 words cannot hold the four header
    // words.
    const Case cases[] = {
        {"one byte", {0xFA}, params(1, 32), ParsingError::UnexpectedLength},
        {"three bytes", {0xFA, 0x5A, 0x00}, params(1, 32), ParsingError::UnexpectedLength},
        {"odd length after a whole packet",
         [&] {
             // A whole packet plus one byte, making the byte count odd.
             auto b = bytes(good);
             b.push_back(0);
             return b;
         }(),
         params(1, 32), ParsingError::UnexpectedLength},
        {"empty event", {}, params(1, 32), ParsingError::EmptyPackage},
        {"empty event, samples 0", {}, params(1, 0), ParsingError::EmptyPackage},
        {"no run of P words", bytes(Words{1, 2, 0xFA5A}), params(1, 32), ParsingError::EmptyPackage},
        {"channel out of range", bytes(packet32(1, 0, 0)), params(1, 32), ParsingError::InvalidChannel},
        {"channel out of range after a decoded packet", bytes(cat({good, packet32(3, 0, 0)})), params(2, 32),
         ParsingError::InvalidChannel},
        {"no channels at all", bytes(good), params(0, 32), ParsingError::InvalidChannel},
        {"every packet skipped", bytes(cat({zeros, zeros})), params(1, 32), ParsingError::MissingData},
        {"samples 0", bytes(good), params(1, 0), ParsingError::MissingData},
        // Packets that pass the skip test but cannot hold their samples.
        {"34 samples in a 37-word packet", bytes(good), params(1, 34), ParsingError::UnexpectedLength},
        {"huge samples", bytes(good), params(1, max), ParsingError::UnexpectedLength},
        {"packet of fewer than 4 words", bytes(Words{7, 7, 0xFA5A}),
         params(1, 1, {u("packet_size", 4), u("headers", 0)}), ParsingError::UnexpectedLength},
        {"a one-word packet made of the stop word", bytes(Words{0xFA5A}),
         params(1, 1, {u("packet_size", 0), u("headers", 0)}), ParsingError::UnexpectedLength},
        {"more channels than a channel word can name", bytes(good), params(0x10001, 32),
         ParsingError::InvalidChannel},
        {"more channels than a channel word can name, samples 0", bytes(good), params(max, 0),
         ParsingError::InvalidChannel},
    };
    // Each case must fail with exactly the listed error, not merely fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_hurnav1(c.raw, c.params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error) << message(r.error());
    }
    // A short run with the huge channel count still reports the framing first.
    EXPECT_EQ(parse_hurnav1(bytes(Words{1, 0xFA5A}), params(max, 32)).error(), ParsingError::EmptyPackage);
}

TEST(Hurnav1, LargestChannelCount) {
    // 0x10000 channels is accepted, matching the 0 to 0xFFFF that a 16-bit channel word can name,
    // while 0x10001 is refused. With chanmask 0xFFFF the word 0xFFFF selects the last channel.
    Params p = params(0x10000, 32, {u("chanmask", 0xFFFF)});
    auto r = parse_hurnav1(bytes(packet32(0xFFFF, 0, 2)), p);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->timing.size(), 0x10000u);
    EXPECT_EQ(r->window_labels[0xFFFF], (Words{2}));
}
