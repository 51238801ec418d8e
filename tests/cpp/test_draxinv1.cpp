/*
 * Tests parse_draxinv1, which turns an event of big-endian 16-bit words into per-channel samples,
 * window labels and a time axis. chunk lays out a chunk from a Layout: header words, windows, then
 * filler. plain_chunk fills four channels with known samples. event turns chunks plus a two-word
 * tail into bytes. params fixes the channel count and samples per window, with a windows value of
 * 8, and u builds the unsigned extra entries that change the layout. Each test either compares the
 * parsed output with the words it wrote, or checks which ParsingError a malformed or out-of-range
 * input gives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "parsing/draxinv1.hpp"

using namespace velkacq;

namespace {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// One window packet: the label, then an offset that the parser adds to four times chunk word 0 to
// get the channel, then the samples.
struct Window {
    std::uint16_t label, offset;
    Words samples;
};

struct Layout {
    // Word counts used only by chunk: H header words before the windows, N header words per window
    // (label and offset, padded with filler past two), and F footer words. The defaults produce
    // the layout the parser accepts when params has no extra entries.
    std::uint64_t H = 7, N = 2, F = 1;
};

// H header words (word 0 the channel base / 4), the windows, each padded to
// N + S words, then filler up to the chunk size.
Words chunk(std::uint16_t base, const std::vector<Window>& windows, Layout l = {}) {
    // S comes from the first window alone, so every window is taken to hold as many samples; with
    // no windows the chunk is header and filler only.
    const std::uint64_t S = windows.empty() ? 0 : windows[0].samples.size();
    Words w{base};
    // resize keeps word 0 as base and fills the rest of the header with 0xEEEE.
    w.resize(l.H, 0xEEEE);
    // With H of 0 even word 0 goes, so the first window's label becomes chunk word 0.
    if (l.H == 0) w.clear();
    for (const auto& win : windows) {
        w.push_back(win.label);
        w.push_back(win.offset);
        w.insert(w.end(), win.samples.begin(), win.samples.end());
        // Pads each window's header to N words; with N below 2 nothing is added, so label and
        // offset are still both written.
        for (std::uint64_t i = 2; i < l.N; ++i) w.push_back(0xCCCC);
    }
    // Filler brings the chunk to H + 4(N + S) + F + 1 words. With the defaults that is 7 + 4·6 + 1
    // + 1 = 33 words, or 66 bytes. Windows past the fourth use up part of this space, and a chunk
    // that is already longer is left as it is.
    if (w.size() < l.H + 4 * (l.N + S) + l.F + 1) w.resize(l.H + 4 * (l.N + S) + l.F + 1, 0xDDDD);
    return w;
}

// Four consecutive values, so each window's samples can be told apart in the output.
Words samples4(std::uint16_t first) {
    return {first, static_cast<std::uint16_t>(first + 1), static_cast<std::uint16_t>(first + 2),
            static_cast<std::uint16_t>(first + 3)};
}

// Four windows for channels base*4 + 0..3, labelled `label`.
Words plain_chunk(std::uint16_t base, std::uint16_t label) {
    // Offsets 0..3 place the windows on channels 4·base + 0..3, with samples starting at 10, 20,
    // 30 and 40.
    return chunk(base, {{label, 0, samples4(10)},
                        {label, 1, samples4(20)},
                        {label, 2, samples4(30)},
                        {label, 3, samples4(40)}});
}

// Each word goes high byte first, so the parser reads big-endian words. Two default chunks plus
// the tail give 2·66 + 4 = 136 bytes.
Bytes event(std::initializer_list<Words> chunks, Words tail = {0xBBBB, 0xBBBB}) {
    Bytes b;
    auto put = [&](const Words& ws) {
        for (auto w : ws) {
            b.push_back(static_cast<std::uint8_t>(w >> 8));
            b.push_back(static_cast<std::uint8_t>(w));
        }
    };
    for (const auto& c : chunks) put(c);
    put(tail);
    return b;
}

// Cuts an event to its first n bytes to make short or misaligned input; an n above the size would
// pad with zeros instead.
Bytes prefix(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// windows is fixed at 8; PacketContentAndTimeAxis shows it acting as the modulus when labels
// become window positions.
Params params(std::uint64_t channels, std::uint64_t samples, std::vector<ExtraEntry> extra = {}) {
    Params p;
    p.model = "draxin";
    p.channels = channels;
    p.windows = 8;
    p.samples = samples;
    p.extra = std::move(extra);
    return p;
}

// Unsigned extra parameter, such as n_footer_words, in the form Params expects.
ExtraEntry u(std::string key, std::uint64_t v) { return {std::move(key), YamlValue::of_uint(v)}; }

// Widens each word without sign, so 0xFFFF becomes 65535.0f.
std::vector<float> floats(const Words& w) { return {w.begin(), w.end()}; }

}  // namespace

TEST(Draxinv1, EventLengths) {
    const Bytes two = event({plain_chunk(0, 1), plain_chunk(1, 2)});
    ASSERT_EQ(two.size(), 136u);
    struct Case {
        std::size_t length;
        std::size_t chunks;  // 0: refused
    };
    // One chunk is 66 bytes. One or two whole chunks followed by 0, 2 or 4 more bytes parse. 64
    // bytes, less than a chunk, and 72 bytes, a chunk plus six, are refused as UnexpectedLength.
    const Case cases[] = {{64, 0}, {66, 1}, {68, 1}, {70, 1}, {72, 0}, {134, 2}, {136, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto r = parse_draxinv1(prefix(two, c.length), params(8, 4));
        if (c.chunks == 0) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), ParsingError::UnexpectedLength);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << message(r.error());
        ASSERT_EQ(r->data.size(), 8u);
        for (std::size_t ch = 0; ch < 4; ++ch) {
            // Channels 0..3 come from the first chunk (word 0 = 0, label 1) and channels 4..7 from
            // the second (word 0 = 1, label 2), so 4..7 stay empty unless the second chunk is
            // whole.
            EXPECT_EQ(r->window_labels[ch], (Words{1}));
            EXPECT_EQ(r->data[ch], floats(samples4(static_cast<std::uint16_t>(10 * (ch + 1)))));
            EXPECT_EQ(r->window_labels[ch + 4], c.chunks == 2 ? Words{2} : Words{});
        }
    }
}

TEST(Draxinv1, PacketContentAndTimeAxis) {
    // Channel 5 gets two windows in two chunks; labels and samples are whole words.
    const Bytes raw = event({
        chunk(1,
              {{7, 1, {0xFFFF, 0, 1, 2}}, {0x8001, 2, samples4(5)}, {3, 1, samples4(9)}, {4, 3, samples4(1)}}),
        chunk(0, {{0, 5, samples4(100)}, {9, 0, samples4(200)}, {9, 0, samples4(300)}, {9, 0, samples4(400)}}),
    });
    // Channel 5 collects three windows: chunk 1 with offset 1 (4·1 + 1), twice, and chunk 0 with
    // offset 5 (4·0 + 5). So an offset is not limited to 0..3.
    auto r = parse_draxinv1(raw, params(8, 4));
    ASSERT_TRUE(r.has_value()) << message(r.error());
    const DecodedEvent& e = *r;
    ASSERT_EQ(e.data.size(), 8u);
    ASSERT_EQ(e.window_labels.size(), 8u);
    ASSERT_EQ(e.time.size(), 8u);

    EXPECT_EQ(e.window_labels[5], (Words{7, 3, 0}));
    // A channel's samples follow chunk order first, then the window order inside each chunk.
    EXPECT_EQ(e.data[5], floats(Words{0xFFFF, 0, 1, 2, 9, 10, 11, 12, 100, 101, 102, 103}));
    EXPECT_EQ(e.data[5][0], 65535.0f);
    // Labels 7, 3, 0 relative to 7 with windows 8: 0, 4, 1.
    EXPECT_EQ(e.time[5], (Words{0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7}));

    EXPECT_EQ(e.window_labels[6], (Words{32769}));
    // The first label is the reference, so a lone window starts at time 0 whatever its label.
    EXPECT_EQ(e.time[6], (Words{0, 1, 2, 3}));
    EXPECT_EQ(e.window_labels[7], (Words{4}));
    EXPECT_EQ(e.window_labels[0], (Words{9, 9, 9}));
    EXPECT_EQ(e.data[0], floats(Words{200, 201, 202, 203, 300, 301, 302, 303, 400, 401, 402, 403}));
    // Equal labels give the same window position, so the time values repeat for each window.
    EXPECT_EQ(e.time[0], (Words{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    for (std::size_t ch : {1, 2, 3, 4}) {
        EXPECT_TRUE(e.data[ch].empty());
        EXPECT_TRUE(e.window_labels[ch].empty());
        EXPECT_TRUE(e.time[ch].empty());
    }
}

TEST(Draxinv1, UnreadWordsDoNotMatter) {
    Words a = plain_chunk(0, 1), b = a;
    // Word 0 stays the same because it picks the channel; header words 1..6 get arbitrary values.
    for (std::size_t i = 1; i < 7; ++i) b[i] = static_cast<std::uint16_t>(0x1111 * i);  // header words
    b[b.size() - 1] = 0x4242;
    b[b.size() - 2] = 0x4343;  // footer and the word after it
    auto ra = parse_draxinv1(event({a}), params(4, 4));
    // The tail words differ as well, and the parsed result must still match.
    auto rb = parse_draxinv1(event({b}, {0xFFFF, 0x0001}), params(4, 4));
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(ra->data, rb->data);
    EXPECT_EQ(ra->window_labels, rb->window_labels);
    EXPECT_EQ(ra->time, rb->time);
}

TEST(Draxinv1, ChannelIsFourTimesChunkWordPlusOffset) {
    const Bytes raw =
        event({chunk(3, {{1, 0, samples4(1)}, {1, 1, samples4(1)}, {1, 1, samples4(1)}, {1, 2, samples4(7)}})});
    // Chunk word 3 and offset 2 name channel 14, which needs at least 15 channels.
    EXPECT_EQ(parse_draxinv1(raw, params(14, 4)).error(), ParsingError::InvalidChannel);
    auto r = parse_draxinv1(raw, params(15, 4));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data[14], floats(samples4(7)));
    // Both windows with offset 1 land on channel 13, one after the other.
    EXPECT_EQ(r->window_labels[13], (Words{1, 1}));
}

TEST(Draxinv1, LayoutParameters) {
    struct Case {
        const char* name;
        std::vector<ExtraEntry> extra;
        Layout layout;
        std::uint64_t samples;
        std::size_t windows;  // windows in the chunk
        std::size_t chunk_bytes;
        std::size_t first_channel = 4;  // 4 * chunk word 0
    };
    // chunk_bytes is twice H + 4(N + S) + F + 1 words. With seven footer words that is 7 + 24 + 7
    // + 1 = 39 words, 78 bytes, and the parser finds a fifth 6-word window in the extra space. A
    // string and a negative integer are ignored, so the default layout applies.
    const Case cases[] = {
        {"defaults", {}, {}, 4, 4, 66},
        {"one more window header word, skipped", {u("n_window_headers", 3)}, {7, 3, 1}, 4, 4, 74},
        // Chunk word 0 is then the first packet's label, 0.
        {"no event header words", {u("n_event_headers", 0)}, {0, 2, 1}, 4, 4, 52, 0},
        {"ten event header words", {u("n_event_headers", 10)}, {10, 2, 1}, 4, 4, 72},
        {"footer words making a fifth window", {u("n_footer_words", 7)}, {7, 2, 7}, 4, 5, 78},
        {"one sample", {}, {}, 1, 4, 42},
        {"no samples: labels only", {}, {}, 0, 4, 34},
        {"wrong-kind parameters give the defaults",
         {{"n_window_headers", YamlValue::of_string("3")}, {"n_footer_words", YamlValue::of_int(-1)}},
         {},
         4,
         4,
         66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Window> windows;
        // Window i has label i, offset i and samples i·10 + 1 onward, so with chunk word 0 of 1 it
        // lands on channel 4 + i.
        for (std::size_t i = 0; i < c.windows; ++i) {
            Words s;
            for (std::uint64_t k = 0; k < c.samples; ++k)
                s.push_back(static_cast<std::uint16_t>(i * 10 + k + 1));
            windows.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i), s});
        }
        const Words ch = chunk(1, windows, c.layout);
        ASSERT_EQ(ch.size() * 2, c.chunk_bytes);
        // Two identical chunks, so each channel receives its window twice.
        auto r = parse_draxinv1(event({ch, ch}), params(16, c.samples, c.extra));
        ASSERT_TRUE(r.has_value()) << message(r.error());
        for (std::size_t i = 0; i < c.windows; ++i) {
            const std::size_t channel = c.first_channel + i;
            EXPECT_EQ(r->window_labels[channel], (Words(2, static_cast<std::uint16_t>(i))));
            Words twice = windows[i].samples;
            twice.insert(twice.end(), windows[i].samples.begin(), windows[i].samples.end());
            EXPECT_EQ(r->data[channel], floats(twice));
            EXPECT_EQ(r->time[channel].size(), 2 * c.samples);
        }
        // The channel after the last window must get nothing, showing no extra window was read.
        EXPECT_TRUE(r->window_labels[c.first_channel + c.windows].empty());
    }
}

TEST(Draxinv1, Failures) {
    // One default chunk plus the tail: 70 bytes.
    const Bytes one = event({plain_chunk(0, 1)});
    // max drives the overflow cases: counts large enough that the chunk size in words or bytes
    // would pass 64 bits, for example event headers of max / 2, which double past it in bytes.
    const auto max = ~std::uint64_t{0};
    Words short_footer = plain_chunk(0, 1);  // with no footer words the fourth packet lacks a word
    short_footer.pop_back();
    // With one window header word a packet is label, offset and three samples.
    const Words narrow =
        chunk(0, {{1, 0, samples4(1)}, {1, 0, samples4(1)}, {1, 0, samples4(1)}, {1, 0, samples4(1)}},
              {7, 2, 1});
    // narrow is written with four samples per window but parsed with three samples and one window
    // header word. Its 70 bytes are then not a whole number of the 25-word chunks that chunk's
    // formula gives for those counts.
    Words narrow_bad_channel = narrow;
    // Word 8 is the first window's offset, after seven header words and the label; 9 names a
    // channel past the four allowed.
    narrow_bad_channel[8] = 9;
    struct Case {
        const char* name;
        Bytes raw;
        Params params;
        ParsingError error;
    };
    const Case cases[] = {
        {"empty event", {}, params(4, 4), ParsingError::UnexpectedLength},
        {"odd length",
         [&] {
             // 71 bytes cannot be split into whole words.
             Bytes b = one;
             b.push_back(0);
             return b;
         }(),
         params(4, 4), ParsingError::UnexpectedLength},
        {"shorter than a chunk", prefix(one, 64), params(4, 4), ParsingError::UnexpectedLength},
        {"last chunk too short",
         [&] {
             // 70 bytes grown to 72, one chunk plus six bytes: more than the four trailing bytes
             // EventLengths accepts.
             Bytes b = one;
             b.resize(72, 0);
             return b;
         }(),
         params(4, 4), ParsingError::UnexpectedLength},
        {"window region not whole packets", event({short_footer}), params(4, 4, {u("n_footer_words", 0)}),
         ParsingError::UnexpectedLength},
        {"channel out of range", one, params(3, 4), ParsingError::InvalidChannel},
        {"channel out of range in the second chunk", event({plain_chunk(0, 1), plain_chunk(1, 1)}),
         params(4, 4), ParsingError::InvalidChannel},
        {"invalid channel before a short last chunk",
         [&] {
             // Chunk word 1 puts the windows on channels 4..7 with only 4 channels. InvalidChannel
             // is expected rather than the length error from the extra bytes.
             Bytes b = event({plain_chunk(1, 1)});
             b.resize(72, 0);
             return b;
         }(),
         params(4, 4), ParsingError::InvalidChannel},
        {"no channels", one, params(0, 4), ParsingError::InvalidChannel},
        {"one window header word", event({narrow}), params(4, 3, {u("n_window_headers", 1)}),
         ParsingError::UnexpectedLength},
        {"one window header word, bad channel first", event({narrow_bad_channel}),
         params(4, 3, {u("n_window_headers", 1)}), ParsingError::InvalidChannel},
        {"packet of one word", Bytes(200, 0), params(4, 0, {u("n_window_headers", 1)}),
         ParsingError::UnexpectedLength},
        // Beyond the limits.
        {"empty packets", Bytes(200, 0), params(4, 0, {u("n_window_headers", 0)}),
         ParsingError::UnexpectedLength},
        {"samples overflow the packet size", one, params(4, max), ParsingError::UnexpectedLength},
        {"chunk size beyond 64 bits", one, params(4, 4, {u("n_event_headers", max / 2)}),
         ParsingError::UnexpectedLength},
        {"footer words beyond 64 bits", one, params(4, 4, {u("n_footer_words", max)}),
         ParsingError::UnexpectedLength},
        {"window headers beyond 64 bits", one, params(4, 4, {u("n_window_headers", max - 3)}),
         ParsingError::UnexpectedLength},
        {"more channels than a packet can name", one, params(5 * 0xFFFF + 2, 4), ParsingError::InvalidChannel},
        {"absurd channel count", one, params(max, 4), ParsingError::InvalidChannel},
    };
    // 4·0xFFFF + 0xFFFF = 5·0xFFFF is the highest channel a packet can name, so the count 5·0xFFFF
    // + 2 is refused as InvalidChannel, not as too large to index.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_draxinv1(c.raw, c.params);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error) << message(r.error());
    }
}

// Chunk word 0xFFFF with offset 0xFFFF reaches channel 5·0xFFFF, and offset 0 gives 4·0xFFFF. A
// count of 5·0xFFFF + 1 is the smallest that holds both and is accepted.
TEST(Draxinv1, LargestChannelCount) {
    const Bytes raw = event({chunk(
        0xFFFF, {{1, 0xFFFF, samples4(1)}, {2, 0, samples4(1)}, {3, 0, samples4(1)}, {4, 0, samples4(1)}})});
    auto r = parse_draxinv1(raw, params(5 * 0xFFFF + 1, 4));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->window_labels[5 * 0xFFFF], (Words{1}));
    EXPECT_EQ(r->window_labels[4 * 0xFFFF], (Words{2, 3, 4}));
}
