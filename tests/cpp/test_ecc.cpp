/*
 * Tests the code on 16-bit words (four syndrome bits from fixed bit groups plus an overall
 * parity), the scan and correction of buffers laid out as blocks of 16 channel ranges, and the
 * worker pool those operations run on. Reference computes syndrome and parity straight from the
 * bit groups, so the library's masks and tables are checked against a separate form. Buffer tests
 * write little-endian words at range_start offsets, then compare the ecc_scan records and the
 * ecc_correct_into output. Pool tests rerun themselves in a new process through in_own_process, so
 * the pool is built from chosen environment settings. PoolSettings checks how those settings texts
 * are read.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ecc/fintra96.hpp"
#include "ecc/scan.hpp"
#include "ecc/worker_pool.hpp"

using namespace velkacq::ecc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The code written out from its bit groups, independent of the masks and
// tables under test.
struct Reference {
    // Syndrome with group i's bit at bit i.
    unsigned s;
    // Parity of all 16 bits: 1 when odd.
    unsigned p;
};

Reference reference(std::uint16_t w) {
    // Bits 10..13 each belong to a single group, so each sets one syndrome bit alone. Bits 14 and
    // 15 are in no group, so only the parity sees them.
    const std::vector<std::vector<int>> groups = {
        {0, 1, 3, 4, 6, 8, 10},
        {0, 2, 3, 5, 6, 9, 11},
        {1, 2, 3, 7, 8, 9, 12},
        {4, 5, 6, 7, 8, 9, 13},
    };
    Reference r{0, 0};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        unsigned x = 0;
        for (int b : groups[i]) x ^= (w >> b) & 1u;
        r.s |= x << i;
    }
    for (int b = 0; b < 16; ++b) r.p ^= (w >> b) & 1u;
    return r;
}

// Channel c's range in a buffer: 16 ranges per 131140-byte block, spaced 8196 bytes apart, the
// first at byte 3. Channel 17 starts at 131140 + 8196 + 3 = 139339.
std::size_t range_start(std::size_t c) { return (c / 16) * 131140 + (c % 16) * 8196 + 3; }

// Low byte first: byte 3 set to 1 reads as the word 0x0001 in OneBlockWithOneError.
void put_word(Bytes& buf, std::size_t at, std::uint16_t w) {
    buf[at] = static_cast<std::uint8_t>(w & 0xFF);
    buf[at + 1] = static_cast<std::uint8_t>(w >> 8);
}

// n blocks plus 2 bytes, the longest length BufferLimits accepts for n blocks. All zero, so every
// word is clean.
Bytes blocks_buffer(std::size_t n) { return Bytes(2 + n * 131140, 0); }

// Turns a refused buffer into an exception, so tests can compare the records directly.
std::vector<EccRecord> scan_ok(const Bytes& buf) {
    auto r = ecc_scan(buf);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
}

// As the module's ecc_correct does it: a new buffer filled from `buf`.
std::expected<Bytes, BufferLimitError> correct_copy(const Bytes& buf) {
    // out has buf's size; CorrectionMatchesTheRecords shows a size mismatch throws
    // invalid_argument.
    Bytes out(buf.size());
    if (auto done = ecc_correct_into(buf, out); !done) return std::unexpected(done.error());
    return out;
}

// `buf` with the corrected word of every single-error record written back.
Bytes written_back(Bytes buf, const std::vector<EccRecord>& records) {
    for (const auto& r : records)
        if (r.single_error) put_word(buf, r.offset_in_buffer, r.corrected_word);
    return buf;
}

}  // namespace

TEST(EccCode, SingleBitWords) {
    // Any single bit below 14 maps back to its own index, and every single bit makes the parity
    // odd.
    for (int b = 0; b < 14; ++b) {
        const auto w = static_cast<std::uint16_t>(1u << b);
        EXPECT_EQ(syndrome_to_index(syndrome_bits(w)), b) << "bit " << b;
        EXPECT_EQ(global_parity(w), 1);
    }
    // Bits 14 and 15 leave the syndrome zero, which names no bit.
    for (int b : {14, 15}) {
        const auto w = static_cast<std::uint16_t>(1u << b);
        EXPECT_EQ(syndrome_bits(w), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(syndrome_to_index(syndrome_bits(w)), std::nullopt);
        EXPECT_EQ(global_parity(w), 1);
    }
    // Bit 0 lies in groups 0 and 1, hence {1, 1, 0, 0}.
    EXPECT_EQ(syndrome_bits(1), (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
    EXPECT_EQ(global_parity(0xFFFF), 0);
    EXPECT_EQ(global_parity(0), 0);
}

TEST(EccCode, SyndromeToIndexUsesFullByteValues) {
    struct Case {
        std::array<std::uint8_t, 4> s;
        std::optional<std::uint8_t> bit;
    };
    // The cases fit an index s0 + 2·s1 + 4·s2 + 8·s3 taken from whole byte values, not just their
    // low bits. {2,0,0,0} gives 2, bit 11. {0,0,0,2} gives 16, and neither 16 nor 0 names a bit.
    const Case cases[] = {
        {{0, 0, 0, 0}, std::nullopt},
        {{1, 1, 1, 1}, 15},
        {{0, 0, 0, 2}, std::nullopt},
        {{2, 0, 0, 0}, 11},
        {{1, 0, 0, 0}, 10},
        {{0, 1, 1, 1}, 9},
        {{15, 0, 0, 0}, 15},
        {{16, 0, 0, 0}, std::nullopt},
        {{255, 255, 255, 255}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(syndrome_to_index(c.s), c.bit);
}

TEST(EccCode, EveryWordMatchesTheBitGroups) {
    // Every possible 16-bit word, 65536 in all.
    for (unsigned w = 0; w < 65536; ++w) {
        const auto word = static_cast<std::uint16_t>(w);
        const Reference r = reference(word);
        ASSERT_EQ(syndrome_value(word), r.s) << w;
        ASSERT_EQ(global_parity(word), r.p) << w;
        // word_check packs the syndrome into bits 0..3 and the parity into bit 4.
        ASSERT_EQ(word_check(word), r.s | r.p << 4) << w;
    }
}

TEST(ChannelRanges, Geometry) {
    const auto& ranges = channel_ranges();
    // channel_ranges returns the same object on every call, equal to a newly built table.
    EXPECT_EQ(&ranges, &channel_ranges());
    EXPECT_EQ(ranges, build_channel_ranges());
    // Ranges are half-open 8192-byte spans. ranges[16] starts exactly one 131140-byte block after
    // ranges[0].
    EXPECT_EQ(ranges[0], (ChannelRange{3, 8195}));
    EXPECT_EQ(ranges[1], (ChannelRange{8199, 16391}));
    EXPECT_EQ(ranges[15], (ChannelRange{122943, 131135}));
    EXPECT_EQ(ranges[16], (ChannelRange{131143, 139335}));
    EXPECT_EQ(ranges[95], (ChannelRange{5 * 131140 + 122943, 786835}));
    // Each range starts after the previous one ends, leaving gaps the scan never reads.
    for (std::size_t c = 1; c < ranges.size(); ++c) EXPECT_GT(ranges[c].start, ranges[c - 1].end);
}

TEST(BufferLimits, Lengths) {
    using L = BufferLimit;
    struct Case {
        std::size_t length;
        std::optional<std::size_t> blocks;  // nothing: refused
        L limit = L::TooShort;
    };
    // For n blocks, the accepted lengths run from the end of channel 16n − 1's range up to
    // n·131140 + 2. That is 131135..131142 for one block and 786835..786842 for six. Lengths
    // between these bands end inside a range; lengths past six blocks are TooManyBlocks.
    const Case cases[] = {
        {0, {}, L::TooShort},
        {1, {}, L::TooShort},
        {2, 0},
        {3, {}, L::EndsInsideLastRange},
        {131134, {}, L::EndsInsideLastRange},
        {131135, 1},
        {131142, 1},
        {131143, {}, L::EndsInsideLastRange},
        {2 + 131140 + 131132, {}, L::EndsInsideLastRange},
        {2 + 131140 + 131133, 2},
        {786834, {}, L::EndsInsideLastRange},
        {786835, 6},
        {786842, 6},
        {786843, {}, L::TooManyBlocks},
        {10'000'000, {}, L::TooManyBlocks},
    };
    for (const auto& c : cases) {
        const auto r = scanned_block_count(c.length);
        if (c.blocks) {
            ASSERT_TRUE(r.has_value()) << c.length;
            EXPECT_EQ(*r, *c.blocks) << c.length;
        } else {
            ASSERT_FALSE(r.has_value()) << c.length;
            EXPECT_EQ(r.error(), (BufferLimitError{c.limit, c.length})) << c.length;
        }
    }
}

// A single byte is written in the singular. The range message names the last channel of the block
// the length reaches into, and the length that finishing that range needs: 131140 + 131135 =
// 262275.
TEST(BufferLimits, MessagesNameTheLimit) {
    EXPECT_EQ((BufferLimitError{BufferLimit::TooShort, 0}).message(),
              "ECC buffer of 0 bytes is shorter than the minimum of 2 bytes");
    EXPECT_EQ((BufferLimitError{BufferLimit::TooShort, 1}).message(),
              "ECC buffer of 1 byte is shorter than the minimum of 2 bytes");
    EXPECT_EQ((BufferLimitError{BufferLimit::TooManyBlocks, 786843}).message(),
              "ECC buffer of 786843 bytes is longer than the maximum of 786842 bytes (6 blocks of "
              "131140 bytes and a 2-byte footer)");
    EXPECT_EQ((BufferLimitError{BufferLimit::EndsInsideLastRange, 131143}).message(),
              "ECC buffer of 131143 bytes ends inside the sample range of channel 31: at least "
              "262275 bytes are needed");
}

TEST(EccScan, RefusesBeforeScanning) {
    // 131134 bytes of 0xFF would hold errors, but the length is one short of 131135, so both calls
    // refuse before any record.
    const Bytes short_buf(131134, 0xFF);
    EXPECT_FALSE(ecc_scan(short_buf).has_value());
    EXPECT_FALSE(correct_copy(short_buf).has_value());
    EXPECT_FALSE(ecc_scan(Bytes(1)).has_value());
}

TEST(EccScan, TwoByteBufferHasNothingToScan) {
    const Bytes buf = {0xFF, 0xFF};
    EXPECT_TRUE(scan_ok(buf).empty());
    // A two-byte buffer comes back unchanged.
    EXPECT_EQ(correct_copy(buf), buf);
}

TEST(EccScan, OneBlockWithOneError) {
    Bytes buf = blocks_buffer(1);
    EXPECT_TRUE(scan_ok(buf).empty());

    // Records are {offset_in_channel, offset_in_buffer, word, corrected_word, bit, single_error}.
    // 0x0001 is one flipped data bit with odd parity, so bit 0 is corrected back to 0.
    buf[3] = 1;  // w0 flipped: correctable
    EXPECT_EQ(scan_ok(buf), (std::vector<EccRecord>{{0, 3, 1, 0, 0, 1}}));
    EXPECT_EQ(correct_copy(buf), blocks_buffer(1));

    // Bits 0 (syndrome 0b0011) and 1 (0b0101) XOR to 0b0110, the syndrome of bit 2. Even parity
    // marks the word as not single-error, so it is reported but kept.
    buf[3] = 3;  // w0 and w1 flipped: detected only
    EXPECT_EQ(scan_ok(buf), (std::vector<EccRecord>{{0, 3, 3, 3, 2, 0}}));
    EXPECT_EQ(correct_copy(buf), buf);
}

TEST(EccScan, BytesOutsideEveryRangeAreNeverRead) {
    Bytes one = blocks_buffer(1);
    // Bytes 0..2 come before range 0, bytes 8195..8198 lie between ranges 0 and 1, and from 131135
    // on the block's last range has ended.
    for (std::size_t i : {0, 1, 2, 8195, 8196, 8197, 8198}) one[i] = 0x01;
    for (std::size_t i = 131135; i < one.size(); ++i) one[i] = 0x01;
    EXPECT_TRUE(scan_ok(one).empty());

    // Every byte of six blocks outside the channel ranges set.
    Bytes full(786842, 0x5A);
    // Only the channel ranges are zeroed. A clean scan then shows no byte outside them was read.
    for (const auto& r : channel_ranges()) std::fill(full.begin() + r.start, full.begin() + r.end, 0);
    EXPECT_TRUE(scan_ok(full).empty());
}

// Words with a zero syndrome and odd parity have their error in w14 or w15,
// which carry no data covered by a syndrome bit: w15 is inverted.
TEST(EccScan, ParityOnlyErrorInvertsBit15) {
    Bytes buf = blocks_buffer(1);
    // Bit 14 alone: zero syndrome, odd parity, so bit 15 flips and the word becomes 0xC000.
    put_word(buf, range_start(0) + 10, 0x4000);
    // Bit 15 alone corrects to 0x0000.
    put_word(buf, range_start(1) + 20, 0x8000);
    // Bit 0 sets syndrome bits 0 and 1, and the check bits 10 and 11 clear them again; three set
    // bits make the parity odd.
    put_word(buf, range_start(2), 0x0C01);  // w0 with its check bits, parity odd
    ASSERT_EQ(syndrome_value(0x0C01), 0);
    const std::vector<EccRecord> expected = {
        {10, range_start(0) + 10, 0x4000, 0xC000, 15, 1},
        {20, range_start(1) + 20, 0x8000, 0x0000, 15, 1},
        {0, range_start(2), 0x0C01, 0x8C01, 15, 1},
    };
    EXPECT_EQ(scan_ok(buf), expected);

    const auto corrected = correct_copy(buf);
    ASSERT_TRUE(corrected.has_value());
    Bytes want = blocks_buffer(1);
    put_word(want, range_start(0) + 10, 0xC000);
    // The 0x8000 word corrects to 0, which the zeroed want already holds.
    put_word(want, range_start(2), 0x8C01);
    EXPECT_EQ(*corrected, want);
    // The corrected buffer scans clean.
    EXPECT_TRUE(scan_ok(*corrected).empty());
}

// All 65536 words fill exactly the 16 ranges of one block.
TEST(EccScan, EveryWordGivesItsRecord) {
    Bytes buf = blocks_buffer(1);
    std::vector<EccRecord> expected;
    for (unsigned w = 0; w < 65536; ++w) {
        // 4096 words fill one 8192-byte range. Word w goes to channel w / 4096, at byte 2·(w %
        // 4096).
        const std::size_t c = w / 4096;
        const std::size_t j = 2 * (w % 4096);
        const auto word = static_cast<std::uint16_t>(w);
        put_word(buf, range_start(c) + j, word);
        const Reference r = reference(word);
        // Zero syndrome with even parity is a clean word and gives no record.
        if (r.s == 0 && r.p == 0) continue;
        // A zero syndrome points at bit 15. Only odd parity actually flips the bit; otherwise
        // corrected equals word.
        const std::uint8_t bit = r.s == 0 ? 15 : correction_table[r.s - 1];
        const auto corrected = r.p ? static_cast<std::uint16_t>(word ^ (1u << bit)) : word;
        expected.push_back({j, range_start(c) + j, word, corrected, bit, static_cast<std::uint8_t>(r.p)});
    }
    const auto records = scan_ok(buf);
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(records, expected);

    // Only single-error words are written back, each as its corrected word.
    EXPECT_EQ(correct_copy(buf), written_back(buf, expected));
}

// Every word damaged in some way: the correction must write what the records
// say, on the calling thread (small buffers) and on the pool.
TEST(EccScan, CorrectionMatchesTheRecords) {
    // Lengths at the edges of the accepted bands for 0, 1, 2, 3 and 6 blocks. 3·131140 − 3 =
    // 393417 lies inside the three-block band 393415..393422.
    for (const std::size_t length :
         {std::size_t{2}, std::size_t{131135}, std::size_t{131142}, 2 * std::size_t{131140} + 2,
          3 * std::size_t{131140} - 3, 6 * std::size_t{131140} - 5, 6 * std::size_t{131140} + 2}) {
        SCOPED_TRACE(length);
        Bytes buf(length);
        // A fixed linear congruential sequence fills the buffer, so each length gets the same mix
        // of clean, single-error and double-error words every run.
        std::uint32_t x = 12345;
        for (auto& b : buf) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        const Bytes want = written_back(buf, scan_ok(buf));
        // Every byte of the output written, the input left alone.
        const Bytes input = buf;
        // The 0xA5 fill shows any byte the correction leaves unwritten.
        Bytes out(length, 0xA5);
        ASSERT_TRUE(ecc_correct_into(buf, out).has_value());
        EXPECT_EQ(out, want);
        EXPECT_EQ(buf, input);
    }
    Bytes small(131142), other(131141);
    // Sizes that differ by one byte throw invalid_argument.
    EXPECT_THROW((void)ecc_correct_into(small, other), std::invalid_argument);
    // The output is written while the input is still read.
    Bytes shared(2 * 131142);
    const std::span<const std::uint8_t> all(shared);
    // Outputs starting 0, 1 or 131141 bytes into shared overlap the input, its first 131142 bytes.
    // Only an offset of 131142 keeps the two apart.
    for (const std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{131141}})
        EXPECT_THROW((void)ecc_correct_into(all.first(131142), std::span(shared).subspan(shift, 131142)),
                     std::invalid_argument)
            << shift;
    EXPECT_TRUE(ecc_correct_into(all.first(131142), std::span(shared).subspan(131142)).has_value());
}

TEST(EccScan, RecordsOrderedByChannelThenOffset) {
    Bytes buf = blocks_buffer(6);
    std::vector<EccRecord> expected;
    for (std::size_t c = 0; c < 96; ++c) {
        // Offsets are visited out of order, so record order cannot come from write order.
        for (std::size_t j : {8190u, 4000u, 0u, 2u}) {
            // (c·7 + j) % 3 skips some offsets, so channels differ in how many records they hold.
            if ((c * 7 + j) % 3 == 0) continue;
            // One bit below 14: a correctable error.
            put_word(buf, range_start(c) + j, static_cast<std::uint16_t>(1u << (c % 14)));
        }
    }
    for (std::size_t c = 0; c < 96; ++c) {
        // Joining the per-channel scans of channels 0..95 gives the order the full scan must
        // reproduce.
        auto one = ecc_scan_channel(buf, c);
        EXPECT_TRUE(std::is_sorted(one.begin(), one.end(), [](const auto& a, const auto& b) {
            return a.offset_in_channel < b.offset_in_channel;
        }));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    ASSERT_FALSE(expected.empty());
    // Twenty runs, so any order that varies between runs shows up.
    for (int run = 0; run < 20; ++run) ASSERT_EQ(scan_ok(buf), expected) << "run " << run;
}

TEST(EccScan, ChannelOutsideBufferIsAFault) {
    const Bytes buf = blocks_buffer(1);
    // Channel 16 needs a second block, and channel 96 a seventh.
    EXPECT_THROW(ecc_scan_channel(buf, 16), std::out_of_range);
    EXPECT_THROW(ecc_scan_channel(blocks_buffer(6), 96), std::out_of_range);
}

TEST(EccScan, TwoThreadsScanAtOnce) {
    Bytes a = blocks_buffer(6), b = blocks_buffer(3);
    // One error per channel, at different offsets in each buffer, so the two record lists differ.
    for (std::size_t c = 0; c < 96; ++c) put_word(a, range_start(c) + 2 * c, 1);
    for (std::size_t c = 0; c < 48; ++c) put_word(b, range_start(c) + 8190, 3);
    const auto want_a = scan_ok(a), want_b = scan_ok(b);
    ASSERT_EQ(want_a.size(), 96u);
    ASSERT_EQ(want_b.size(), 48u);
    std::atomic<int> mismatches{0};
    // Each thread counts its own mismatches against the result found on the main thread.
    auto loop = [&](const Bytes& buf, const std::vector<EccRecord>& want) {
        for (int i = 0; i < 50; ++i)
            if (scan_ok(buf) != want) ++mismatches;
    };
    std::thread ta(loop, std::cref(a), std::cref(want_a));
    std::thread tb(loop, std::cref(b), std::cref(want_b));
    ta.join();
    tb.join();
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// The child's exit status, or nullopt when it was still running after two
// minutes and has been killed.
std::optional<int> wait_for(pid_t child) {
    int status = 0;
    // 12000 polls 10 ms apart make two minutes. A waitpid failure also returns nullopt.
    for (int i = 0; i < 12000; ++i) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done == -1) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    // Reaps the killed child so it does not remain as a zombie.
    waitpid(child, &status, 0);
    return std::nullopt;
}

// Set in the process that in_own_process starts.
constexpr const char* kOwnProcess = "VELKACQ_TEST_OWN_PROCESS";

// Runs the current test again in a new process of the test program, whose
// environment is this one's with the pool's settings replaced by `settings`
// ("NAME=value"), and there calls `body`: the process's pool is then made
// from those settings, and no thread of another test, nor any thread stack
// that the C library keeps for reuse, is there. GoogleTest's own settings
// stay behind: a shard of the run could leave the test out, and a report
// file is the parent's.
template <class Body>
void in_own_process(const std::vector<std::string>& settings, Body body) {
    // The marker is set only in the spawned copy, which runs the body instead of spawning again.
    if (std::getenv(kOwnProcess) != nullptr) {
        body();
        return;
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e(*entry);
        // Drops the three pool variables and every GTEST_ variable, then adds the marker and the
        // chosen settings.
        if (!e.starts_with("VELKACQ_NUM_THREADS=") && !e.starts_with("VELKACQ_MAX_THREADS=") &&
            !e.starts_with("VELKACQ_THREAD_STACK_SIZE=") && !e.starts_with("GTEST_"))
            env.emplace_back(e);
    }
    env.push_back(std::string(kOwnProcess) + "=1");
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    // Runs this same program again, with a filter that names only the current test.
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + std::string(test.test_suite_name()) + "." + test.name();
    char* argv[] = {program.data(), filter.data(), nullptr};
    // Flushes first, so output buffered in the parent appears before the child's.
    std::fflush(stdout);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const auto status = wait_for(child);
    ASSERT_TRUE(status.has_value()) << "the test's own process did not finish";
    // A signal-ended child fails here; a normal exit must then have status 0.
    ASSERT_TRUE(WIFEXITED(*status)) << "the test's own process ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "the test failed in its own process, as shown above";
}

// Holds each of size() + 1 tasks until as many threads hold one, so every
// worker and the caller run exactly one; returns the threads that did.
std::vector<std::thread::id> one_task_per_thread(WorkerPool& pool) {
    // The workers plus the calling thread.
    const std::size_t threads = pool.size() + 1;
    std::vector<std::thread::id> ids(threads);
    std::atomic<std::size_t> arrived{0};
    pool.run(threads, [&](std::size_t i) {
        ids[i] = std::this_thread::get_id();
        ++arrived;
        // Each task waits, up to about 10 s, until all have arrived. No thread can finish one task
        // and pick up another, unless that wait runs out.
        for (int t = 0; t < 10000 && arrived.load() < threads; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return ids;
}

}  // namespace

TEST(WorkerPool, EveryWorkerAndTheCallerTakeTasks) {
    in_own_process({"VELKACQ_NUM_THREADS=3"}, [] {
        WorkerPool& pool = WorkerPool::instance();
        ASSERT_EQ(pool.size(), 3u);
        // Right after the pool is made, and again once every idle worker has
        // gone to sleep: a new job wakes one, and each wakes the next.
        for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
            SCOPED_TRACE(pause.count());
            std::this_thread::sleep_for(pause);
            auto ids = one_task_per_thread(pool);
            // The caller must hold one task, and after sorting, unique finding no duplicate shows
            // every thread ran a different task.
            EXPECT_NE(std::find(ids.begin(), ids.end(), std::this_thread::get_id()), ids.end());
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
        }
    });
}

TEST(WorkerPool, EachCallerWaitsOnlyForItsOwnTasks) {
    in_own_process({"VELKACQ_NUM_THREADS=2"}, [] {
        WorkerPool& pool = WorkerPool::instance();
        ASSERT_EQ(pool.size(), 2u);
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        int blocked = 0;
        // Both workers and the first caller end up held in its tasks.
        auto slow = std::async(std::launch::async, [&] {
            pool.run(3, [&](std::size_t) {
                std::unique_lock lock(m);
                ++blocked;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            });
        });
        {
            std::unique_lock lock(m);
            // Waits until the slow job's three tasks hold both workers and the first caller, so no
            // worker is free.
            const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked == 3; });
            EXPECT_TRUE(all);
        }
        std::atomic<int> ran{0};
        // Every worker stays blocked, so the quick job can finish within 20 s only if its own
        // caller runs its tasks.
        auto quick = std::async(std::launch::async, [&] { pool.run(8, [&](std::size_t) { ++ran; }); });
        const bool finished = quick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        {
            std::lock_guard lock(m);
            // Set under the mutex, so a task waiting on the condition cannot miss the release.
            release = true;
        }
        cv.notify_all();
        slow.get();
        quick.get();
        EXPECT_TRUE(finished);
        EXPECT_EQ(ran.load(), 8);
    });
}

TEST(WorkerPool, FaultReachesTheCallerAfterAllTasks) {
    in_own_process({"VELKACQ_NUM_THREADS=3"}, [] {
        WorkerPool& pool = WorkerPool::instance();
        std::atomic<int> ran{0};
        // Tasks 5, 15, 25 and 35 throw. All 40 must still run, and one logic_error must reach
        // run's caller.
        EXPECT_THROW(pool.run(40,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i % 10 == 5) throw std::logic_error("task fault");
                              }),
                     std::logic_error);
        EXPECT_EQ(ran.load(), 40);
        // The pool still works afterwards.
        ran = 0;
        pool.run(5, [&](std::size_t) { ++ran; });
        EXPECT_EQ(ran.load(), 5);
    });
}

// No thread can have a stack that large: the pool has no workers, and the
// caller runs every task itself.
TEST(WorkerPool, StackTooLargeForAnyThreadLeavesTheCaller) {
    in_own_process({"VELKACQ_NUM_THREADS=4", "VELKACQ_THREAD_STACK_SIZE=1152921504606846976"}, [] {  // 2^60
        WorkerPool& pool = WorkerPool::instance();
        EXPECT_EQ(pool.size(), 0u);
        std::vector<std::thread::id> ids(16);
        pool.run(ids.size(), [&](std::size_t i) { ids[i] = std::this_thread::get_id(); });
        for (auto id : ids) EXPECT_EQ(id, std::this_thread::get_id());
    });
}

TEST(WorkerPool, WorkersGetTheStackSize) {
    // 3 MiB plus 4096 bytes.
    const std::size_t wanted = 3 * 1024 * 1024 + 4096;
    in_own_process({"VELKACQ_NUM_THREADS=2", "VELKACQ_THREAD_STACK_SIZE=" + std::to_string(wanted)}, [&] {
        WorkerPool& pool = WorkerPool::instance();
        ASSERT_EQ(pool.size(), 2u);
        std::vector<std::size_t> sizes(pool.size() + 1);
        std::atomic<std::size_t> arrived{0};
        const auto caller = std::this_thread::get_id();
        pool.run(sizes.size(), [&](std::size_t i) {
            ++arrived;
            // The same hold as one_task_per_thread, so each worker measures its own stack exactly
            // once.
            for (int t = 0; t < 10000 && arrived.load() < sizes.size(); ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The caller's slot stays 0, leaving only worker sizes non-zero.
            if (std::this_thread::get_id() == caller) return;
            pthread_attr_t attr;
            // pthread_getattr_np reads the calling thread's attributes. On failure the slot stays
            // 0, and the worker count below falls short.
            if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
            pthread_attr_getstacksize(&attr, &sizes[i]);
            pthread_attr_destroy(&attr);
        });
        std::size_t workers = 0;
        for (auto s : sizes) {
            if (s == 0) continue;
            ++workers;
            EXPECT_GE(s, wanted);
            // Allows the size to be rounded up, by less than 1 MiB.
            EXPECT_LT(s, wanted + 1024 * 1024);
        }
        EXPECT_EQ(workers, 2u);
    });
}

TEST(WorkerPool, ForkedChildMakesItsOwnPool) {
    Bytes buf = blocks_buffer(2);
    put_word(buf, range_start(20) + 6, 1);
    const auto want = scan_ok(buf);  // the parent's pool exists now
    ASSERT_EQ(want.size(), 1u);
    // Every worker has finished starting once it has run a task (the
    // sanitizers' allocator is not safe to fork while a thread starts).
    one_task_per_thread(WorkerPool::instance());
    // After fork only the calling thread exists in the child, yet its scan must match the parent's
    // result.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const auto r = ecc_scan(buf);
        // _exit skips exit handlers and GoogleTest teardown in the child.
        _exit(r && *r == want ? 0 : 1);
    }
    const auto status = wait_for(child);
    ASSERT_TRUE(status.has_value()) << "the child's scan did not finish";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(PoolSettings, FromTheEnvironmentTexts) {
    const std::size_t mib2 = default_stack_size;
    const auto min = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    struct Case {
        const char *num, *max, *stack;
        unsigned logical;
        PoolSettings want;
    };
    // Threads: a readable num of 0 means the logical count, without consulting max; any other
    // readable num wins. An unreadable num falls back to max, then to the logical count, at least
    // 1. Spaces, signs and suffixes make a text unreadable. Stack sizes below PTHREAD_STACK_MIN
    // are raised to it, and unreadable ones give default_stack_size.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 8, {8, mib2}}, {nullptr, nullptr, nullptr, 0, {1, mib2}},
        {"4", nullptr, nullptr, 8, {4, mib2}},     {"0", nullptr, nullptr, 8, {8, mib2}},
        {"0", nullptr, nullptr, 0, {1, mib2}},     {"0", "3", nullptr, 8, {8, mib2}},
        {"3", "5", nullptr, 8, {3, mib2}},         {"007", nullptr, nullptr, 8, {7, mib2}},
        {nullptr, "5", nullptr, 8, {5, mib2}},     {nullptr, "0", nullptr, 8, {8, mib2}},
        {"abc", "3", nullptr, 8, {3, mib2}},       {"-1", "3", nullptr, 8, {3, mib2}},
        {"", "3", nullptr, 8, {3, mib2}},          {" 4", nullptr, nullptr, 8, {8, mib2}},
        {"4 ", "x", nullptr, 8, {8, mib2}},        {"99999999999999999999", "2", nullptr, 8, {2, mib2}},
        {nullptr, "+2", nullptr, 8, {8, mib2}},    {nullptr, nullptr, "1048576", 8, {8, 1048576}},
        {nullptr, nullptr, "1", 8, {8, min}},      {nullptr, nullptr, "0", 8, {8, min}},
        {nullptr, nullptr, "1M", 8, {8, mib2}},    {nullptr, nullptr, "-4096", 8, {8, mib2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pool_settings(c.num, c.max, c.stack, c.logical), c.want)
            << (c.num ? c.num : "-") << " / " << (c.max ? c.max : "-") << " / " << (c.stack ? c.stack : "-")
            << " / " << c.logical;
    }
}

TEST(PoolSettings, ParseDecimal) {
    EXPECT_EQ(parse_decimal("0"), 0u);
    EXPECT_EQ(parse_decimal("18446744073709551615"), 18446744073709551615u);
    // Only plain digits up to 2^64 − 1 are read. One past that overflows, and signs, spaces,
    // exponents, hex and separators are all rejected.
    for (const char* bad : {"", "18446744073709551616", "+1", "-1", "1 ", "1e3", "0x10", "1_000"})
        EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
}
