#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calibration/gzip_stream.hpp"
#include "pedestal_test_support.hpp"

using namespace velkacq;
using namespace velkacq::testing_support;
using namespace std::string_view_literals;

namespace {

// Everything the stream yields, pulled `block` bytes at a time.
std::expected<Bytes, GzipError> drain(std::span<const std::uint8_t> file, std::size_t block) {
    GzipMemberStream stream(file);
    Bytes out;
    std::vector<std::uint8_t> buffer(block);
    for (;;) {
        auto got = stream.read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

Bytes sample_data() {
    Bytes data;
    for (std::uint32_t i = 0; i < 200000; ++i) data.push_back(static_cast<std::uint8_t>((i * 7919) >> 5));
    return data;
}

}  // namespace

TEST(GzipMemberStream, DecodesInAnyBlockSize) {
    const Bytes data = sample_data();
    const Bytes file = gzip(data);
    for (std::size_t block : {1u, 7u, 4096u, 1u << 20}) {
        auto out = drain(file, block);
        ASSERT_TRUE(out.has_value()) << block;
        EXPECT_EQ(*out, data) << block;
    }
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

    file[header.size()] ^= 0xFF;
    auto bad = drain(file, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), GzipError::Corrupt);
}
