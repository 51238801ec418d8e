#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export/rows.hpp"
#include "export_support.hpp"

using namespace velkacq;
using export_support::StdoutCapture;
using export_support::TempFile;

namespace {

using Labels = std::vector<std::uint16_t>;

struct Channel {
    Labels labels;
    std::vector<float> data;
    Labels time;
    std::vector<std::uint32_t> timing;
};

template <class Record = DecodedEvent>
Record event_of(const std::vector<Channel>& channels) {
    Record event;
    for (const auto& c : channels) {
        event.window_labels.push_back(c.labels);
        event.data.push_back(c.data);
        event.time.push_back(c.time);
        if constexpr (RecordTraits<Record>::kTiming) event.timing.push_back(c.timing);
    }
    return event;
}

struct Written {
    std::expected<void, ExportError> result;
    std::string rows;  // what reached the file
    std::string stdout_text;
};

template <class Record>
Written write_rows(const Record& event, const std::vector<std::size_t>& channels, std::size_t n,
                   std::uint64_t samples) {
    TempFile file;
    Params params;
    params.samples = samples;
    StdoutCapture capture;
    Written written;
    {
        BufferedFileWriter out(file.take_fd());
        CsvWriter writer(out);
        WindowMerger merger;
        written.result = write_event_rows(writer, merger, params, event, channels, n);
        EXPECT_TRUE(writer.flush());
    }
    written.stdout_text = capture.finish();
    written.rows = file.contents();
    return written;
}

std::string lines(std::initializer_list<const char*> rows) {
    std::string text;
    for (const char* row : rows) (text += row) += '\n';
    return text;
}

// The worked event: two windows of two samples, channel 1 in the second window.
std::vector<Channel> worked_channels() {
    return {
        {{5, 6}, {1, 2, 3, 4}, {0, 1, 2, 3}, {}},
        {{6}, {7.25f, 8}, {0, 1}, {}},
    };
}

}  // namespace

TEST(EventRows, WorkedEvent) {
    const auto w = write_rows(event_of(worked_channels()), {0, 1}, 0, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, lines({"0,0,5,1,0,,,", "0,0,5,2,1,,,", "0,0,6,3,2,6,7.3,0", "0,0,6,4,3,6,8,1"}));
    EXPECT_EQ(w.stdout_text, "");
}

TEST(EventRows, BlockPastLastRowIsReportedBeforeLengthsAreChecked) {
    auto channels = worked_channels();
    channels[1].data = {7, 8, 9, 10};  // its labels and time now break the length rules too
    const auto w = write_rows(event_of(channels), {0, 1}, 0, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "Bad channel 1 at Event 0\n");
    EXPECT_EQ(w.rows, lines({"0,0,5,1,0,,,", "0,0,5,2,1,,,", "0,0,6,3,2,,,", "0,0,6,4,3,,,"}));
}

TEST(EventRows, WrappedLabelsAndBlockEndingOnLastRow) {
    // order 510, 511, 0, 1, 2: five windows of two samples; channel 1 starts at
    // row 4 and its six samples end exactly on the last row
    std::vector<Channel> channels = {
        {{510, 511, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
        {{0, 1, 2}, {10, 11, 12, 13, 14, 15}, {0, 1, 2, 3, 4, 5}, {}},
    };
    auto w = write_rows(event_of(channels), {0, 1}, 3, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "");
    EXPECT_EQ(w.rows, lines({"0,3,510,1,0,,,", "0,3,510,2,1,,,", "0,3,511,3,2,,,", "0,3,511,4,3,,,",
                             "0,3,0,5,4,0,10,0", "0,3,0,6,5,0,11,1", "0,3,1,7,6,1,12,2", "0,3,1,8,7,1,13,3",
                             "0,3,,,,2,14,4", "0,3,,,,2,15,5"}));

    // one sample more and the block passes the last row
    channels[1].data.push_back(16);
    w = write_rows(event_of(channels), {0, 1}, 3, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "Bad channel 1 at Event 3\n");
    EXPECT_EQ(w.rows.find(",14,"), std::string::npos);
}

TEST(EventRows, NoRowsWithoutSamplesOrLabels) {
    // samples 0: no rows and every channel with data reported
    auto w = write_rows(event_of(worked_channels()), {0, 1}, 2, 0);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, "");
    EXPECT_EQ(w.stdout_text, "Bad channel 0 at Event 2\nBad channel 1 at Event 2\n");

    // no window labels at all; channel 2 has no data and is not reported
    const std::vector<Channel> unlabelled = {{{}, {1, 2}, {0, 1}, {}}, {{}, {}, {}, {}}, {{}, {3}, {0}, {}}};
    w = write_rows(event_of(unlabelled), {0, 2}, 0, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, "");
    EXPECT_EQ(w.stdout_text, "Bad channel 0 at Event 0\nBad channel 2 at Event 0\n");
}

TEST(EventRows, RepeatedLabelIsOneWindow) {
    const std::vector<Channel> channels = {{{3, 3}, {1, 2, 3, 4}, {0, 1, 2, 3}, {}}};
    const auto w = write_rows(event_of(channels), {0}, 17, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "Bad channel 0 at Event 17\n");
    EXPECT_EQ(w.rows, lines({"0,17,,,", "0,17,,,"}));
}

TEST(EventRows, EmptyCells) {
    // channel 0: NaN samples; channel 1: no data in this event; channel 5 has
    // no vectors in this event; channel 3 has labels but is not in the list
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Channel> channels = {
        {{0}, {nan, 2}, {0, 1}, {}},
        {{0, 1}, {}, {0, 1, 2, 3}, {}},
        {{}, {}, {}, {}},
        {{0, 1}, {}, {}, {}},
    };
    const auto w = write_rows(event_of(channels), {0, 1, 5}, 4, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "");
    EXPECT_EQ(w.rows, lines({"0,4,0,,0,,,,,,", "0,4,0,2,1,,,,,,", "0,4,,,,,,,,,", "0,4,,,,,,,,,"}));
}

TEST(EventRows, SingleLabelOrTimeFillsTheBlock) {
    // with one sample per window a lone label, and a lone time index, stand
    // for every row of the block
    const std::vector<Channel> channels = {
        {{0, 1, 2}, {1, 2, 3}, {0, 1, 2}, {}},
        {{9}, {4, 5, 6}, {7}, {}},
    };
    auto w = write_rows(event_of(channels), {0, 1}, 0, 1);
    // label 9 follows 0, 1, 2 in the order; the block would start at row 3
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "Bad channel 1 at Event 0\n");

    const std::vector<Channel> aligned = {
        {{9, 10, 11}, {1, 2, 3}, {0, 1, 2}, {}},
        {{9}, {4, 5, 6}, {7}, {}},
    };
    w = write_rows(event_of(aligned), {0, 1}, 0, 1);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, lines({"0,0,9,1,0,9,4,7", "0,0,10,2,1,9,5,7", "0,0,11,3,2,9,6,7"}));
}

// A channel whose vectors break the length rules is reported and left empty
// like one whose block passes the last row; its neighbours are still written.
TEST(EventRows, LengthRulesMakeABadChannel) {
    struct Case {
        const char* what;
        Channel channel;
        std::uint64_t samples;
    };
    const Case cases[] = {
        {"empty time", {{0, 1}, {1, 2, 3, 4}, {}, {}}, 2},
        {"time too short", {{0, 1}, {1, 2, 3, 4}, {0, 1, 2}, {}}, 2},
        {"time too long", {{0, 1}, {1, 2, 3, 4}, {0, 1, 2, 3, 4}, {}}, 2},
        {"one label for two windows of samples", {{0}, {1, 2, 3, 4}, {0, 1, 2, 3}, {}}, 2},
        // a lone label only stands for all rows with one sample per window
        {"lone label with two samples", {{0}, {1, 2, 3}, {0, 1, 2}, {}}, 2},
        {"labels beyond the samples", {{0, 1, 2}, {1, 2, 3, 4}, {0, 1, 2, 3}, {}}, 2},
    };
    for (const auto& c : cases) {
        // a wide neighbour gives the channel room, so only the lengths are wrong
        const std::vector<Channel> channels = {
            {{0, 1, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
            c.channel};
        const auto w = write_rows(event_of(channels), {0, 1}, 5, c.samples);
        ASSERT_TRUE(w.result) << c.what;
        EXPECT_EQ(w.stdout_text, "Bad channel 1 at Event 5\n") << c.what;
        EXPECT_EQ(w.rows, lines({"0,5,0,1,0,,,", "0,5,0,2,1,,,", "0,5,1,3,2,,,", "0,5,1,4,3,,,", "0,5,2,5,4,,,",
                                 "0,5,2,6,5,,,", "0,5,3,7,6,,,", "0,5,3,8,7,,,"}))
            << c.what;
    }
}

// A hurnav1 channel read across the wrap of the timing counter, or 2047
// ticks after the first at 32 samples, has no time indices.
TEST(EventRows, Hurnav1ChannelWithoutTimeIsABadChannel) {
    std::vector<float> data0(64, 7), data1(64, 9);
    Labels time1(64);
    for (std::size_t i = 0; i < time1.size(); ++i) time1[i] = static_cast<std::uint16_t>(i);
    const std::vector<Channel> channels = {
        {{0, 1}, data0, {}, {16777215u, 0}},
        {{0, 1}, data1, time1, {0, 1}},
    };
    const auto w = write_rows(event_of<Hurnav1Event>(channels), {0, 1}, 2, 32);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.stdout_text, "Bad channel 0 at Event 2\n");
    std::string expected;
    for (std::size_t r = 0; r < 64; ++r)
        expected += "0,2,,,,," + std::to_string(r / 32) + ",9," + std::to_string(r) + "," +
                    std::to_string(r / 32) + "\n";
    EXPECT_EQ(w.rows, expected);
}

TEST(EventRows, TableBeyondAddressSpaceIsRefused) {
    const std::vector<Channel> channels = {{{0, 1}, {1}, {0}, {}}};
    // 2^64 rows overflow; 2^60 rows of five cells fit 64 bits but no address space
    for (std::uint64_t samples : {std::uint64_t{1} << 63, std::uint64_t{1} << 59}) {
        const auto w = write_rows(event_of(channels), {0}, 0, samples);
        ASSERT_FALSE(w.result) << samples;
        EXPECT_EQ(w.result.error().kind, ExportErrorKind::Refused);
    }
}

TEST(EventRows, TimingRepeatsPerSample) {
    const std::vector<Channel> channels = {
        {{0, 1}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, {100, 4294967295u}},
    };
    const auto w = write_rows(event_of<Hurnav1Event>(channels), {0}, 999, 3);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, lines({"0,999,0,1,0,100", "0,999,0,2,1,100", "0,999,0,3,2,100", "0,999,1,4,3,4294967300",
                             "0,999,1,5,4,4294967300", "0,999,1,6,5,4294967300"}));

    // the timing vector follows the same length rules
    auto short_timing = channels;
    short_timing[0].timing = {100};
    const auto bad = write_rows(event_of<Hurnav1Event>(short_timing), {0}, 0, 3);
    ASSERT_TRUE(bad.result);
    EXPECT_EQ(bad.stdout_text, "Bad channel 0 at Event 0\n");
    EXPECT_EQ(bad.rows, lines({"0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,"}));

    // without a timing vector the channel stays empty, silently
    Hurnav1Event no_timing = event_of<Hurnav1Event>(channels);
    no_timing.timing.clear();
    const auto empty = write_rows(no_timing, {0}, 0, 3);
    ASSERT_TRUE(empty.result);
    EXPECT_EQ(empty.stdout_text, "");
    EXPECT_EQ(empty.rows, lines({"0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,", "0,0,,,,"}));
}

TEST(EventRows, Fintra96EventIsWrittenLikeDecodedEvent) {
    const auto event = event_of<Fintra96Event>(worked_channels());
    const auto w = write_rows(event, {0, 1}, 0, 2);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(w.rows, lines({"0,0,5,1,0,,,", "0,0,5,2,1,,,", "0,0,6,3,2,6,7.3,0", "0,0,6,4,3,6,8,1"}));
}

// Standard output that cannot take the line must not end the process.
TEST(EventRows, BadChannelLineSurvivesBrokenStdout) {
    const std::vector<Channel> channels = {{{}, {1}, {0}, {}}};
    const auto event = event_of(channels);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, &previous);

    TempFile file;
    Params params;
    params.samples = 1;
    std::expected<void, ExportError> result;
    {
        BufferedFileWriter out(file.take_fd());
        CsvWriter writer(out);
        WindowMerger merger;
        result = write_event_rows(writer, merger, params, event, std::vector<std::size_t>{0}, 0);
    }
    sigset_t pending;
    sigpending(&pending);
    const bool pipe_signal_left = sigismember(&pending, SIGPIPE) == 1;

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        ::dup2(full, STDOUT_FILENO);
        ::close(full);
        BufferedFileWriter out(file.take_fd());
        CsvWriter writer(out);
        WindowMerger merger;
        EXPECT_TRUE(write_event_rows(writer, merger, params, event, std::vector<std::size_t>{0}, 0));
    }

    sigaction(SIGPIPE, &previous, nullptr);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(result);
    EXPECT_FALSE(pipe_signal_left);
}

namespace {

// The rows of `event` as the row rules give them, built field by field with
// the general formatter: what the fast paths and the in-buffer rows must match.
template <class Record>
std::string reference_rows(const Record& event, const std::vector<std::size_t>& channels, std::size_t n,
                           std::uint64_t samples) {
    constexpr bool kTiming = RecordTraits<Record>::kTiming;
    const auto text = [](float value) {
        char buffer[kMaxF32Chars];
        return std::string(buffer, format_f32_shortest(value, buffer));
    };
    std::vector<std::uint16_t> order;  // the labels of these events appear once each, in rising order
    for (const auto& labels : event.window_labels)
        for (auto label : labels)
            if (std::find(order.begin(), order.end(), label) == order.end()) order.push_back(label);
    std::sort(order.begin(), order.end());
    const std::size_t rows = order.size() * samples;
    std::vector<std::vector<std::string>> table(rows);
    for (auto& row : table) {
        row = {text(0), text(static_cast<float>(n))};
        row.resize(2 + channels.size() * (kTiming ? 4 : 3));
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const std::size_t c = channels[k];
        const auto& data = event.data[c];
        if (data.empty()) continue;
        const auto& labels = event.window_labels[c];
        const auto start =
            static_cast<std::size_t>(std::find(order.begin(), order.end(), labels[0]) - order.begin()) *
            samples;
        const std::size_t column = 2 + k * (kTiming ? 4 : 3);
        for (std::size_t i = 0; i < data.size(); ++i) {
            auto& row = table[start + i];
            const std::size_t window = labels.size() * samples == data.size() ? i / samples : 0;
            row[column] = text(labels[window]);
            row[column + 1] = text(round_to_tenth(data[i]));
            row[column + 2] = text(event.time[c][event.time[c].size() == data.size() ? i : 0]);
            if constexpr (kTiming) {
                const auto& timing = event.timing[c];
                row[column + 3] =
                    text(static_cast<float>(timing[timing.size() * samples == data.size() ? i / samples : 0]));
            }
        }
    }
    std::string out;
    for (const auto& row : table) {
        for (std::size_t f = 0; f < row.size(); ++f) (out += f ? "," : "") += row[f];
        out += '\n';
    }
    return out;
}

// Samples of every kind a data cell meets: whole numbers, corrected values of
// either sign, halves, values past the tenth path, NaN, infinities.
float awkward_sample(std::mt19937& random) {
    constexpr float kSpecial[] = {-0.0f,
                                  0.05f,
                                  -0.04f,
                                  1.15f,
                                  99.95f,
                                  1048575.96f,
                                  1048576.1f,
                                  -2.5e7f,
                                  1e20f,
                                  -3.4e38f,
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
    switch (random() % 6) {
        case 0: return static_cast<float>(random() % 1024);
        case 1: return static_cast<float>(random() % 2000) - 1000.37f;
        case 2: return (static_cast<float>(random() % 200001) - 100000.0f) / 20.0f;  // many halves
        case 3: return kSpecial[random() % std::size(kSpecial)];
        case 4: return std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        default: return static_cast<float>(random() % 65536) / 10.0f;
    }
}

template <class Record>
Record awkward_event(std::mt19937& random, std::size_t channel_count, std::size_t windows,
                     std::uint64_t samples) {
    Record event;
    for (std::size_t c = 0; c < channel_count; ++c) {
        Channel ch;
        if (random() % 7 != 0) {  // some channels without data in this event
            const std::size_t first = random() % windows;
            const std::size_t count = 1 + random() % (windows - first);
            for (std::size_t w = 0; w < count; ++w)
                ch.labels.push_back(static_cast<std::uint16_t>(1000 + first + w));
            const bool lone = samples == 1 && random() % 4 == 0;
            for (std::size_t i = 0; i < count * samples; ++i) {
                ch.data.push_back(awkward_sample(random));
                if (!lone) ch.time.push_back(static_cast<std::uint16_t>(random() % 3 == 0 ? 65535 - i : i));
            }
            if (lone) ch.time = {static_cast<std::uint16_t>(random())};
            for (std::size_t w = 0; w < count; ++w)
                ch.timing.push_back(static_cast<std::uint32_t>(random()) >> (random() % 32));
        }
        event.window_labels.push_back(ch.labels);
        event.data.push_back(ch.data);
        event.time.push_back(ch.time);
        if constexpr (RecordTraits<Record>::kTiming) event.timing.push_back(ch.timing);
    }
    // One window label set spanning them all, on a channel without data.
    std::vector<std::uint16_t> all;
    for (std::size_t w = 0; w < windows; ++w) all.push_back(static_cast<std::uint16_t>(1000 + w));
    event.window_labels.push_back(all);
    event.data.emplace_back();
    event.time.emplace_back();
    if constexpr (RecordTraits<Record>::kTiming) event.timing.emplace_back();
    return event;
}

template <class Record>
void check_against_reference(std::uint32_t seed) {
    std::mt19937 random(seed);
    // Narrow and wide rows (past the 8192-byte buffer), starting at every
    // kind of offset in the buffer.
    for (std::size_t channel_count : {1, 3, 17, 96, 300}) {
        for (int round = 0; round < 3; ++round) {
            // The last round's windows are longer than the row loop fetches ahead on entering one.
            const std::uint64_t samples = round == 2 ? 60 + random() % 20 : 1 + random() % 3;
            const std::size_t windows = 1 + random() % 5;
            const auto event = awkward_event<Record>(random, channel_count, windows, samples);
            std::vector<std::size_t> channels;
            for (std::size_t c = 0; c < channel_count; ++c)
                if (!event.data[c].empty()) channels.push_back(c);
            const std::size_t n = random() % 1000;
            const std::string lead(random() % 9000, 'x');

            TempFile file;
            Params params;
            params.samples = samples;
            {
                BufferedFileWriter out(file.take_fd());
                CsvWriter writer(out);
                const std::string_view fields[] = {lead};
                ASSERT_TRUE(writer.write_record(fields));
                WindowMerger merger;  // kept across the repeats, as a document keeps it
                for (int repeat = 0; repeat < 3; ++repeat)
                    ASSERT_TRUE(write_event_rows(writer, merger, params, event, channels, n));
                ASSERT_TRUE(writer.flush());
            }
            const std::string rows = reference_rows(event, channels, n, samples);
            ASSERT_EQ(file.contents(), lead + "\n" + rows + rows + rows)
                << channel_count << " channels, " << samples << " samples, lead " << lead.size();
        }
    }
}

}  // namespace

TEST(EventRows, RowsMatchTheGeneralFormatterCellByCell) {
    check_against_reference<DecodedEvent>(11);
    check_against_reference<Fintra96Event>(12);
    check_against_reference<Hurnav1Event>(13);
}
