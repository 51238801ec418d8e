/*
 * Exercises the acquisition store against real folders built in a temporary root: recognising and
 * listing acquisition folders, numbering events across consecutive chunk files, bounds on index
 * records, optional calibration files, metadata text, and how special files, links and changed
 * files are treated. A chunk i is the pair i.bin and i.idx; each 8-byte record in the .idx gives
 * an offset and length into the .bin, and a walk counts chunks 0, 1, 2… until the first one it
 * cannot open. Global event numbers run on from chunk to chunk in walk order. Most tests build the
 * files, then compare what the store returns with the bytes written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/chunk.hpp"
#include "acquisition/metadata_text.hpp"
#include "acquisition/store.hpp"
#include "file_clock.hpp"
#include "temp_folder.hpp"

using namespace velkacq;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters only, with no terminator, so "abc" gives three bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One 8-byte index record per (offset, length), little-endian.
Bytes index_records(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    // Each record is the offset then the length, both 32-bit little-endian, so (3, 3) becomes 03
    // 00 00 00 03 00 00 00.
    Bytes out;
    for (auto [offset, length] : records) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
    }
    return out;
}

// Truncates the file unless `extra` carries std::ios::app, and fails the test at once if the write
// did not succeed.
void write_file(const fs::path& path, const Bytes& data, std::ios::openmode extra = {}) {
    std::ofstream out(path, std::ios::binary | extra);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Counts this process's open descriptors on Linux; tests compare two counts taken the same way, so
// any descriptor the listing itself holds shows in both.
std::size_t open_fd_count() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Each test gets its own temporary root, so folder names may repeat across tests without clashing.
class StoreTest : public ::testing::Test {
protected:
    // A folder with a metadata.yml and nothing else.
    fs::path acquisition(const std::string& name) {
        // The metadata text is the smallest that the store accepts as a folder marker; its content
        // is not needed by the event tests.
        fs::path folder = root_ / name;
        fs::create_directories(folder);
        write_file(folder / "metadata.yml", bytes_of("params: {}\n"));
        return folder;
    }

    // Chunk i holding `events` back to back, one record each.
    static void write_chunk(const fs::path& folder, int i, const std::vector<Bytes>& events) {
        // Offsets are taken from the .bin size before each event is appended, so records lie back
        // to back: "alpha", "be" give (0, 5) and (5, 2).
        Bytes bin;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
        for (const auto& event : events) {
            records.emplace_back(static_cast<std::uint32_t>(bin.size()),
                                 static_cast<std::uint32_t>(event.size()));
            bin.insert(bin.end(), event.begin(), event.end());
        }
        write_file(folder / (std::to_string(i) + ".bin"), bin);
        write_file(folder / (std::to_string(i) + ".idx"), index_records(records));
    }

    static void write_raw_chunk(const fs::path& folder, int i, const Bytes& bin, const Bytes& idx) {
        write_file(folder / (std::to_string(i) + ".bin"), bin);
        write_file(folder / (std::to_string(i) + ".idx"), idx);
    }

    // temp_ is declared before root_, so it is built first and root_ can take its path.
    const testing_support::TempFolder temp_{"store"};
    const fs::path root_ = temp_.path();
};

// Every failed event read below is expected to give one of these two errors.
const AcquisitionError kOutOfBounds = AcquisitionError::index_out_of_bounds();
const AcquisitionError kInvalidPath = AcquisitionError::invalid_path();

}  // namespace

// ---- folder test and listing ------------------------------------------------

TEST_F(StoreTest, FolderTest) {
    // The cases cover a metadata.yml that is a folder, a symlinked folder, and metadata that is
    // not UTF-8, all accepted; an empty folder, a plain file and a dangling link are not.
    const fs::path plain = acquisition("plain");
    const fs::path dir_named_metadata = root_ / "dir_meta";
    fs::create_directories(dir_named_metadata / "metadata.yml");
    const fs::path no_metadata = root_ / "empty";
    fs::create_directory(no_metadata);
    const fs::path a_file = root_ / "file";
    write_file(a_file, bytes_of("x"));
    const fs::path link_to_acquisition = root_ / "link";
    fs::create_directory_symlink(plain, link_to_acquisition);
    const fs::path dangling_metadata = root_ / "dangling";
    fs::create_directory(dangling_metadata);
    fs::create_symlink(root_ / "nowhere", dangling_metadata / "metadata.yml");
    const fs::path not_utf8_metadata = acquisition("bad_text");
    write_file(not_utf8_metadata / "metadata.yml", Bytes{0xff, 0xfe, 0x00});

    // Only the presence of an entry named metadata.yml is checked, which is why a folder of that
    // name counts and a dangling link does not.
    const std::pair<fs::path, bool> cases[] = {
        {plain, true},
        {dir_named_metadata, true},
        {link_to_acquisition, true},
        {not_utf8_metadata, true},  // content is never looked at
        {no_metadata, false},
        {a_file, false},
        {a_file / "metadata.yml", false},
        {root_ / "missing", false},
        {dangling_metadata, false},
        {fs::path(), false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_acquisition_folder(path), expected) << path;
        // valid_acquisition hands back the very path it was given, not a resolved form.
        auto handed_back = valid_acquisition(path);
        EXPECT_EQ(handed_back.has_value(), expected) << path;
        if (handed_back) {
            EXPECT_EQ(*handed_back, path);
        }
    }
}

// Hidden folders are listed, and files or folders without metadata.yml are skipped; the order is
// the directory's own, not sorted.
TEST_F(StoreTest, ListingKeepsAcquisitionsInDirectoryOrder) {
    acquisition("run1");
    acquisition("run2");
    acquisition(".hidden");
    write_file(root_ / "notes.txt", bytes_of("x"));
    fs::create_directory(root_ / "no_metadata");

    // The order readdir gives, independently of the store.
    std::vector<fs::path> expected;
    // The expected list is built with the same directory iteration, so the comparison holds
    // whatever order the file system gives.
    for (const auto& entry : fs::directory_iterator(root_)) {
        const auto name = entry.path().filename().string();
        if (name == "run1" || name == "run2" || name == ".hidden") expected.push_back(root_ / name);
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(find_acquisition_dirs(root_), expected);
}

TEST_F(StoreTest, ListingFilterKeepsGivenOrder) {
    acquisition("b");
    acquisition("a");
    // The filter keeps the given order and keeps duplicates, dropping only names that are not
    // acquisitions.
    const std::vector<fs::path> names = {"b", "missing", "a", "b"};
    const std::vector<fs::path> expected = {root_ / "b", root_ / "a", root_ / "b"};
    EXPECT_EQ(keep_acquisition_dirs(root_, names), expected);
}

TEST_F(StoreTest, UnlistableRootGivesEmptyList) {
    acquisition("inside");
    write_file(root_ / "file", bytes_of("x"));
    EXPECT_TRUE(find_acquisition_dirs(root_ / "missing").empty());
    EXPECT_TRUE(find_acquisition_dirs(root_ / "file").empty());
    EXPECT_TRUE(find_acquisition_dirs(fs::path()).empty());
    EXPECT_TRUE(find_acquisition_dirs(root_ / "inside" / "metadata.yml").empty());
    // Write and execute without read: the root can be entered but not listed, so the listing is
    // empty rather than an error.
    if (geteuid() != 0) {  // root ignores permission bits
        fs::permissions(root_, fs::perms::owner_write | fs::perms::owner_exec);
        EXPECT_TRUE(find_acquisition_dirs(root_).empty());
        // Read permission is restored so the temporary root can be removed afterwards.
        fs::permissions(root_, fs::perms::owner_all);
    }
}

// ---- events and counts -----------------------------------------------------

TEST_F(StoreTest, OnlyMetadataHasNoEvents) {
    const fs::path folder = acquisition("bare");
    // With no 0.idx the walk ends at chunk 0, so there are no events, and opening chunk 0 fails as
    // an invalid path rather than as out of bounds.
    EXPECT_EQ(event_count(folder), 0u);
    EXPECT_EQ(read_raw_event(folder, 0).error(), kOutOfBounds);
    EXPECT_EQ(open_chunk(ChunkFolder(folder), 0).error(), kInvalidPath);
}

TEST_F(StoreTest, EventsNumberedAcrossChunks) {
    const fs::path folder = acquisition("run");
    // Chunk 1's events take global numbers 3 and 4, after chunk 0's three events.
    const std::vector<Bytes> chunk0 = {bytes_of("alpha"), bytes_of("be"), bytes_of("gamma!")};
    const std::vector<Bytes> chunk1 = {bytes_of("delta"), Bytes{0x00, 0xff, 0x10}};
    write_chunk(folder, 0, chunk0);
    write_chunk(folder, 1, chunk1);

    EXPECT_EQ(event_count(folder), 5u);
    std::vector<Bytes> all = chunk0;
    all.insert(all.end(), chunk1.begin(), chunk1.end());
    for (std::uint64_t g = 0; g < all.size(); ++g) EXPECT_EQ(read_raw_event(folder, g), all[g]) << g;
    EXPECT_EQ(read_raw_event(folder, 5).error(), kOutOfBounds);
    // The largest index is rejected like any other past the end, without overflowing the search.
    EXPECT_EQ(read_raw_event(folder, UINT64_MAX).error(), kOutOfBounds);
}

// Sparse index files can claim more than 2^64 events between them: the count
// stops at the largest value (len() then refuses it) rather than wrapping to
// a small one. Needs a file system that takes files of 2^63 - 1 bytes (tmpfs).
TEST_F(StoreTest, EventCountStopsAtTheLargestValue) {
    // A file of 2^63 - 1 bytes holds 2^60 - 1 whole records plus 7 spare bytes, and reads back as
    // zeros without taking disk space.
    const auto make_sparse = [](const fs::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool sized = ::ftruncate(fd, INT64_MAX) == 0;
        ::close(fd);
        return sized;
    };
    // When the test's own root cannot hold such a file, a folder under /dev/shm is tried instead
    // and removed at the end.
    std::string pattern = "/dev/shm/velkacq-count-XXXXXX";
    std::optional<fs::path> shm;
    fs::path folder = acquisition("huge");
    if (!make_sparse(folder / "0.idx")) {
        if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no file system here takes 2^63-byte files";
        shm = pattern;
        folder = *shm;
        write_file(folder / "metadata.yml", bytes_of("params: {}\n"));
    }
    bool sized = true;
    // 2^60 - 1 records a chunk: the seventeenth passes 2^64.
    for (int i = 0; i < 17 && sized; ++i) {
        // The .bin files stay empty; only zero-length records can be served from them.
        write_file(folder / (std::to_string(i) + ".bin"), {});
        sized = make_sparse(folder / (std::to_string(i) + ".idx"));
    }
    if (sized) {
        EXPECT_EQ(event_count(folder), UINT64_MAX);
        // Index 2^64 - 2 lies in chunk 16 at local record 14, which reads as all zeros: offset 0,
        // length 0, so an empty event within an empty .bin.
        EXPECT_EQ(read_raw_event(folder, UINT64_MAX - 1), Bytes{});  // a zero record: an empty event
    }
    // Cleanup runs before the skip, since GTEST_SKIP returns from the test.
    if (shm) fs::remove_all(*shm);
    if (!sized) GTEST_SKIP() << "no file system here takes 2^63-byte files";
}

TEST_F(StoreTest, ChunkWalkYieldsPerChunkCounts) {
    const fs::path folder = acquisition("walk");
    write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
    write_chunk(folder, 1, {});
    write_chunk(folder, 2, {bytes_of("c")});

    // The walk carries its own state between calls; each call opens the next chunk and yields its
    // event count, the empty chunk 1 included.
    ChunkWalk walk{folder};
    std::vector<std::uint64_t> counts;
    while (const auto events = next_chunk_event_count(walk)) counts.push_back(*events);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 0, 1}));
    // Once a missing chunk has ended the walk, `ended` stays set and later calls keep returning
    // nothing.
    EXPECT_TRUE(walk.ended);
    EXPECT_EQ(next_chunk_event_count(walk), std::nullopt);  // stays ended
}

// The walk's open step hands each chunk over with its files open; the reads
// by global index go through it and end where it ends.
TEST_F(StoreTest, ChunkWalkHandsChunksOverOpen) {
    const fs::path folder = acquisition("open walk");
    write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
    write_chunk(folder, 1, {});
    write_chunk(folder, 2, {bytes_of("c")});
    // Chunk 3 is missing, so the walk never reaches chunk 4 and its event "e" has no global
    // number.
    write_chunk(folder, 4, {bytes_of("e")});

    // Descriptors are counted before the walk and after its scope ends, so any chunk file the walk
    // leaves open shows as a difference.
    const std::size_t before = open_fd_count();
    std::vector<Bytes> events;
    {
        ChunkWalk walk{folder};
        std::vector<std::uint64_t> counts;
        while (const auto chunk = next_chunk(walk)) {
            // The count is the one fixed when the chunk was opened; events are read through the
            // same open chunk by local index.
            counts.push_back(chunk->event_count_at_open());
            for (std::uint64_t n = 0; n < counts.back(); ++n)
                events.push_back(read_chunk_event(*chunk, n).value());
        }
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 0, 1}));
        EXPECT_TRUE(walk.ended);
        EXPECT_EQ(next_chunk(walk), std::nullopt);
    }
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(events, (std::vector<Bytes>{bytes_of("a"), bytes_of("b"), bytes_of("c")}));
    // The reads through the walk and the reads by global index must agree event for event.
    for (std::uint64_t g = 0; g < events.size(); ++g) EXPECT_EQ(read_raw_event(folder, g), events[g]) << g;
    EXPECT_EQ(read_raw_event(folder, events.size()).error(), kOutOfBounds);
}

TEST_F(StoreTest, EmptyFirstChunk) {
    const fs::path folder = acquisition("run");
    write_chunk(folder, 0, {});
    write_chunk(folder, 1, {bytes_of("first"), bytes_of("second")});
    // Two 8-byte records, confirming the helper wrote both events.
    ASSERT_EQ(fs::file_size(folder / "1.idx"), 16u);

    EXPECT_EQ(event_count(folder), 2u);
    EXPECT_EQ(read_raw_event(folder, 0), bytes_of("first"));
    EXPECT_EQ(read_raw_event(folder, 1), bytes_of("second"));
    EXPECT_EQ(read_raw_event(folder, 2).error(), kOutOfBounds);
}

TEST_F(StoreTest, PartialTrailingRecordIgnored) {
    const fs::path folder = acquisition("partial");
    // Two records minus one byte leave 15 bytes: one whole record and 7 spare bytes, which are not
    // counted as an event.
    Bytes idx15 = index_records({{0, 3}, {0, 3}});
    idx15.pop_back();
    write_raw_chunk(folder, 0, bytes_of("abc"), idx15);
    EXPECT_EQ(event_count(folder), 1u);
    EXPECT_EQ(read_raw_event(folder, 0), bytes_of("abc"));
    EXPECT_EQ(read_raw_event(folder, 1).error(), kOutOfBounds);

    auto chunk = open_chunk(ChunkFolder(folder), 0);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(read_chunk_event(*chunk, 1).error(), kOutOfBounds);
    // A local index past the whole records fails the same way as a global one.
    EXPECT_EQ(read_chunk_event(*chunk, UINT64_MAX).error(), kOutOfBounds);

    const fs::path short_folder = acquisition("seven");
    // Seven bytes hold no whole record, so chunk 0 has no events but the walk goes on, and chunk
    // 1's "next" becomes global event 0.
    write_raw_chunk(short_folder, 0, bytes_of("abc"), Bytes(7, 0));
    write_chunk(short_folder, 1, {bytes_of("next")});
    EXPECT_EQ(event_count(short_folder), 1u);
    EXPECT_EQ(read_raw_event(short_folder, 0), bytes_of("next"));
}

TEST_F(StoreTest, WalkStopsAtFirstMissingChunk) {
    const fs::path folder = acquisition("gap");
    write_chunk(folder, 0, {bytes_of("a")});
    write_chunk(folder, 1, {bytes_of("b")});
    // Chunk 2 is missing, so the walk stops after chunk 1 and the events of chunk 3 are out of
    // bounds.
    write_chunk(folder, 3, {bytes_of("d"), bytes_of("e")});
    EXPECT_EQ(event_count(folder), 2u);
    EXPECT_EQ(read_raw_event(folder, 1), bytes_of("b"));
    for (std::uint64_t g : {2, 3, 4}) EXPECT_EQ(read_raw_event(folder, g).error(), kOutOfBounds) << g;
}

TEST_F(StoreTest, ChunkNeedsBothFiles) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& folder);
    };
    // Each case spoils one file of chunk 0 only; because the walk ends there, chunk 1 is hidden as
    // well.
    const Case cases[] = {
        {"idx missing", [](const fs::path& f) { fs::remove(f / "0.idx"); }},
        {"bin missing", [](const fs::path& f) { fs::remove(f / "0.bin"); }},
        {"bin is a folder",
         [](const fs::path& f) {
             fs::remove(f / "0.bin");
             fs::create_directory(f / "0.bin");
         }},
        {"idx is a folder",
         [](const fs::path& f) {
             fs::remove(f / "0.idx");
             // Nested entries keep the folder from being removed by a plain remove of 0.idx.
             fs::create_directories(f / "0.idx" / "a" / "b");
         }},
        {"idx is a dangling link",
         [](const fs::path& f) {
             fs::remove(f / "0.idx");
             fs::create_symlink(f / "nowhere", f / "0.idx");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = acquisition(std::string("damaged ") + c.name);
        write_chunk(folder, 0, {bytes_of("zero")});
        write_chunk(folder, 1, {bytes_of("one")});
        c.damage(folder);
        EXPECT_EQ(open_chunk(ChunkFolder(folder), 0).error(), kInvalidPath);
        EXPECT_EQ(event_count(folder), 0u);
        EXPECT_EQ(read_raw_event(folder, 0).error(), kOutOfBounds);
        EXPECT_EQ(read_raw_event(folder, 1).error(), kOutOfBounds);
    }
}

// Permission bits do not stop root, so the test cannot make the file unreadable there.
TEST_F(StoreTest, UnreadableChunkEndsWalk) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
    const fs::path folder = acquisition("locked");
    write_chunk(folder, 0, {bytes_of("a")});
    write_chunk(folder, 1, {bytes_of("b")});
    // Chunk 1's index cannot be opened, so the walk counts only chunk 0.
    fs::permissions(folder / "1.idx", fs::perms::none);
    EXPECT_EQ(event_count(folder), 1u);
    EXPECT_EQ(read_raw_event(folder, 0), bytes_of("a"));
    EXPECT_EQ(read_raw_event(folder, 1).error(), kOutOfBounds);
}

TEST_F(StoreTest, RecordBounds) {
    const fs::path folder = acquisition("bounds");
    const Bytes bin = bytes_of("0123456789");
    write_raw_chunk(folder, 0, bin,
                    index_records({
                        {0, 4},                    // 0: "0123"
                        {10, 0},                   // 1: empty, at the end
                        {11, 0},                   // 2: empty, one beyond the end
                        {8, 3},                    // 3: runs one past the end
                        {6, 4},                    // 4: "6789", ends exactly at the end
                        {6, 4},                    // 5: same bytes again
                        {2, 3},                    // 6: descending offsets
                        {0xFFFFFFFF, 0xFFFFFFFF},  // 7: end beyond 32 bits
                        {0, 0xFFFFFFFF},           // 8: huge length, must not be allocated
                        {0, 10},                   // 9: the whole file
                    }));
    // All ten records count as events, even the ones whose bytes cannot be read.
    EXPECT_EQ(event_count(folder), 10u);

    const std::vector<std::pair<std::uint64_t, std::expected<Bytes, AcquisitionError>>> cases = {
        {0, bytes_of("0123")},
        {1, Bytes{}},
        {2, std::unexpected(kOutOfBounds)},
        {3, std::unexpected(kOutOfBounds)},
        {4, bytes_of("6789")},
        {5, bytes_of("6789")},
        {6, bytes_of("234")},
        {7, std::unexpected(kOutOfBounds)},
        {8, std::unexpected(kOutOfBounds)},
        {9, bin},
        {10, std::unexpected(kOutOfBounds)},
    };
    // With a single chunk, global and local numbers coincide, so both reads must give the same
    // result for every index, including 10 past the end.
    auto chunk = open_chunk(ChunkFolder(folder), 0);
    ASSERT_TRUE(chunk);
    for (const auto& [index, expected] : cases) {
        EXPECT_EQ(read_raw_event(folder, index), expected) << index;
        EXPECT_EQ(read_chunk_event(*chunk, index), expected) << index;
    }
}

TEST_F(StoreTest, EmptyBinServesOnlyEmptyEventsAtZero) {
    const fs::path folder = acquisition("empty_bin");
    // With an empty .bin only (0, 0) fits: (0, 1) ends at 1 and (1, 0) starts at 1, both beyond a
    // size of 0.
    write_raw_chunk(folder, 0, {}, index_records({{0, 0}, {0, 1}, {1, 0}}));
    EXPECT_EQ(read_raw_event(folder, 0), Bytes{});
    EXPECT_EQ(read_raw_event(folder, 1).error(), kOutOfBounds);
    EXPECT_EQ(read_raw_event(folder, 2).error(), kOutOfBounds);
}

TEST_F(StoreTest, LargeEventReadWhole) {
    const fs::path folder = acquisition("large");
    // Over 3 MiB, with a byte pattern (k * 31 + 7) that shows any byte read from the wrong place.
    Bytes event(3 * 1024 * 1024 + 17);
    for (std::size_t k = 0; k < event.size(); ++k) event[k] = static_cast<std::uint8_t>(k * 31 + 7);
    write_chunk(folder, 0, {bytes_of("head"), event});
    EXPECT_EQ(read_raw_event(folder, 1), event);
}

// Reading through a chunk leaves both of its files open, so repeated reads need no reopening.
TEST_F(StoreTest, ReadChunkEventLeavesFilesOpen) {
    const fs::path folder = acquisition("open");
    write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
    auto chunk = open_chunk(ChunkFolder(folder), 0);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(read_chunk_event(*chunk, 0), bytes_of("a"));
    EXPECT_TRUE(chunk->bin.is_open());
    EXPECT_TRUE(chunk->idx.is_open());
    EXPECT_EQ(read_chunk_event(*chunk, 1), bytes_of("b"));
    EXPECT_EQ(chunk->event_count_at_open(), 2u);
}

TEST_F(StoreTest, UnusableChunkFilesAreInvalidPath) {
    const fs::path folder = acquisition("unusable");
    write_chunk(folder, 0, {bytes_of("abc")});

    // Length of .idx cannot be queried.
    Chunk closed;
    // A default Chunk has no open files, so querying the index length fails as an invalid path.
    EXPECT_EQ(read_chunk_event(closed, 0).error(), kInvalidPath);

    // .idx fine, length of .bin cannot be queried.
    auto chunk = open_chunk(ChunkFolder(folder), 0);
    ASSERT_TRUE(chunk);
    // Only the .bin is closed here; the index is read before the .bin size is checked.
    chunk->bin.close();
    EXPECT_EQ(read_chunk_event(*chunk, 0).error(), kInvalidPath);

    // .idx whose length is known but whose bytes cannot be read.
    const fs::path sub = root_ / "dir_as_idx";
    fs::create_directories(sub);
    for (int k = 0; k < 8; ++k) write_file(sub / ("entry" + std::to_string(k)), {});
    const int dir_fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(dir_fd, &st), 0);
    Chunk unreadable(*ReadOnlyFile::open(folder / "0.bin"), ReadOnlyFile(dir_fd));
    // On file systems that report a folder size below 8 there is no whole record to read, so the
    // failure could not be reached.
    if (st.st_size < 8) GTEST_SKIP() << "folder size too small on this file system";
    EXPECT_EQ(read_chunk_event(unreadable, 0).error(), kInvalidPath);
}

// Each call reopens the files, so records and bytes appended between calls are seen by the next
// call.
TEST_F(StoreTest, AppendedEventsSeenByNextCall) {
    const fs::path folder = acquisition("live");
    write_chunk(folder, 0, {bytes_of("one")});
    EXPECT_EQ(event_count(folder), 1u);
    EXPECT_EQ(read_raw_event(folder, 1).error(), kOutOfBounds);

    write_file(folder / "0.bin", bytes_of("two"), std::ios::app);
    write_file(folder / "0.idx", index_records({{3, 3}}), std::ios::app);
    EXPECT_EQ(event_count(folder), 2u);
    EXPECT_EQ(read_raw_event(folder, 1), bytes_of("two"));

    // A record written before its bytes: not readable yet, readable afterwards.
    write_file(folder / "0.idx", index_records({{6, 5}}), std::ios::app);
    EXPECT_EQ(read_raw_event(folder, 2).error(), kOutOfBounds);
    write_file(folder / "0.bin", bytes_of("three"), std::ios::app);
    EXPECT_EQ(read_raw_event(folder, 2), bytes_of("three"));

    write_chunk(folder, 1, {bytes_of("four")});
    EXPECT_EQ(event_count(folder), 4u);
    EXPECT_EQ(read_raw_event(folder, 3), bytes_of("four"));

    // Without 0.idx the walk ends at chunk 0, so chunk 1's event is no longer counted either.
    fs::remove(folder / "0.idx");
    EXPECT_EQ(event_count(folder), 0u);
    EXPECT_EQ(read_raw_event(folder, 3).error(), kOutOfBounds);
}

TEST_F(StoreTest, NoFileLeftOpen) {
    const fs::path folder = acquisition("leaks");
    write_chunk(folder, 0, {bytes_of("a")});
    // Chunk 1's second record points past its one byte, chunk 2's .bin is a folder and chunk 3 is
    // missing, so every failure path runs.
    write_raw_chunk(folder, 1, bytes_of("b"), index_records({{0, 1}, {5, 1}}));
    fs::create_directory(folder / "2.bin");
    write_file(folder / "2.idx", {});
    fs::create_directory(folder / "readout_metadata");

    const std::size_t before = open_fd_count();
    // Results are discarded; only the descriptor count after all these calls matters.
    for (std::uint64_t g = 0; g < 5; ++g) (void)read_raw_event(folder, g);
    (void)event_count(folder);
    (void)open_chunk(ChunkFolder(folder), 2);
    (void)open_chunk(ChunkFolder(folder), 3);
    (void)read_misc_file(folder, MiscDataKind::ReadoutMetadata);
    (void)read_misc_file(folder, MiscDataKind::TimingCalibration);
    (void)read_metadata_text(folder);
    (void)find_acquisition_dirs(root_);
    EXPECT_EQ(open_fd_count(), before);
}

// The system calls stop reading a path at a NUL byte; what comes before it
// names a real entry here, which must not be what the store reads.
TEST_F(StoreTest, PathWithNulByteNamesNothing) {
    const fs::path folder = acquisition("acq");
    write_chunk(folder, 0, {bytes_of("01234567"), bytes_of("89abcdef")});
    write_file(folder / "readout_metadata", bytes_of("misc"));
    // Appends a NUL and an "x", so the system call would see only the part before the NUL, which
    // names a real entry.
    const auto cut_after = [](const fs::path& path) { return fs::path(path.native() + '\0' + "x"); };

    EXPECT_FALSE(is_acquisition_folder(cut_after(folder)));
    EXPECT_FALSE(valid_acquisition(cut_after(folder)).has_value());
    EXPECT_TRUE(find_acquisition_dirs(cut_after(root_)).empty());

    // Cut short, the chunk files of this folder would both be 0.bin.
    const fs::path at_bin = cut_after(folder / "0.bin");
    EXPECT_EQ(open_chunk(ChunkFolder(at_bin), 0).error(), kInvalidPath);
    EXPECT_EQ(event_count(at_bin), 0u);
    EXPECT_EQ(read_raw_event(at_bin, 0).error(), kOutOfBounds);

    // The NUL-cut path is treated as naming no file at all, not as the readout_metadata file
    // before the NUL.
    EXPECT_EQ(read_misc_file(cut_after(folder / "readout_metadata"), MiscDataKind::ReadoutMetadata).error(),
              AcquisitionError::no_such_misc_data());
    EXPECT_EQ(read_metadata_text(cut_after(folder / "metadata.yml")),
              std::unexpected(MetadataTextError::Unreadable));
}

// ---- name ------------------------------------------------------------------

TEST(AcquisitionName, Decomposition) {
    // The name is the last component left after trailing slashes and "." entries are dropped. ".",
    // "..", "" or a root give NoFinalComponent, which takes precedence over bad UTF-8 in an
    // earlier component, as in "data/\xff/..".
    const std::pair<std::string, std::expected<std::string, NameError>> cases[] = {
        {"data/run7", "run7"},
        {"data/run7/", "run7"},
        {"data/run7/.", "run7"},
        {"data/run7//", "run7"},
        {"data/./run7", "run7"},
        {"data/run7/./", "run7"},
        {"./run7", "run7"},
        {"run7", "run7"},
        {"/abs/run7", "run7"},
        {"../run7", "run7"},
        {".hidden", ".hidden"},
        {"...", "..."},
        {"data/r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
        {"", std::unexpected(NameError::NoFinalComponent)},
        {"/", std::unexpected(NameError::NoFinalComponent)},
        {"//", std::unexpected(NameError::NoFinalComponent)},
        {".", std::unexpected(NameError::NoFinalComponent)},
        {"./", std::unexpected(NameError::NoFinalComponent)},
        {"./.", std::unexpected(NameError::NoFinalComponent)},
        {"/.", std::unexpected(NameError::NoFinalComponent)},
        {"..", std::unexpected(NameError::NoFinalComponent)},
        {"data/..", std::unexpected(NameError::NoFinalComponent)},
        {"data/../", std::unexpected(NameError::NoFinalComponent)},
        {"data/\xff/..", std::unexpected(NameError::NoFinalComponent)},
        {"data/run\xff", std::unexpected(NameError::NotUnicode)},
        {"data/\xed\xa0\x80", std::unexpected(NameError::NotUnicode)},  // a surrogate
        {"data/\xc0\xaf/", std::unexpected(NameError::NotUnicode)},     // overlong "/"
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(acquisition_name(fs::path(path)), expected) << '"' << path << '"';
    }
}

TEST(AcquisitionName, Messages) {
    // These message texts are compared exactly.
    EXPECT_EQ(message(NameError::NoFinalComponent), "could not get acquisition name");
    EXPECT_EQ(message(NameError::NotUnicode), "invalid acquisition name");
}

// ---- optional files and metadata text ---------------------------------------

TEST_F(StoreTest, MiscFilesReadWhole) {
    const fs::path folder = acquisition("misc");
    // Each kind maps to a fixed file name in the acquisition folder; each is missing at first,
    // then read back whole.
    const std::pair<MiscDataKind, const char*> kinds[] = {
        {MiscDataKind::ReadoutMetadata, "readout_metadata"},
        {MiscDataKind::PedestalsCalibration, "pedestals_calibration"},
        {MiscDataKind::TimingCalibration, "timing_calibration"},
        {MiscDataKind::Adc2MvCalibration, "adc2mv_calibration"},
    };
    // The content shrinks by a factor of seven per kind, 200000, 28571, 4081 and 583 bytes, so one
    // kind's file cannot pass for another's.
    Bytes content(200000);
    for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<std::uint8_t>(k ^ (k >> 8));
    for (const auto& [kind, name] : kinds) {
        EXPECT_EQ(misc_file_name(kind), name);
        EXPECT_EQ(read_misc_file(folder, kind).error(), AcquisitionError::no_such_misc_data()) << name;
        write_file(folder / name, content);
        auto misc = read_misc_file(folder, kind);
        ASSERT_TRUE(misc) << name;
        EXPECT_EQ(misc->data, content);
        EXPECT_EQ(misc->kind, kind);
        content.resize(content.size() / 7);  // each file its own content
    }
}

TEST_F(StoreTest, MiscFileFailures) {
    const fs::path folder = acquisition("misc");
    // An empty file is a valid, empty result; a missing file is reported as no such data, and any
    // other failure as a read failure with the system's message.
    write_file(folder / "pedestals_calibration", {});
    fs::create_directory(folder / "timing_calibration");
    write_file(root_ / "plain_file", bytes_of("x"));

    auto empty = read_misc_file(folder, MiscDataKind::PedestalsCalibration);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    EXPECT_EQ(empty->kind, MiscDataKind::PedestalsCalibration);

    EXPECT_EQ(read_misc_file(folder, MiscDataKind::ReadoutMetadata).error(),
              AcquisitionError::no_such_misc_data());
    EXPECT_EQ(read_misc_file(root_ / "no_folder", MiscDataKind::ReadoutMetadata).error(),
              AcquisitionError::no_such_misc_data());
    EXPECT_EQ(read_misc_file(folder, MiscDataKind::TimingCalibration).error(),
              AcquisitionError::read_failed("Is a directory (os error 21)"));
    // Using a plain file as the folder gives the not-a-directory error, not the missing-data
    // error.
    EXPECT_EQ(read_misc_file(root_ / "plain_file", MiscDataKind::TimingCalibration).error(),
              AcquisitionError::read_failed("Not a directory (os error 20)"));
    // The full message puts a fixed prefix before the system error text.
    EXPECT_EQ(read_misc_file(folder, MiscDataKind::TimingCalibration).error().message(),
              "Could not read acquisition: Is a directory (os error 21)");

    if (geteuid() != 0) {  // root ignores permission bits
        write_file(folder / "adc2mv_calibration", bytes_of("x"));
        fs::permissions(folder / "adc2mv_calibration", fs::perms::none);
        EXPECT_EQ(read_misc_file(folder, MiscDataKind::Adc2MvCalibration).error(),
                  AcquisitionError::read_failed("Permission denied (os error 13)"));
    }
}

// The metadata text is returned byte for byte when it is valid UTF-8.
TEST_F(StoreTest, MetadataText) {
    const fs::path good = acquisition("good");
    write_file(good / "metadata.yml", bytes_of("params:\n  model: \xc3\xa9\n"));
    EXPECT_EQ(read_metadata_text(good), "params:\n  model: \xc3\xa9\n");

    const fs::path not_utf8 = acquisition("not_utf8");
    write_file(not_utf8 / "metadata.yml", bytes_of("params: \xff\n"));
    // Invalid UTF-8 does not stop the folder from counting as an acquisition; only reading the
    // text fails.
    EXPECT_TRUE(is_acquisition_folder(not_utf8));
    EXPECT_EQ(read_metadata_text(not_utf8), std::unexpected(MetadataTextError::NotUtf8));

    const fs::path folder_named = root_ / "folder_named";
    fs::create_directories(folder_named / "metadata.yml");
    // A folder named metadata.yml and a missing folder both give Unreadable.
    EXPECT_EQ(read_metadata_text(folder_named), std::unexpected(MetadataTextError::Unreadable));
    EXPECT_EQ(read_metadata_text(root_ / "missing"), std::unexpected(MetadataTextError::Unreadable));
}

// ---- special files -----------------------------------------------------------

namespace {

// Runs `check` in a child process that an alarm ends: an open that waits
// fails the test in seconds instead of hanging the run.
template <class Check>
void expect_in_bounded_time(Check check) {
    // The check runs in a child process; if an open blocks, the alarm kills the child with
    // SIGALRM, which fails the expected exit code of 0 instead of hanging.
    EXPECT_EXIT(
        {
            ::alarm(10);
            std::exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A FIFO with no writer is a file whose open could block.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
// A link to /dev/null leads to a device rather than a regular file.
void link_to_device(const fs::path& path) { fs::create_symlink("/dev/null", path); }

}  // namespace

TEST_F(StoreTest, SpecialFilesDoNotOpen) {
    // The threadsafe style starts the child by re-running the test binary instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, void (*)(const fs::path&)> kinds[] = {{"fifo", make_fifo},
                                                                       {"device link", link_to_device}};
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        const fs::path file = root_ / (std::string("special ") + kind);
        make(file);
        // Opening a FIFO or a device is expected to fail with EINVAL, and opening a folder with
        // EISDIR.
        expect_in_bounded_time([&] { return ReadOnlyFile::open(file).error() == EINVAL; });
    }
    EXPECT_EQ(ReadOnlyFile::open(root_).error(), EISDIR);
}

TEST_F(StoreTest, SpecialChunkFileEndsTheWalk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* entry;
        std::uint64_t events;  // what the walk counts
        std::uint64_t chunks;
    };
    // Chunks 0 to 3 hold 2, 1, 1 and 1 events. A special file at 1.bin ends the walk after chunk
    // 0: 2 events, 1 chunk. At 2.idx it ends after chunk 1: 3 events, 2 chunks.
    const Case cases[] = {{"0.bin", 0, 0}, {"0.idx", 0, 0}, {"1.bin", 2, 1}, {"1.idx", 2, 1}, {"2.idx", 3, 2}};
    const std::pair<const char*, void (*)(const fs::path&)> kinds[] = {{"fifo", make_fifo},
                                                                       {"device link", link_to_device}};
    for (const auto& [kind, make] : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + " as " + c.entry);
            const fs::path folder = acquisition(std::string(kind) + " " + c.entry);
            write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
            write_chunk(folder, 1, {bytes_of("c")});
            write_chunk(folder, 2, {bytes_of("d")});
            write_chunk(folder, 3, {bytes_of("e")});
            fs::remove(folder / c.entry);
            make(folder / c.entry);
            expect_in_bounded_time([&] {
                // The number of whole chunks before the damaged one is also the index of the
                // damaged chunk itself.
                const std::uint64_t broken = c.chunks;
                return open_chunk(ChunkFolder(folder), broken).error() == kInvalidPath &&
                       event_count(folder) == c.events && chunk_count(folder) == c.chunks &&
                       walk_chunks(folder).size() == c.chunks &&
                       read_raw_event(folder, c.events).error() == kOutOfBounds &&
                       (c.events == 0 || read_raw_event(folder, c.events - 1).has_value());
            });
        }
    }
}

TEST_F(StoreTest, SpecialMetadataAndMiscFilesCannotBeRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, void (*)(const fs::path&)> kinds[] = {{"fifo", make_fifo},
                                                                       {"device link", link_to_device}};
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        const fs::path folder = acquisition(std::string("misc ") + kind);
        fs::remove(folder / "metadata.yml");
        make(folder / "metadata.yml");
        make(folder / "pedestals_calibration");
        expect_in_bounded_time([&] {
            // The special metadata.yml still marks the folder, but its text cannot be read, and
            // the special calibration file gives EINVAL as a read failure.
            return is_acquisition_folder(folder) &&  // any entry of that name counts
                   read_metadata_text(folder) == std::unexpected(MetadataTextError::Unreadable) &&
                   read_misc_file(folder, MiscDataKind::PedestalsCalibration).error() ==
                       AcquisitionError::read_failed("Invalid argument (os error 22)") &&
                   find_acquisition_dirs(root_).size() >= 1;
        });
    }
}

// Links to regular files, even in another folder, are read like the files they point to.
TEST_F(StoreTest, LinksToRegularFilesAreFollowed) {
    const fs::path folder = acquisition("links");
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    write_chunk(elsewhere, 0, {bytes_of("zero"), bytes_of("one")});
    write_file(elsewhere / "metadata.yml", bytes_of("params: {}\n"));
    write_file(elsewhere / "timing_calibration", bytes_of("t"));
    fs::remove(folder / "metadata.yml");
    for (const char* name : {"0.bin", "0.idx", "metadata.yml", "timing_calibration"})
        fs::create_symlink(elsewhere / name, folder / name);

    EXPECT_EQ(event_count(folder), 2u);
    EXPECT_EQ(chunk_count(folder), 1u);
    EXPECT_EQ(read_raw_event(folder, 1), bytes_of("one"));
    EXPECT_EQ(read_metadata_text(folder), "params: {}\n");
    EXPECT_EQ(read_misc_file(folder, MiscDataKind::TimingCalibration).value().data, bytes_of("t"));
}

// ---- walks -------------------------------------------------------------------

namespace {

// Keeps only the event counts of a walk, so cases can be compared as plain lists.
std::vector<std::uint64_t> event_counts(const std::vector<ChunkSeen>& seen) {
    std::vector<std::uint64_t> counts;
    for (const ChunkSeen& chunk : seen) counts.push_back(chunk.events);
    return counts;
}

}  // namespace

TEST_F(StoreTest, ChunkCountsOfAWalk) {
    const fs::path folder = acquisition("counts");
    write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
    write_chunk(folder, 1, {});
    write_chunk(folder, 2, {bytes_of("c")});
    write_chunk(folder, 4, {bytes_of("e")});
    EXPECT_EQ(event_counts(walk_chunks(folder)), (std::vector<std::uint64_t>{2, 0, 1}));
    // A chunk limit stops the walk after that many chunks; a limit of 0 gives no chunks at all.
    EXPECT_EQ(event_counts(walk_chunks(folder, {.chunks = 2})), (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(event_counts(walk_chunks(folder, {.chunks = 0})), std::vector<std::uint64_t>{});
    EXPECT_EQ(chunk_count(folder), 3u);
    // A missing folder yields no chunks rather than an error.
    EXPECT_EQ(chunk_count(root_ / "missing"), 0u);
    EXPECT_TRUE(walk_chunks(root_ / "missing").empty());
}

TEST_F(StoreTest, WalkStopsAtItsLimit) {
    const fs::path folder = acquisition("limits");
    write_chunk(folder, 0, {bytes_of("a"), bytes_of("b")});
    write_chunk(folder, 1, {});
    write_chunk(folder, 2, {bytes_of("c")});
    write_chunk(folder, 4, {bytes_of("e")});
    struct Case {
        WalkLimit limit;
        std::vector<std::uint64_t> counts;
    };
    // through_index stops the walk after the chunk that holds that global event. Event 2 ("c")
    // lies in chunk 2, since the empty chunk 1 holds no events.
    const Case cases[] = {
        {{}, {2, 0, 1}},
        {{.chunks = 2}, {2, 0}},
        {{.chunks = 0}, {}},
        {{.through_index = 0}, {2}},
        {{.through_index = 1}, {2}},
        {{.through_index = 2}, {2, 0, 1}},  // the empty chunk 1 holds no index
        {{.through_index = 3}, {2, 0, 1}},  // beyond the last event: the whole walk
        {{.chunks = 1, .through_index = 2}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit.chunks) + " chunks, through " +
                     std::to_string(c.limit.through_index));
        EXPECT_EQ(event_counts(walk_chunks(folder, c.limit)), c.counts);
    }

    // Both files of each chunk as they were opened; a second walk of the
    // untouched folder sees the same.
    const auto first = walk_chunks(folder);
    // Each seen chunk records a stamp of both files as opened: the .bin holds "a" and "b" (2
    // bytes), and the .idx two 8-byte records.
    EXPECT_EQ(first[0].bin.size, 2u);
    EXPECT_EQ(first[0].idx.size, 16u);
    EXPECT_NE(first[0].bin.inode, first[0].idx.inode);
    // Two walks of an unchanged folder must give equal stamps.
    EXPECT_EQ(walk_chunks(folder), first);
}

namespace {

// Three bytes instead of four, so the size alone shows the change.
void rewrite_shorter(const fs::path& file) { write_file(file, bytes_of("abc")); }

// Reading the file must leave its stamp unchanged.
void read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
}

// A copy renamed over the file: the same bytes in another inode.
void replace_with_copy(const fs::path& file) {
    // The copy is renamed over the file, so the name now points to a new inode with the same
    // bytes.
    const fs::path copy = file.parent_path() / "copy";
    fs::copy_file(file, copy);
    fs::rename(copy, file);
}

// Only the change time tells this from an untouched file, and only once
// the file system's clock has moved past the file's last change.
void rewrite_in_place_later(const fs::path& file) {
    // Same length and same inode; only a later change time can show the rewrite, hence the wait.
    EXPECT_TRUE(testing_support::wait_past_change_time(file));
    write_file(file, bytes_of("wxyz"));
}

}  // namespace

// What a second opening of a file tells of what happened to it since the first.
TEST_F(StoreTest, FileStampTellsAChangedFile) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& file);
        bool same;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true},
        {"read", read_whole, true},
        {"rewritten shorter", rewrite_shorter, false},
        {"replaced by a copy", replace_with_copy, false},
        {"rewritten in place to its length", rewrite_in_place_later, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root_ / c.name;
        fs::create_directory(folder);
        const fs::path file = folder / "0.idx";
        write_file(file, bytes_of("abcd"));
        // The stamp is taken when the file is opened, and compared with one from a second opening
        // after the change.
        const FileStamp before = ReadOnlyFile::open(file).value().stamp_at_open();
        EXPECT_EQ(before.size, 4u);
        c.change(file);
        const FileStamp after = ReadOnlyFile::open(file).value().stamp_at_open();
        EXPECT_EQ(before == after, c.same);
    }
}

// Folder paths that a descriptor of the folder cannot stand for: the walk
// gives what the whole paths give.
TEST_F(StoreTest, WalkFromAnyFolderPath) {
    const fs::path folder = acquisition("plain");
    write_chunk(folder, 0, {bytes_of("x"), bytes_of("y")});
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(folder, link);
    write_file(root_ / "a_file", bytes_of("x"));

    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    // An empty path is taken as the working folder, so chunk names are resolved relative to it.
    EXPECT_EQ(event_count(fs::path()), 2u);  // names join onto the working folder
    EXPECT_EQ(read_raw_event(fs::path("."), 1), bytes_of("y"));
    // Restored right after the two checks, which do not stop the test on failure, so later tests
    // see the original working folder.
    fs::current_path(previous);

    EXPECT_EQ(event_count(link), 2u);
    EXPECT_EQ(event_count(link / "."), 2u);
    // "sub" does not exist, so the path cannot be resolved and no chunk is found, even though
    // folder/sub/.. would name the folder.
    EXPECT_EQ(event_count(folder / "sub" / ".."), 0u);  // no such folder on the way
    // A plain file used as the folder gives an empty walk: no events, and reads out of bounds.
    EXPECT_EQ(event_count(root_ / "a_file"), 0u);
    EXPECT_EQ(read_raw_event(root_ / "a_file", 0).error(), kOutOfBounds);
}
