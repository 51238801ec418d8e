#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/csv.hpp"
#include "export_support.hpp"

using namespace velkacq;
using export_support::StdoutCapture;
using export_support::TempFile;

namespace {

using Labels = std::vector<std::uint16_t>;

// One channel's vectors; `c` is its channel number.
struct Channel {
    std::size_t c;
    Labels labels;
    std::vector<float> data;
    Labels time;
    std::vector<std::uint32_t> timing = {};
};

template <class Record = DecodedEvent>
Record event_of(std::size_t channel_count, const std::vector<Channel>& channels) {
    Record event;
    event.window_labels.resize(channel_count);
    event.data.resize(channel_count);
    event.time.resize(channel_count);
    if constexpr (RecordTraits<Record>::kTiming) event.timing.resize(channel_count);
    for (const auto& ch : channels) {
        event.window_labels[ch.c] = ch.labels;
        event.data[ch.c] = ch.data;
        event.time[ch.c] = ch.time;
        if constexpr (RecordTraits<Record>::kTiming) event.timing[ch.c] = ch.timing;
    }
    return event;
}

Params params_with_samples(std::uint64_t samples) {
    Params params;
    params.model = "wenlo16";
    params.samples = samples;
    return params;
}

struct Document {
    std::expected<void, ExportError> result;
    std::string text;
};

// The document of `events` as the export writes it: the columns of every
// channel with data in some event, then the events in order.
template <class Record>
std::expected<void, ExportError> write_events(const std::vector<Record>& events, BufferedFileWriter file,
                                              const Params& params) {
    std::vector<bool> active;
    for (const Record& event : events) insert_active_channels(std::span<const Record>(&event, 1), active);
    const std::vector<std::size_t> channels = marked_channels(active);
    return write_document_csv<Record>(file, params, channels, events.size(),
                                      [&](std::size_t n) -> std::expected<const Record*, ExportError> {
                                          return &events[n];
                                      });
}

template <class Record>
Document write_document(const std::vector<Record>& events, std::uint64_t samples) {
    TempFile file;
    Document doc;
    doc.result = write_events(events, BufferedFileWriter(file.take_fd()), params_with_samples(samples));
    doc.text = file.contents();
    return doc;
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

TEST(CsvDocument, EmptyChunkIsTheBareHeader) {
    for (const Document& doc :
         {write_document(std::vector<DecodedEvent>{}, 4), write_document(std::vector<Fintra96Event>{}, 4),
          write_document(std::vector<Hurnav1Event>{}, 4)}) {
        ASSERT_TRUE(doc.result);
        EXPECT_EQ(doc.text, "acq_num,evt_num\n");
        EXPECT_EQ(doc.text.size(), 16u);
    }
}

TEST(CsvDocument, EventsWithoutDataStillGiveTheirRows) {
    const std::vector<DecodedEvent> events = {
        event_of(2, {{0, {4}, {}, {0, 1}}}),
        event_of(2, {}),  // no labels: no rows
        event_of(2, {{1, {1, 2}, {}, {0, 1, 2, 3}}}),
    };
    const auto doc = write_document(events, 2);
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text, "acq_num,evt_num\n0,0\n0,0\n0,2\n0,2\n0,2\n0,2\n");
}

TEST(CsvDocument, ChannelsInNumericOrderWithColumnsThroughTheFile) {
    // channel 10 has data in the first event only, channel 2 in the second;
    // channel 4 has labels and time but never data, yet its window counts
    const std::vector<DecodedEvent> events = {
        event_of(11, {{10, {0}, {1.5f}, {0}}, {4, {0, 1}, {}, {0, 1}}}),
        event_of(3, {{2, {7}, {2.25f}, {3}}}),
    };
    const auto doc = write_document(events, 1);
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text,
              "acq_num,evt_num,windnum_ch2,data_ch2,time_ch2,windnum_ch10,data_ch10,time_ch10\n"
              "0,0,,,,0,1.5,0\n"
              "0,0,,,,,,\n"
              "0,1,7,2.3,3,,,\n");
}

TEST(CsvDocument, TimingRecordsHaveFourColumnsPerChannel) {
    auto doc = write_document(std::vector<Hurnav1Event>{event_of<Hurnav1Event>(13, {{0, {0}, {1}, {0}, {5}},
                                                                                    {12, {0}, {2}, {0}, {6}}})},
                              1);
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text,
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0,windnum_ch12,data_ch12,time_ch12,"
              "timing_ch12\n"
              "0,0,0,1,0,5,0,2,0,6\n");

    doc = write_document(
        std::vector<Hurnav1Event>{event_of<Hurnav1Event>(4, {{3, {1, 2}, {1, 2}, {0, 1}, {8, 9}}})}, 1);
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text, "acq_num,evt_num,windnum_ch3,data_ch3,time_ch3,timing_ch3\n0,0,1,1,0,8\n0,0,2,2,1,9\n");
}

TEST(CsvDocument, Fintra96OnlyChannelsWithDataGetColumns) {
    auto event = event_of<Fintra96Event>(96, {{95, {0}, {3}, {0}}, {7, {0}, {}, {0}}});
    event.ecc_errors.assign(96, {});
    const auto doc = write_document(std::vector<Fintra96Event>{event}, 1);
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text, "acq_num,evt_num,windnum_ch95,data_ch95,time_ch95\n0,0,0,3,0\n");
}

// Far more than both buffers hold, so every path through them is taken.
TEST(CsvDocument, LongDocumentArrivesWhole) {
    std::vector<DecodedEvent> events;
    std::string expected = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n";
    for (std::size_t n = 0; n < 700; ++n) {
        const auto label = static_cast<std::uint16_t>(n % 300);
        std::vector<float> data;
        Labels time;
        for (std::uint16_t s = 0; s < 8; ++s) {
            data.push_back(static_cast<float>(n * 8 + s));
            time.push_back(s);
            expected += "0," + std::to_string(n) + "," + std::to_string(label) + "," +
                        std::to_string(n * 8 + s) + "," + std::to_string(s) + ",,,\n";
        }
        events.push_back(event_of(2, {{0, {label}, data, time}, {1, {}, {}, {}}}));
        if (n == 0) events.back().data[1] = {1};  // gives channel 1 columns; unlabelled, so reported
    }
    StdoutCapture capture;
    const auto doc = write_document(events, 8);
    EXPECT_EQ(capture.finish(), "Bad channel 1 at Event 0\n");
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text, expected);
}

// Only a table too large to make refuses an event (the driver drops such
// events before they reach the document).
TEST(CsvDocument, RefusedEventEndsTheDocumentAndKeepsWhatCameBefore) {
    // 2^59 samples a window: an event without labels has no rows, one window
    // makes 2^59 rows of five cells, past the address space
    const std::vector<DecodedEvent> events = {
        event_of(1, {{0, {}, {1, 2}, {0, 1}}}),
        event_of(1, {{0, {0}, {1, 2}, {0, 1}}}),
        event_of(1, {{0, {}, {5, 6}, {0, 1}}}),
    };
    TempFile file;
    const int fd = file.take_fd();
    StdoutCapture capture;
    const auto result =
        write_events(events, BufferedFileWriter(fd), params_with_samples(std::uint64_t{1} << 59));
    EXPECT_EQ(capture.finish(), "Bad channel 0 at Event 0\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ExportErrorKind::Refused);
    EXPECT_EQ(result.error().message(), "event has too many rows to export");
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(file.contents(), "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n");
}

// An event whose vectors disagree in length loses that channel only.
TEST(CsvDocument, ChannelWithDisagreeingVectorsLeavesTheRestOfTheDocument) {
    const std::vector<DecodedEvent> events = {
        event_of(2, {{0, {0}, {1, 2}, {0, 1}}}),
        event_of(2, {{0, {0}, {1, 2}, {}}, {1, {0}, {3, 4}, {0, 1}}}),  // channel 0: data without time
        event_of(2, {{0, {0}, {5, 6}, {0, 1}}}),
    };
    StdoutCapture capture;
    const auto doc = write_document(events, 2);
    EXPECT_EQ(capture.finish(), "Bad channel 0 at Event 1\n");
    ASSERT_TRUE(doc.result);
    EXPECT_EQ(doc.text,
              "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
              "0,0,0,1,0,,,\n0,0,0,2,1,,,\n"
              "0,1,,,,0,3,0\n0,1,,,,0,4,1\n"
              "0,2,0,5,0,,,\n0,2,0,6,1,,,\n");
}

// An event that fails to arrive (decoded differently the second time) ends
// the document with its own error; what came before stays and the file closes.
TEST(CsvDocument, EventThatFailsToArriveEndsTheDocument) {
    const std::vector<DecodedEvent> events = {event_of(1, {{0, {0}, {1}, {0}}}),
                                              event_of(1, {{0, {0}, {2}, {0}}})};
    const std::vector<std::size_t> channels{0};
    TempFile file;
    const int fd = file.take_fd();
    BufferedFileWriter out(fd);
    std::size_t asked = 0;
    const auto result = write_document_csv<DecodedEvent>(
        out, params_with_samples(1), channels, 3,
        [&](std::size_t n) -> std::expected<const DecodedEvent*, ExportError> {
            ++asked;
            if (n == 1) return std::unexpected(ExportError::parsing(ParsingError::MissingData));
            return &events[n];
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ExportErrorKind::Parsing);
    EXPECT_EQ(asked, 2u);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(file.contents(), "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n0,0,0,1,0\n");
}

TEST(CsvDocument, FailedWritesAreCsvErrorsAndTheFileIsClosed) {
    std::vector<DecodedEvent> small = {event_of(1, {{0, {0}, {1, 2}, {0, 1}}})};
    std::vector<DecodedEvent> large;
    std::vector<float> samples(1000, 1.5f);
    Labels times(1000, 0);
    for (int n = 0; n < 50; ++n) large.push_back(event_of(1, {{0, {0}, samples, times}}));

    struct Case {
        const char* what;
        const std::vector<DecodedEvent>& events;
        std::uint64_t samples;
        int (*open_target)();
    };
    const Case cases[] = {
        // a disk that fills while the last buffered bytes go out
        {"full device, at the final flush", small, 2, [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
        {"full device, mid-document", large, 1000, [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
        {"read-only descriptor", small, 2, [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
        {"no descriptor", small, 2, [] { return -1; }},
    };
    for (const auto& c : cases) {
        const int fd = c.open_target();
        const auto result = write_events(c.events, BufferedFileWriter(fd), params_with_samples(c.samples));
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, ExportErrorKind::Csv) << c.what;
        EXPECT_EQ(result.error().message(), "error occurred while exporting as csv");
        if (fd >= 0) {
            EXPECT_FALSE(fd_is_open(fd)) << c.what;
        }
    }
}

TEST(CsvDocument, SuccessClosesTheFile) {
    TempFile file;
    const int fd = file.take_fd();
    const std::vector<DecodedEvent> events = {event_of(1, {{0, {0}, {1}, {0}}})};
    ASSERT_TRUE(write_events(events, BufferedFileWriter(fd), params_with_samples(1)));
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(file.contents(), "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n0,0,0,1,0\n");
}

TEST(CsvWriterDialect, QuotesOnlyFieldsThatNeedIt) {
    TempFile file;
    {
        BufferedFileWriter out(file.take_fd());
        CsvWriter writer(out);
        const std::string_view plain[] = {"a", "", "1.5", "-inf"};
        const std::string_view special[] = {"x,y", "say \"hi\"", "cr\r", "lf\n", ""};
        ASSERT_TRUE(writer.write_record(plain));
        ASSERT_TRUE(writer.write_record(special));
        ASSERT_TRUE(writer.flush());
        ASSERT_TRUE(out.close());
    }
    EXPECT_EQ(file.contents(), "a,,1.5,-inf\n\"x,y\",\"say \"\"hi\"\"\",\"cr\r\",\"lf\n\",\n");
}

TEST(BufferedFileWriterTest, WritesOfEverySizeArriveInOrder) {
    TempFile file;
    std::string expected;
    {
        BufferedFileWriter out(file.take_fd());
        std::mt19937 random(7);
        const std::size_t sizes[] = {0, 1, 4999, 1, 5000, 5001, 8192, 2, 4998, 3};
        for (int round = 0; round < 40; ++round) {
            const std::size_t size = round < 10 ? sizes[round] : random() % 12000;
            std::string chunk(size, '\0');
            for (auto& ch : chunk) ch = static_cast<char>('a' + random() % 26);
            expected += chunk;
            ASSERT_TRUE(out.write(chunk));
        }
        // the destructor flushes what is left
    }
    EXPECT_EQ(file.contents(), expected);
}

namespace {

// A document long and wide enough for many hand-overs between the buffers,
// with rows of changing lengths; channel 1 of every event is reported.
std::vector<DecodedEvent> varied_events(std::size_t count) {
    std::vector<DecodedEvent> events;
    std::mt19937 random(5);
    for (std::size_t n = 0; n < count; ++n) {
        std::vector<Channel> channels;
        for (std::size_t c = 0; c < 12; ++c) {
            if (c == 1) {
                channels.push_back({1, {}, {1}, {}});
                continue;
            }
            std::vector<float> data;
            Labels time;
            for (std::uint16_t s = 0; s < 64; ++s) {
                data.push_back(static_cast<float>(random() % 40000) / 7.0f - 2000.0f);
                time.push_back(s);
            }
            channels.push_back(
                {c, {static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(c + 1)}, data, time});
        }
        events.push_back(event_of(12, channels));
    }
    return events;
}

// The document of `events`, its reports kept off the test's output.
Document quiet_document(const std::vector<DecodedEvent>& events, std::uint64_t samples) {
    StdoutCapture capture;
    return write_document(events, samples);
}

}  // namespace

namespace {

// The writes that `write(fd)` makes to the descriptor it is given, one string
// per write: each is one packet on a sequenced-packet socket, read whole.
template <class Write>
std::vector<std::string> packets_written(Write write) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return {"socketpair failed"};
    std::vector<std::string> packets;
    std::thread reader([&] {
        std::vector<char> packet(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(sockets[1], packet.data(), packet.size(), 0);
            if (n <= 0) break;
            packets.emplace_back(packet.data(), static_cast<std::size_t>(n));
        }
    });
    write(sockets[0]);  // closes sockets[0], which ends the reader
    reader.join();
    ::close(sockets[1]);
    return packets;
}

}  // namespace

// The CSV writer hands the file writer full 8192-byte buffers, which go to
// the file one write each; only the end of the document goes out shorter.
TEST(CsvDocument, FileSeesWholeBuffersOneWriteEach) {
    const auto events = varied_events(40);
    const Document reference = quiet_document(events, 32);
    ASSERT_TRUE(reference.result);
    ASSERT_GT(reference.text.size(), 10 * CsvWriter::kCapacity);

    std::expected<void, ExportError> result;
    const std::vector<std::string> packets = packets_written([&](int fd) {
        StdoutCapture capture;
        result = write_events(events, BufferedFileWriter(fd), params_with_samples(32));
    });
    ASSERT_TRUE(result);

    std::string joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i + 1 < packets.size()) {
            EXPECT_EQ(packets[i].size(), CsvWriter::kCapacity) << "write " << i;
        }
        joined += packets[i];
    }
    EXPECT_EQ(packets.back().size(), reference.text.size() % CsvWriter::kCapacity);
    EXPECT_EQ(joined, reference.text);
}

// A write that fails ends the document during the event whose bytes overflow
// the buffer: that event's report is the last, and the file keeps what had
// gone out. The file may grow to one buffer; the second hand-over fails.
TEST(CsvDocument, FailedWriteEndsTheDocumentWhereTheBufferOverflows) {
    const auto events = varied_events(40);
    const Document full = quiet_document(events, 32);
    ASSERT_TRUE(full.result);
    // The event in whose rows the first byte after two buffers lies.
    const std::size_t overflow = 2 * CsvWriter::kCapacity;
    const std::size_t line = full.text.rfind('\n', overflow - 1) + 1;
    const std::size_t failing_event =
        std::stoul(full.text.substr(line + 2, full.text.find(',', line + 2) - line - 2));
    std::string expected_reports;
    for (std::size_t n = 0; n <= failing_event; ++n)
        expected_reports += "Bad channel 1 at Event " + std::to_string(n) + "\n";

    // The file size limit applies to the whole process, so a child writes.
    TempFile file;
    TempFile reports;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{CsvWriter::kCapacity, CsvWriter::kCapacity};
        const int out = ::open(reports.path().c_str(), O_WRONLY | O_TRUNC);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(2);
        const auto result = write_events(events, BufferedFileWriter(file.take_fd()), params_with_samples(32));
        ::_exit(!result && result.error().kind == ExportErrorKind::Csv ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file.contents(), full.text.substr(0, CsvWriter::kCapacity));
    EXPECT_EQ(reports.contents(), expected_reports);
}

namespace {

// The writes that `fill` causes through a CSV writer, one string per write.
template <class Fill>
std::vector<std::string> writes_of(Fill fill) {
    return packets_written([&](int fd) {
        BufferedFileWriter file(fd);
        CsvWriter writer(file);
        fill(writer);
        (void)writer.flush();
    });
}

}  // namespace

// Records built in the buffer past its capacity and then spilled go out in
// the same writes as the same records written one after another.
TEST(CsvWriterSpill, SameWritesAsWritingTheRecords) {
    constexpr std::size_t kCap = CsvWriter::kCapacity;
    struct Case {
        std::size_t before;  // bytes of records written first
        std::size_t built;   // bytes of records then built in the buffer, up to the slack
    };
    const Case cases[] = {
        {0, 10},       {kCap - 1, 1},   {kCap - 1, 2},   {kCap - 1, CsvWriter::kSlack},
        {kCap, 0},     {kCap - 10, 10}, {kCap - 10, 11}, {3 * kCap - 5, 100},
        {kCap + 7, 0},
    };
    // Lines of letters, one ending where the written part ends and one at the end.
    const auto records_of = [](std::size_t before, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = i + 1 == before || i + 1 == size || i % 97 == 96 ? '\n'
                                                                        : static_cast<char>('a' + i % 26);
        return bytes;
    };
    const auto write_lines = [](CsvWriter& w, std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view field[] = {text.substr(0, end)};
            ASSERT_TRUE(w.write_record(field));
            text.remove_prefix(end + 1);
        }
    };
    for (const auto& c : cases) {
        const std::string bytes = records_of(c.before, c.before + c.built);
        const auto expected = writes_of([&](CsvWriter& w) { write_lines(w, bytes); });
        const auto got = writes_of([&](CsvWriter& w) {
            write_lines(w, std::string_view(bytes).substr(0, c.before));
            char* p = w.room_begin();
            ASSERT_LT(p, w.room_end() + 1);
            std::memcpy(p, bytes.data() + c.before, c.built);
            ASSERT_TRUE(w.spill(p + c.built));
        });
        EXPECT_EQ(got, expected) << c.before << " + " << c.built;
    }
}
