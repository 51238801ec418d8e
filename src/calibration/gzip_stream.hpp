// Pull-style decompression of the first member of a gzip stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace velkacq {

enum class GzipError : std::uint8_t {
    Truncated,   // the input ends before the member's trailer
    Corrupt,     // bad header, damaged deflate data, or a trailer that does not match
    Internal,    // zlib could not be set up or ran out of memory
    ReadFailed,  // the file could not be read
};

// Decodes the first gzip member of its input block by block; whatever
// follows that member is never looked at.
class GzipMemberStream {
public:
    // The input is `compressed`, which must outlive the stream.
    explicit GzipMemberStream(std::span<const std::uint8_t> compressed);

    // The input is the open file `fd`, from its first byte, read a block at a
    // time as decoding needs it: once the member has ended the file is not
    // read again, so its length does not matter. `fd` must outlive the stream.
    struct File {
        int fd;
    };
    explicit GzipMemberStream(File file);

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
