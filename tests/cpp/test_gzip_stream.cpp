/*
 * Tests GzipMemberStream, which decodes the first gzip member of a byte span or an open file
 * descriptor and hands out its bytes through repeated read calls into a caller's buffer. A read
 * returns a count, returns 0 once the member has ended, or returns a GzipError, and the tests show
 * the same error on later reads. Bytes after the first member do not reach the output, whether
 * they are a second member, plain text or a damaged header. A file is read only a bounded distance
 * past the member's end. Each file test writes into a TempFolder, opens it through Descriptor, and
 * compares the result with the in-memory path case by case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "calibration/gzip_stream.hpp"
#include "pedestal_test_support.hpp"
#include "temp_folder.hpp"

using namespace velkacq;
using namespace velkacq::testing_support;
using namespace std::string_view_literals;

namespace {

// Everything the stream yields, pulled `block` bytes at a time.
std::expected<Bytes, GzipError> drain(GzipMemberStream& stream, std::size_t block) {
    // Only the first got bytes of the buffer are appended, since a read may fill it partly. An
    // error discards everything gathered so far.
    Bytes out;
    std::vector<std::uint8_t> buffer(block);
    for (;;) {
        auto got = stream.read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

std::expected<Bytes, GzipError> drain(std::span<const std::uint8_t> file, std::size_t block) {
    // A fresh stream over the whole span, so every call decodes from the first byte.
    GzipMemberStream stream(file);
    return drain(stream, block);
}

// Bytes that do not compress, so that their member spans many read blocks.
Bytes noise(std::size_t n) {
    Bytes out(n);
    // Shift-and-xor steps on a 64-bit state from a fixed nonzero seed yield the same bytes on each
    // call, and each byte takes bits 24 to 31. The file test relies on this when it compares
    // against noise(300000) a second time.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// An open descriptor, closed with the object.
class Descriptor {
public:
    explicit Descriptor(const std::filesystem::path& path, int flags = O_RDONLY)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
    }
    ~Descriptor() { ::close(fd_); }
    // Copying is deleted so that each descriptor is closed exactly once, by its one owner.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

Bytes sample_data() {
    Bytes data;
    // i * 7919 stays below 2^32 for i under 200000. After the shift, only the low byte is kept: i
    // = 1 gives 7919 >> 5 = 247, and i = 2 gives 494, cut to 238.
    for (std::uint32_t i = 0; i < 200000; ++i) data.push_back(static_cast<std::uint8_t>((i * 7919) >> 5));
    return data;
}

}  // namespace

TEST(GzipMemberStream, DecodesInAnyBlockSize) {
    const Bytes data = sample_data();
    const Bytes file = gzip(data);
    // Block sizes from 1 byte to 1 MiB end each read at different points, and the decoded bytes
    // must not depend on those points.
    for (std::size_t block : {1u, 7u, 4096u, 1u << 20}) {
        auto out = drain(file, block);
        ASSERT_TRUE(out.has_value()) << block;
        EXPECT_EQ(*out, data) << block;
    }
    // Empty input still compresses into a whole member, whose first read reports 0.
    auto empty = drain(gzip(std::string_view()), 16);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(GzipMemberStream, FirstMemberOnly) {
    const Bytes first = gzip("first member");
    struct Case {
        const char* name;
        Bytes file;
    };
    // The first member ends with its trailer, and the output is the same whether a valid member,
    // plain text or an incomplete header follows it.
    const Case cases[] = {
        {"second member", concat(first, gzip("second member"))},
        {"garbage", concat(first, bytes_of("not gzip at all"))},
        {"damaged second member", concat(first, Bytes{0x1f, 0x8b, 0x08, 0x00, 0xff})},
    };
    for (const auto& c : cases) {
        auto out = drain(c.file, 5);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(*out, bytes_of("first member")) << c.name;
    }
}

TEST(GzipMemberStream, Failures) {
    const Bytes good = gzip(sample_data());
    // Each case copies the good file and changes one thing, so a failure points to that change
    // alone.
    const auto changed = [&](std::function<void(Bytes&)> change) {
        Bytes file = good;
        change(file);
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        GzipError error;
    };
    // The trailer is the last 8 bytes, with the CRC-32 first and the length second, so size - 8
    // and size - 4 hit the first byte of each. Lost bytes give Truncated, and wrong values give
    // Corrupt.
    const Case cases[] = {
        {"empty input", {}, GzipError::Truncated},
        {"flipped CRC-32 bit", changed([](Bytes& f) { f[f.size() - 8] ^= 0x01; }), GzipError::Corrupt},
        {"wrong length", changed([](Bytes& f) { f[f.size() - 4] ^= 0x01; }), GzipError::Corrupt},
        {"bad magic", changed([](Bytes& f) { f[1] = 0x8c; }), GzipError::Corrupt},
        {"zlib wrapper instead of gzip", bytes_of("\x78\x9c\x03\x00\x00\x00\x00\x01"sv), GzipError::Corrupt},
        {"unknown method", changed([](Bytes& f) { f[2] = 0x07; }), GzipError::Corrupt},
        {"reserved flag", changed([](Bytes& f) { f[3] = 0x80; }), GzipError::Corrupt},
        // The first block header declares the reserved block type 3.
        {"damaged deflate data", changed([](Bytes& f) { f[10] |= 0x06; }), GzipError::Corrupt},
        {"trailer missing", changed([](Bytes& f) { f.resize(f.size() - 8); }), GzipError::Truncated},
        {"trailer cut short", changed([](Bytes& f) { f.resize(f.size() - 1); }), GzipError::Truncated},
    };
    for (const auto& c : cases) {
        GzipMemberStream stream(c.file);
        std::vector<std::uint8_t> buffer(4096);
        std::expected<std::size_t, GzipError> got;
        // Reads until an error or the end. A stream that reached 0 leaves a value in got and fails
        // the assert below.
        do got = stream.read(buffer);
        while (got && *got > 0);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        // The error sticks.
        auto again = stream.read(buffer);
        ASSERT_FALSE(again.has_value()) << c.name;
        EXPECT_EQ(again.error(), c.error) << c.name;
    }
}

TEST(GzipMemberStream, EveryTruncationFails) {
    const Bytes good = gzip("a short text that is compressed into one member");
    // Every prefix shorter than the file must end as Truncated, from the empty one to one missing
    // only its last trailer byte, and never as data or Corrupt.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        auto out = drain(std::span(good).first(cut), 3);
        ASSERT_FALSE(out.has_value()) << cut;
        EXPECT_EQ(out.error(), GzipError::Truncated) << cut;
    }
}

TEST(GzipMemberStream, HeaderFieldsAndHeaderCrc) {
    // FLG = FHCRC | FEXTRA | FNAME | FCOMMENT, then a deflate stream of "hi".
    Bytes header = {0x1f, 0x8b, 0x08, 0x1e, 0, 0, 0, 0, 0x00, 0xff, 2, 0, 'x', 'y'};
    for (char c : std::string_view("name\0comment\0", 13)) header.push_back(static_cast<std::uint8_t>(c));
    // The header CRC is the low 16 bits of the CRC-32 over all header bytes before it, written low
    // byte first.
    const std::uint32_t hcrc =
        static_cast<std::uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size())));
    const Bytes plain = gzip("hi");
    Bytes body(plain.begin() + 10, plain.end());  // zlib writes a bare 10-byte header
    Bytes file = header;
    file.push_back(static_cast<std::uint8_t>(hcrc));
    file.push_back(static_cast<std::uint8_t>(hcrc >> 8));
    file = concat(file, body);
    auto out = drain(file, 1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, bytes_of("hi"));

    // header.size() indexes the first byte of that CRC. Inverting it makes the header check
    // disagree, and the file must be refused as Corrupt.
    file[header.size()] ^= 0xFF;
    auto bad = drain(file, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), GzipError::Corrupt);
}

// Read from a file, the stream gives what it gives from the same bytes in
// memory: the same bytes and the same error, however the member ends.
TEST(GzipMemberStream, FromAFileAsFromMemory) {
    const velkacq::testing_support::TempFolder folder("gzip");
    const Bytes big = gzip(noise(300000));
    // The noise does not compress, so the member stays above 256 KiB.
    ASSERT_GT(big.size(), std::size_t{256} << 10);
    const Bytes small = gzip("first member");
    Bytes flipped_crc = big;
    flipped_crc[flipped_crc.size() - 8] ^= 0x01;
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"one member", big},
        {"empty file", {}},
        {"second member", concat(small, gzip("second member"))},
        {"garbage after the member", concat(big, bytes_of("not gzip at all"))},
        {"flipped CRC-32 bit", flipped_crc},
        {"trailer missing", Bytes(big.begin(), big.end() - 8)},
        {"not gzip", bytes_of("plain text")},
    };
    // Each prefix of the small file is added, the empty one included, so the file path must end
    // every cut the way memory does.
    for (std::size_t cut = 0; cut < small.size(); ++cut)
        cases.emplace_back("cut at " + std::to_string(cut), Bytes(small.begin(), small.begin() + cut));
    for (const auto& [name, bytes] : cases) {
        // Each case rewrites the same file name and opens a new descriptor, which is closed at the
        // end of the iteration.
        const Descriptor file(folder.write("member.gz", bytes));
        GzipMemberStream stream(GzipMemberStream::File{file.fd()});
        const auto from_file = drain(stream, 4096);
        const auto from_memory = drain(bytes, 4096);
        // The two results must agree on success, and then on the bytes or on the error kind.
        ASSERT_EQ(from_file.has_value(), from_memory.has_value()) << name;
        if (from_file)
            EXPECT_EQ(*from_file, *from_memory) << name;
        else
            EXPECT_EQ(from_file.error(), from_memory.error()) << name;
    }
}

namespace {

// The bytes that this thread's read calls have returned so far, or nullopt
// where the kernel does not tell.
std::optional<std::uint64_t> thread_bytes_read() {
    // Each entry is a name token followed by a number, so pairs are read until rchar: appears. A
    // missing file or a missing entry ends the loop with nullopt.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

}  // namespace

// Once the member has ended the file is not read on: what follows it costs
// at most the rest of the block that held the member's end.
TEST(GzipMemberStream, AFileIsReadNoFurtherThanItsMember) {
    const velkacq::testing_support::TempFolder folder("gzip");
    const Bytes member = gzip(noise(300000));
    // 4 MiB of filler follows the member, so reading it all would push the count far past the
    // bound below.
    const auto path = folder.write("member.gz", concat(member, Bytes(std::size_t{4} << 20, 0xAB)));
    const Descriptor file(path);
    GzipMemberStream stream(GzipMemberStream::File{file.fd()});
    // The first look comes after the stream is built, so only the draining reads and the /proc
    // reads fall between the two looks.
    const auto before = thread_bytes_read();
    if (!before) GTEST_SKIP() << "no /proc/thread-self/io";
    const auto out = drain(stream, 1 << 16);
    const auto after = thread_bytes_read();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, noise(300000));
    ASSERT_TRUE(after.has_value());
    // The second look also counts what the first one read of /proc, a few hundred bytes.
    EXPECT_GE(*after - *before, member.size());
    // Allows up to 64 KiB read past the member's end, plus 4096 bytes of slack for the /proc
    // reads.
    EXPECT_LT(*after - *before, member.size() + (std::size_t{64} << 10) + 4096);
}

TEST(GzipMemberStream, AFileThatCannotBeReadFails) {
    const velkacq::testing_support::TempFolder folder("gzip");
    const Descriptor not_a_file(folder.path(), O_RDONLY | O_DIRECTORY);  // read gives EISDIR
    GzipMemberStream stream(GzipMemberStream::File{not_a_file.fd()});
    std::vector<std::uint8_t> buffer(16);
    const auto got = stream.read(buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), GzipError::ReadFailed);
    // The failure is kept, so a later read returns the same ReadFailed.
    const auto again = stream.read(buffer);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), GzipError::ReadFailed);
}
