// Pull-style decompression of the first member of a gzip stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace velkacq {

enum class GzipError : std::uint8_t {
    Truncated,  // the input ends before the member's trailer
    Corrupt,    // bad header, damaged deflate data, or a trailer that does not match
    Internal,   // zlib could not be set up or ran out of memory
};

// Decodes the first gzip member of `compressed` block by block; whatever
// follows that member is never looked at. The input must outlive the stream.
class GzipMemberStream {
public:
    explicit GzipMemberStream(std::span<const std::uint8_t> compressed);
    ~GzipMemberStream();
    GzipMemberStream(const GzipMemberStream&) = delete;
    GzipMemberStream& operator=(const GzipMemberStream&) = delete;

    // Writes decompressed bytes to the front of `out` (which must not be
    // empty) and returns their count. 0 means the member has ended and its
    // CRC-32 and length matched. An error repeats on every later call.
    std::expected<std::size_t, GzipError> read(std::span<std::uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velkacq
