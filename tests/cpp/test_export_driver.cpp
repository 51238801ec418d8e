#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/metadata.hpp"
#include "export/driver.hpp"
#include "export/driver_pass.hpp"
#include "export_support.hpp"
#include "file_clock.hpp"
#include "parsing/wenlo16.hpp"
#include "temp_folder.hpp"

using namespace velkacq;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Indices = std::vector<std::uint64_t>;

void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

void write_text(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t open_fd_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::string metadata_text(const std::string& model, std::uint64_t channels, std::uint64_t windows,
                          std::uint64_t samples) {
    return "params:\n  model: " + model + "\n  channels: " + std::to_string(channels) +
           "\n  windows: " + std::to_string(windows) + "\n  samples: " + std::to_string(samples) +
           "\nregisters:\n";
}

struct Wenlo16Block {
    std::uint16_t channel;
    std::vector<std::uint16_t> values;
};

// A wenlo16 event with default readout parameters: blocks starting at window
// 0, each sample stored inverted.
Bytes wenlo16_blocks(const std::vector<Wenlo16Block>& blocks) {
    Bytes b{0xC3};
    auto word = [&b](std::uint16_t w) {
        b.push_back(static_cast<std::uint8_t>(w & 0xFF));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    };
    for (const auto& block : blocks) {
        word(static_cast<std::uint16_t>(block.channel << 8));
        for (std::uint16_t v : block.values) word(static_cast<std::uint16_t>(~v));
        word(0xFF5A);
    }
    b.push_back(0xEE);
    b.push_back(0xEE);
    return b;
}

// One block per channel, in channel order.
Bytes wenlo16_event(const std::vector<std::vector<std::uint16_t>>& channel_values) {
    std::vector<Wenlo16Block> blocks;
    for (std::size_t c = 0; c < channel_values.size(); ++c)
        blocks.push_back({static_cast<std::uint16_t>(c), channel_values[c]});
    return wenlo16_blocks(blocks);
}

// Two channels, two windows of two samples; event k carries 4k .. 4k+3 on
// channel 0 and 500 + 4k .. on channel 1.
Bytes numbered_event(std::uint16_t k) {
    const auto base = static_cast<std::uint16_t>(4 * k);
    return wenlo16_event({{base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2),
                           static_cast<std::uint16_t>(base + 3)},
                          {static_cast<std::uint16_t>(500 + base), static_cast<std::uint16_t>(501 + base),
                           static_cast<std::uint16_t>(502 + base), static_cast<std::uint16_t>(503 + base)}});
}

constexpr const char* kTwoChannelHeader =
    "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n";
constexpr const char* kEmptyDocument = "acq_num,evt_num\n";

// The four rows of numbered_event(k) at position n of its document.
std::string numbered_rows(std::uint64_t k, std::uint64_t n) {
    std::string out;
    for (std::uint64_t r = 0; r < 4; ++r) {
        const std::string label = std::to_string(r / 2);
        out += "0," + std::to_string(n) + "," + label + "," + std::to_string(4 * k + r) + "," +
               std::to_string(r) + "," + label + "," + std::to_string(500 + 4 * k + r) + "," +
               std::to_string(r) + "\n";
    }
    return out;
}

std::string numbered_document(const Indices& events) {
    std::string out = kTwoChannelHeader;
    for (std::size_t n = 0; n < events.size(); ++n) out += numbered_rows(events[n], n);
    return out;
}

class ExportDriverTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(out_); }

    fs::path acquisition(const std::string& name, const std::string& metadata) {
        fs::path folder = root_ / name;
        fs::create_directories(folder);
        write_text(folder / "metadata.yml", metadata);
        return folder;
    }

    static void write_chunk(const fs::path& folder, int i, const std::vector<Bytes>& events) {
        Bytes bin, idx;
        for (const auto& event : events) {
            const auto offset = static_cast<std::uint32_t>(bin.size());
            const auto length = static_cast<std::uint32_t>(event.size());
            for (int k = 0; k < 4; ++k) idx.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
            for (int k = 0; k < 4; ++k) idx.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
            bin.insert(bin.end(), event.begin(), event.end());
        }
        write_file(folder / (std::to_string(i) + ".bin"), bin);
        write_file(folder / (std::to_string(i) + ".idx"), idx);
    }

    // run7: events 0 .. 2 in chunk 0, 3 .. 4 in chunk 1.
    fs::path run7() {
        fs::path folder = acquisition("run7", metadata_text("wenlo16", 2, 2, 2));
        write_chunk(folder, 0, {numbered_event(0), numbered_event(1), numbered_event(2)});
        write_chunk(folder, 1, {numbered_event(3), numbered_event(4)});
        return folder;
    }

    fs::path chunk_file(std::uint64_t n, const std::string& name = "run7") const {
        return out_ / (name + " (chunk " + std::to_string(n) + ").csv");
    }

    static ExportContext plain_context() { return {Params{}, std::nullopt}; }

    std::expected<void, ExportError> run(const fs::path& folder, Indices indices, std::uint64_t chunk_size,
                                         ExportContext context = plain_context()) {
        return export_events_csv(folder, std::move(indices), std::move(context), out_, chunk_size);
    }

    const testing_support::TempFolder temp_{"driver"};
    const fs::path root_ = temp_.path();
    const fs::path out_ = root_ / "out";
};

void expect_error(const std::expected<void, ExportError>& result, ExportErrorKind kind,
                  const std::string& text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().message(), text);
}

}  // namespace

TEST_F(ExportDriverTest, ChunksAreCutInListOrderAndNumberedFromZero) {
    const fs::path folder = run7();
    struct Case {
        Indices indices;
        std::uint64_t chunk_size;
        std::vector<Indices> files;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, 2, {{0, 1}, {2, 3}, {4}}},
        {{4, 3, 2}, 3, {{4, 3, 2}}},
        {{4, 3, 2, 1}, 3, {{4, 3, 2}, {1}}},
        {{1}, 1000, {{1}}},
        {{0, 1, 2, 3, 4}, 1, {{0}, {1}, {2}, {3}, {4}}},
        {{2, 0, 2, 2}, 10, {{2, 0, 2, 2}}},  // duplicates once per occurrence
    };
    for (const auto& c : cases) {
        fs::remove_all(out_);
        fs::create_directory(out_);
        ASSERT_TRUE(run(folder, c.indices, c.chunk_size).has_value());
        EXPECT_EQ(files_in(out_).size(), c.files.size());
        for (std::size_t n = 0; n < c.files.size(); ++n)
            EXPECT_EQ(read_text(chunk_file(n)), numbered_document(c.files[n])) << n;
    }
}

TEST_F(ExportDriverTest, ManyIndicesSpanningChunkFiles) {
    // 2500 indices in chunks of 1000, drawn across both chunk files.
    const fs::path folder = run7();
    Indices indices;
    for (std::uint64_t i = 0; i < 2500; ++i) indices.push_back(i % 5);
    ASSERT_TRUE(run(folder, indices, 1000).has_value());
    EXPECT_EQ(files_in(out_),
              (std::vector<std::string>{"run7 (chunk 0).csv", "run7 (chunk 1).csv", "run7 (chunk 2).csv"}));
    const Indices last(indices.begin() + 2000, indices.end());
    EXPECT_EQ(read_text(chunk_file(2)), numbered_document(last));
    const std::string first = read_text(chunk_file(0));
    EXPECT_TRUE(first.ends_with("0,999,1,19,3,1,519,3\n"));
}

TEST_F(ExportDriverTest, FailingEventsAreSkippedWithoutGaps) {
    const fs::path folder = acquisition("run7", metadata_text("wenlo16", 2, 2, 2));
    Bytes too_short = numbered_event(1);
    too_short.pop_back();
    Bytes bad_channel = numbered_event(2);
    bad_channel[1 + 6 * 2 + 1] = 0x07;  // second block names channel 7
    write_chunk(folder, 0, {numbered_event(0), too_short, bad_channel, Bytes{}, numbered_event(4)});
    // Chunk 1's index points past its data: its events cannot be read.
    write_file(folder / "1.bin", Bytes(4, 0));
    write_file(folder / "1.idx", Bytes{0, 0, 0, 0, 100, 0, 0, 0});

    ASSERT_TRUE(run(folder, {0, 1, 2, 3, 5, 99, 4, 0}, 100).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({0, 4, 0}));
}

TEST_F(ExportDriverTest, EveryIndexBeyondTheDataGivesEmptyDocuments) {
    const fs::path folder = run7();
    ASSERT_TRUE(run(folder, {5, 6, 7, UINT64_MAX}, 3).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), kEmptyDocument);
    EXPECT_EQ(read_text(chunk_file(1)), kEmptyDocument);
    EXPECT_EQ(files_in(out_).size(), 2u);
}

TEST_F(ExportDriverTest, EmptyIndicesMakeNoFileButReadTheMetadata) {
    const fs::path good = run7();
    const fs::path unsupported = acquisition("other", metadata_text("WENLO16", 2, 2, 2));
    fs::create_directories(good / "sub");
    const fs::path nameless = good / "sub" / "..";
    for (const fs::path& folder : {good, unsupported, nameless}) {
        EXPECT_TRUE(run(folder, {}, 1000).has_value()) << folder;
    }
    EXPECT_TRUE(files_in(out_).empty());

    const fs::path broken = acquisition("broken", "params: [unclosed\n");
    expect_error(run(broken, {}, 1000), ExportErrorKind::Metadata,
                 "error occurred while accessing acquisition");
    expect_error(run(root_ / "missing", {}, 1000), ExportErrorKind::Metadata,
                 "error occurred while accessing acquisition");
    expect_error(run(broken, {0}, 1000), ExportErrorKind::Metadata,
                 "error occurred while accessing acquisition");
    EXPECT_TRUE(files_in(out_).empty());
}

TEST_F(ExportDriverTest, RefusalsBeforeAnyFile) {
    const fs::path good = run7();
    fs::create_directories(good / "sub");
    const fs::path not_unicode = acquisition("bad\xff", metadata_text("wenlo16", 2, 2, 2));
    const fs::path unsupported = acquisition("other", metadata_text("WENLO16", 2, 2, 2));
    write_chunk(unsupported, 0, {numbered_event(0)});
    const fs::path empty_model = acquisition("blank", metadata_text("''", 2, 2, 2));
    write_text(root_ / "a_file", "x");
    // Cut at the NUL byte, this would name the file "victim" itself.
    write_text(root_ / "victim", "keep");
    const fs::path nul_out_dir((root_ / "victim").string() + std::string(1, '\0'));

    struct Case {
        fs::path folder;
        fs::path out_dir;
        std::uint64_t chunk_size;
        ExportErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {good, out_, 0, ExportErrorKind::Refused, "chunk size must be non-zero"},
        {good / "sub" / "..", out_, 10, ExportErrorKind::Refused, "could not get acquisition name"},
        {not_unicode, out_, 10, ExportErrorKind::Refused, "invalid acquisition name"},
        {unsupported, out_, 10, ExportErrorKind::Parsing, "error occurred while parsing"},
        {empty_model, out_, 10, ExportErrorKind::Parsing, "error occurred while parsing"},
        {good, root_ / "missing", 10, ExportErrorKind::InvalidPath, "invalid path"},
        {good, root_ / "a_file", 10, ExportErrorKind::Unknown, "unknown"},
        {good, nul_out_dir, 10, ExportErrorKind::InvalidPath, "invalid path"},
        {fs::path(good.string() + std::string(1, '\0')), out_, 10, ExportErrorKind::Metadata,
         "error occurred while accessing acquisition"},
    };
    const std::size_t fds = open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + c.folder.string());
        auto result = export_events_csv(c.folder, {0, 1}, plain_context(), c.out_dir, c.chunk_size);
        expect_error(result, c.kind, c.text);
        if (c.kind == ExportErrorKind::Parsing) {
            EXPECT_EQ(std::get<ParsingError>(result.error().carried), ParsingError::UnsupportedModel);
        }
        EXPECT_TRUE(files_in(out_).empty());
    }
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_EQ(read_text(root_ / "victim"), "keep");
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(ExportDriverTest, UnwritableOutputFolderIsAccessDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
    const fs::path folder = run7();
    fs::permissions(out_, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = run(folder, {0}, 10);
    fs::permissions(out_, fs::perms::owner_all);
    expect_error(result, ExportErrorKind::AccessDenied, "file access was denied");
    EXPECT_TRUE(files_in(out_).empty());
}

TEST_F(ExportDriverTest, LaterFailureKeepsEarlierFiles) {
    const fs::path folder = run7();
    // A folder where chunk 2's file should go cannot be opened for writing.
    fs::create_directory(chunk_file(2));
    const std::size_t fds = open_fd_count();
    expect_error(run(folder, {0, 1, 2, 3, 4, 0, 1}, 2), ExportErrorKind::Unknown, "unknown");
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({0, 1}));
    EXPECT_EQ(read_text(chunk_file(1)), numbered_document({2, 3}));
    EXPECT_FALSE(fs::exists(chunk_file(3)));
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(ExportDriverTest, WriterFailureEndsTheExport) {
    const fs::path folder = run7();
    fs::create_symlink("/dev/full", chunk_file(1));
    const std::size_t fds = open_fd_count();
    expect_error(run(folder, {0, 1, 2, 3, 4}, 2), ExportErrorKind::Csv,
                 "error occurred while exporting as csv");
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({0, 1}));
    EXPECT_FALSE(fs::exists(chunk_file(2)));
    EXPECT_EQ(open_fd_count(), fds);
}

// The events of an export chunk are opened from the folder held open for
// it; every way of naming the folder reads the same events, and none the
// chunk files of the working folder.
TEST_F(ExportDriverTest, AnyFolderPathExportsTheSameEvents) {
    const fs::path folder = run7();
    fs::create_directory_symlink(folder, root_ / "link");
    write_chunk(root_, 0, {numbered_event(7), numbered_event(8), numbered_event(9)});
    write_chunk(root_, 1, {numbered_event(10), numbered_event(11)});
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const std::pair<fs::path, std::string> cases[] = {
        {folder, "run7"},         {"run7", "run7"},  {"./run7/.", "run7"},
        {root_ / "link", "link"}, {"link/", "link"}, {folder / ".." / "run7", "run7"},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(run(path, {4, 0, 3, 2}, 3).has_value());
        EXPECT_EQ(read_text(chunk_file(0, name)), numbered_document({4, 0, 3}));
        EXPECT_EQ(read_text(chunk_file(1, name)), numbered_document({2}));
    }
    fs::current_path(previous);
}

TEST_F(ExportDriverTest, ExistingLongerFileIsReplacedWhole) {
    const fs::path folder = run7();
    write_text(chunk_file(0), std::string(100000, 'x'));
    write_text(chunk_file(1), std::string(100000, 'y'));
    ASSERT_TRUE(run(folder, {3}, 10).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({3}));
    EXPECT_EQ(read_text(chunk_file(1)), std::string(100000, 'y'));  // not part of this export
}

TEST_F(ExportDriverTest, DecodingUsesTheDriversOwnMetadataRead) {
    const fs::path folder = run7();
    // The caller's Params serve the pedestals alone: a wrong model there changes nothing.
    ExportContext context{Params{}, std::nullopt};
    context.params.model = "not a model";
    context.params.samples = 99;
    ASSERT_TRUE(run(folder, {1, 2}, 10, context).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({1, 2}));
}

namespace {

// `value` on every sample of every label of the given channels.
Pedestals flat_pedestals(std::size_t channels, std::size_t labels, std::size_t samples, float value) {
    Pedestals p;
    p.data.assign(channels, std::vector<std::vector<float>>(labels, std::vector<float>(samples, value)));
    return p;
}

}  // namespace

TEST_F(ExportDriverTest, PedestalsAreSubtractedAndMismatchesSkipped) {
    const fs::path folder = run7();
    Params caller = velkacq::Params{};
    caller.model = "wenlo16";
    caller.channels = 2;
    caller.samples = 2;

    // Both channels corrected by 0.25: 4k + r - 0.25 rounds to a tenth.
    ExportContext both{caller, flat_pedestals(2, 2, 2, 0.25f)};
    const std::string corrected = std::string(kTwoChannelHeader) + "0,0,0,3.8,0,0,503.8,0\n" +
                                  "0,0,0,4.8,1,0,504.8,1\n" + "0,0,1,5.8,2,1,505.8,2\n" +
                                  "0,0,1,6.8,3,1,506.8,3\n";
    ASSERT_TRUE(run(folder, {1}, 10, both).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), corrected);

    // Every export chunk, the last one too, is corrected by the same pedestals.
    ASSERT_TRUE(run(folder, {1, 1, 1}, 1, both).has_value());
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(read_text(chunk_file(n)), corrected) << n;

    // The caller's channel count decides which channels are corrected.
    caller.channels = 1;
    ExportContext first_only{caller, flat_pedestals(1, 2, 2, 4.0f)};
    ASSERT_TRUE(run(folder, {1}, 10, first_only).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), std::string(kTwoChannelHeader) + "0,0,0,0,0,0,504,0\n" +
                                            "0,0,0,1,1,0,505,1\n" + "0,0,1,2,2,1,506,2\n" +
                                            "0,0,1,3,3,1,507,3\n");

    // Label 1 has no pedestals: every event is rejected, and each file still gets its document.
    caller.channels = 2;
    ExportContext short_table{caller, flat_pedestals(2, 1, 2, 0.0f)};
    ASSERT_TRUE(run(folder, {0, 1, 2}, 2, short_table).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), kEmptyDocument);
    EXPECT_EQ(read_text(chunk_file(1)), kEmptyDocument);

    // No pedestals: the values as decoded.
    ASSERT_TRUE(run(folder, {1}, 10, ExportContext{caller, std::nullopt}).has_value());
    EXPECT_EQ(read_text(chunk_file(0)), numbered_document({1}));
}

TEST_F(ExportDriverTest, RejectedEventsLeaveNoGapInEventNumbers) {
    // Pedestals for channel 0 only: events with data on channel 1 are rejected,
    // events whose two blocks both name channel 0 are accepted.
    const fs::path folder = acquisition("run7", metadata_text("wenlo16", 2, 2, 2));
    auto on_channel_0 = [](std::uint16_t k) {
        std::vector<std::uint16_t> v(8);
        for (std::uint16_t r = 0; r < 8; ++r) v[r] = static_cast<std::uint16_t>(10 * k + r);
        return wenlo16_blocks({{0, {v.begin(), v.begin() + 4}}, {0, {v.begin() + 4, v.end()}}});
    };
    write_chunk(folder, 0, {numbered_event(0), on_channel_0(1), numbered_event(2), on_channel_0(3)});
    Params caller;
    caller.channels = 2;
    caller.samples = 2;
    const ExportContext context{caller, flat_pedestals(1, 2, 2, 0.0f)};

    // 0 and 2 rejected, 1 and 3 accepted as events 0 and 1, 42 beyond the data.
    const Indices entries{0, 1, 2, 3, 42};
    ASSERT_TRUE(run(folder, entries, 10, context).has_value());
    std::string expected = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n";
    for (std::uint64_t n = 0; n < 2; ++n) {
        const std::uint64_t k = 2 * n + 1;
        for (std::uint64_t r = 0; r < 8; ++r)
            expected += "0," + std::to_string(n) + "," + std::to_string((r / 2) % 2) + "," +
                        std::to_string(10 * k + r) + "," + std::to_string(r % 4) + "\n";
    }
    EXPECT_EQ(read_text(chunk_file(0)), expected);
}

namespace {

void push_be(Bytes& b, std::uint16_t w) {
    b.push_back(static_cast<std::uint8_t>(w >> 8));
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

void push_le(Bytes& b, std::uint16_t w) {
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
}

// hurnav1 packet with the default layout of 32 samples 1 .. 32.
void hurnav1_packet(Bytes& b, std::uint16_t channel, std::uint32_t timing, std::uint16_t label) {
    push_be(b, channel);
    push_be(b, static_cast<std::uint16_t>(timing >> 12));
    push_be(b, static_cast<std::uint16_t>(timing & 0xFFF));
    push_be(b, label);
    for (std::uint16_t s = 1; s <= 32; ++s) push_be(b, s);
    push_be(b, 0xFA5A);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(ExportDriverTest, TimingRecordsGetTheirFourthColumn) {
    const fs::path folder = acquisition("hur", metadata_text("hurnav2_eval", 2, 999, 32));
    Bytes event;
    hurnav1_packet(event, 1, 70000, 3);
    write_chunk(folder, 0, {event});
    ASSERT_TRUE(run(folder, {0}, 10).has_value());
    const auto lines = lines_of(read_text(chunk_file(0, "hur")));
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,timing_ch1");
    EXPECT_EQ(lines[1], "0,0,3,1,0,70000");
    EXPECT_EQ(lines[32], "0,0,3,32,31,70000");
}

// Channel 0 read across the wrap of the 24-bit timing counter has 64 samples
// but no time indices: it is reported and left empty in that event, and the
// rest of the export goes on.
TEST_F(ExportDriverTest, ChannelReadAcrossTheTimingWrapIsABadChannel) {
    const fs::path folder = acquisition("hur", metadata_text("hurnav2_eval", 2, 999, 32));
    Bytes good, wrapped;
    hurnav1_packet(good, 1, 5, 3);
    hurnav1_packet(wrapped, 0, 16777215, 0);
    hurnav1_packet(wrapped, 0, 0, 1);
    hurnav1_packet(wrapped, 1, 0, 0);
    hurnav1_packet(wrapped, 1, 1, 1);
    write_chunk(folder, 0, {good, wrapped});

    export_support::StdoutCapture capture;
    const auto result = run(folder, {0, 1, 0}, 2);
    EXPECT_EQ(capture.finish(), "Bad channel 0 at Event 1\n");
    ASSERT_TRUE(result.has_value());
    std::string expected =
        "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0,"
        "windnum_ch1,data_ch1,time_ch1,timing_ch1\n";
    for (int r = 0; r < 32; ++r)
        expected += "0,0,,,,,3," + std::to_string(r + 1) + "," + std::to_string(r) + ",5\n";
    for (int r = 0; r < 64; ++r)
        expected += "0,1,,,,," + std::to_string(r / 32) + "," + std::to_string(r % 32 + 1) + "," +
                    std::to_string(r) + "," + std::to_string(r / 32) + "\n";
    EXPECT_EQ(read_text(chunk_file(0, "hur")), expected);
    EXPECT_EQ(lines_of(read_text(chunk_file(1, "hur"))).size(), 33u);
}

namespace {

// A record whose data lies on channel raw[0], two samples, under the labels
// raw[1] .. (none for a single byte).
std::expected<DecodedEvent, ParsingError> labelled_pair(std::span<const std::uint8_t> raw, const Params&) {
    DecodedEvent event = make_decoded_event(3);
    event.data[raw[0]] = {1, 2};
    event.time[raw[0]] = {0, 1};
    event.window_labels[raw[0]].assign(raw.begin() + 1, raw.end());
    return event;
}

}  // namespace

// At 2^59 samples a window any event with a window has a table past the
// address space. Such events are dropped as undecodable ones are: no event
// number, no columns (channel 2 has data in the dropped event only).
TEST_F(ExportDriverTest, EventsWhoseTableCannotBeMadeAreSkipped) {
    const fs::path folder = acquisition("huge", metadata_text("wenlo16", 3, 1, 1));
    // the second is settled by its two labels, the fourth only by its window
    // order of one window
    write_chunk(folder, 0, {Bytes{0}, Bytes{2, 0, 1}, Bytes{1}, Bytes{0, 3, 3}});
    Params params;
    params.model = "no board";
    params.channels = 3;
    params.samples = std::uint64_t{1} << 59;

    export_support::StdoutCapture capture;
    const auto result = export_chunk<DecodedEvent>(folder, params, plain_context(), Indices{0, 1, 2, 3},
                                                   chunk_file(0, "huge"), &labelled_pair);
    EXPECT_EQ(capture.finish(), "Bad channel 0 at Event 0\nBad channel 1 at Event 1\n");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(read_text(chunk_file(0, "huge")), kTwoChannelHeader);
}

TEST_F(ExportDriverTest, Fintra96ChannelsWithDataOnly) {
    const fs::path folder = acquisition("fin", metadata_text("fintra96", 96, 1, 2));
    // One chip packet (channels 16 .. 31 as chip 1), then the event footer.
    Bytes event{0x01};
    for (std::uint16_t j = 0; j < 16; ++j) {
        push_le(event, static_cast<std::uint16_t>(j << 8));
        push_le(event, static_cast<std::uint16_t>(~(2 * j)));
        push_le(event, static_cast<std::uint16_t>(~(2 * j + 1)));
        push_le(event, 0x5A5A);
    }
    event.insert(event.end(), 5, 0xA5);
    write_chunk(folder, 0, {event});
    ASSERT_TRUE(run(folder, {0, 0}, 10).has_value());
    const auto lines = lines_of(read_text(chunk_file(0, "fin")));
    ASSERT_EQ(lines.size(), 5u);
    std::string header = "acq_num,evt_num";
    std::string row0 = "0,1", row1 = "0,1";
    for (int c = 0; c < 16; ++c) {
        const std::string ch = std::to_string(16 + c);
        header += ",windnum_ch" + ch + ",data_ch" + ch + ",time_ch" + ch;
        row0 += ",0," + std::to_string(2 * c) + ",0";
        row1 += ",0," + std::to_string(2 * c + 1) + ",1";
    }
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(lines[3], row0);
    EXPECT_EQ(lines[4], row1);
}

// ---- chunk files changed during an export chunk -------------------------------

namespace {

struct Change {
    std::size_t at;  // before entry `at` is read; entries.size(): after the last, before the check
    void (*apply)(const fs::path& folder);
};

struct ChangeCase {
    const char* name;
    Indices entries;
    std::vector<Change> changes;  // in the order of their hook points
    Indices exported;             // the events written, in order
};

void write_events(const fs::path& folder, int i, const std::vector<std::uint16_t>& numbers) {
    Bytes bin, idx;
    for (std::uint16_t k : numbers) {
        const Bytes event = numbered_event(k);
        const auto offset = static_cast<std::uint32_t>(bin.size());
        const auto length = static_cast<std::uint32_t>(event.size());
        for (int b = 0; b < 4; ++b) idx.push_back(static_cast<std::uint8_t>(offset >> (8 * b)));
        for (int b = 0; b < 4; ++b) idx.push_back(static_cast<std::uint8_t>(length >> (8 * b)));
        bin.insert(bin.end(), event.begin(), event.end());
    }
    write_file(folder / (std::to_string(i) + ".bin"), bin);
    write_file(folder / (std::to_string(i) + ".idx"), idx);
}

// Chunk i written as new files beside the folder, then renamed into place:
// the old files exist until then, so the new ones have other inodes.
void rename_events_in(const fs::path& folder, int i, const std::vector<std::uint16_t>& numbers) {
    const fs::path staging = folder.parent_path() / "staging";
    fs::create_directory(staging);
    write_events(staging, i, numbers);
    for (const char* suffix : {".bin", ".idx"})
        fs::rename(staging / (std::to_string(i) + suffix), folder / (std::to_string(i) + suffix));
    fs::remove(staging);
}

}  // namespace

// Events found through the walk at the start must be those that a walk per
// event finds; where a chunk before the last one read changed, the export
// chunk is read again as the folder now stands.
//
// run7 holds events 0 1 2 in chunk 0 and 3 4 in chunk 1. In the "... and put
// back" cases, chunk 0 stops serving its 3 events while index 3 is read and
// serves 3 again by the check, when chunk 1 is back as it was: a walk per
// event would have read 3 4, and the 7 found through the walk's table, at
// the place where index 3 stood before, was never at index 3. Counts alone
// are equal at both walks and would let the 7 through; the check sees the
// change by the .idx's inode, by the .bin's inode, or, for a rewrite in place
// to the old length, by the change time alone, which is why that case waits
// for the clock to move: within one tick of a coarse clock the stamp of such
// a rewrite stays equal and the change goes unseen.
TEST_F(ExportDriverTest, ChunkFilesChangedBetweenEvents) {
    const ChangeCase cases[] = {
        {"events appended to the last chunk",
         {3, 5, 4},
         {{1,
           [](const fs::path& f) {
               write_events(f, 1, {3, 4, 5});
           }}},
         {3, 5, 4}},
        {"a chunk added", {3, 5, 4}, {{1, [](const fs::path& f) { write_events(f, 2, {5}); }}}, {3, 5, 4}},
        {"the chunk being read truncated",
         {3, 4},
         {{1, [](const fs::path& f) { write_events(f, 1, {3}); }}},
         {3}},
        {"the only chunk read truncated",
         {0, 1, 2},
         {{1, [](const fs::path& f) { write_events(f, 0, {0}); }}},
         {0, 3, 4}},
        {"an earlier chunk truncated",
         {3, 4, 0},
         {{1, [](const fs::path& f) { write_events(f, 0, {0}); }}},
         {0}},
        {"an earlier chunk grown",
         {3, 4},
         {{1,
           [](const fs::path& f) {
               write_events(f, 0, {0, 1, 2, 9});
           }}},
         {9, 3}},
        {"an earlier chunk removed", {3, 4}, {{1, [](const fs::path& f) { fs::remove(f / "0.idx"); }}}, {}},
        {"an earlier chunk truncated after the last event",
         {3, 4},
         {{2, [](const fs::path& f) { write_events(f, 0, {0}); }}},
         {}},
        {"an earlier chunk cut short and put back through new files",
         {3, 4},
         {{0,
           [](const fs::path& f) {
               write_events(f, 0, {0, 1});
               write_events(f, 1, {7, 8, 9});
           }},
          {1,
           [](const fs::path& f) {
               rename_events_in(f, 0, {0, 1, 5});
               write_events(f, 1, {3, 4});
           }}},
         {3, 4}},
        {"an earlier chunk cut short and put back in place",
         {3, 4},
         {{0,
           [](const fs::path& f) {
               write_events(f, 0, {0, 1});
               write_events(f, 1, {7, 8, 9});
           }},
          {2,
           [](const fs::path& f) {
               EXPECT_TRUE(testing_support::wait_past_change_time(f / "0.idx"));
               write_events(f, 0, {0, 1, 2});
               write_events(f, 1, {3, 4});
           }}},
         {3, 4}},
        {"an earlier chunk's .bin taken away and put back",
         {3, 4},
         {{0,
           [](const fs::path& f) {
               fs::rename(f / "0.bin", f.parent_path() / "0.bin away");
               write_events(f, 1, {7, 8, 9});
           }},
          {1,
           [](const fs::path& f) {
               fs::copy_file(f.parent_path() / "0.bin away", f / "0.bin");
               fs::remove(f.parent_path() / "0.bin away");
               write_events(f, 1, {3, 4});
           }}},
         {3, 4}},
        {"nothing changed", {4, 0, 3, 4}, {{0, [](const fs::path&) {}}}, {4, 0, 3, 4}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = run7();
        auto metadata = read_metadata(folder);
        ASSERT_TRUE(metadata.has_value());
        std::vector<std::size_t> seen;
        const auto before_entry = [&](std::size_t k) {
            seen.push_back(k);
            for (const Change& change : c.changes)
                if (change.at == k) change.apply(folder);
        };
        ASSERT_TRUE(driver_detail::run_export_chunk(folder, metadata->params, plain_context(), c.entries,
                                                    chunk_file(0), &parse_wenlo16, before_entry)
                        .has_value());
        EXPECT_EQ(read_text(chunk_file(0)),
                  c.entries.empty() || !c.exported.empty() ? numbered_document(c.exported) : kEmptyDocument);
        std::vector<std::size_t> every(c.entries.size() + 1);
        std::iota(every.begin(), every.end(), std::size_t{0});
        EXPECT_EQ(seen, every);
        fs::remove_all(folder);
    }
}

namespace {

// Chunks that a walk saw with these counts; their files' stamps play no part in lookups.
std::vector<ChunkSeen> seen_counts(std::initializer_list<std::uint64_t> counts) {
    std::vector<ChunkSeen> seen;
    for (const std::uint64_t count : counts) seen.push_back({count, FileStamp{}, FileStamp{}});
    return seen;
}

}  // namespace

TEST_F(ExportDriverTest, ChunkTableLocatesAcrossEmptyChunks) {
    const ChunkTable table(seen_counts({2, 0, 0, 3, 0}));
    const std::vector<std::pair<std::uint64_t, std::optional<std::pair<std::uint64_t, std::uint64_t>>>> cases =
        {
            {0, std::pair{0u, 0u}}, {1, std::pair{0u, 1u}}, {2, std::pair{3u, 0u}},
            {4, std::pair{3u, 2u}}, {5, std::nullopt},      {UINT64_MAX, std::nullopt},
        };
    for (const auto& [index, expected] : cases) EXPECT_EQ(table.locate(index), expected) << index;
    EXPECT_EQ(ChunkTable({}).locate(0), std::nullopt);
    // Chunks past 2^64 events are not in the table.
    const ChunkTable huge(seen_counts({UINT64_MAX, 1}));
    EXPECT_EQ(huge.locate(UINT64_MAX - 1), (std::pair<std::uint64_t, std::uint64_t>{0, UINT64_MAX - 1}));
    EXPECT_EQ(huge.locate(UINT64_MAX), std::nullopt);
}
