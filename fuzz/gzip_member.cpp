// The gzip member stream on fuzzed bytes. The first byte sets the size of
// the output pieces asked for; the same input read in large pieces, or read
// from a file in blocks, must give the same outcome and the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "calibration/gzip_stream.hpp"
#include "fuzz_input.hpp"
#include "source_chunks.hpp"

namespace {

// Output of one decode, beyond which a member is not compared: a member may
// inflate a thousandfold, and reading it in 1-byte pieces costs one call a
// byte, some 130 ns each under the sanitizers. 512 KiB keeps the slowest
// input near 0.1 s and still holds whole every stored member of an input
// of run.sh's max_len (256 KiB); large members are measured by
// bench/bench_pedestals_memory.py.
constexpr std::size_t kMaxOutput = std::size_t{512} << 10;

struct Decoded {
    std::vector<std::uint8_t> bytes;
    std::optional<velkacq::GzipError> error;
    bool capped = false;
};

Decoded decode(velkacq::GzipMemberStream& stream, std::size_t piece) {
    Decoded out;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        const auto got = stream.read(buffer);
        if (!got) {
            out.error = got.error();
            // An error repeats on every later call.
            const auto again = stream.read(buffer);
            velkacq::fuzz::require(!again && again.error() == got.error(), "a gzip error repeats");
            return out;
        }
        if (*got == 0) {
            const auto again = stream.read(buffer);
            velkacq::fuzz::require(again && *again == 0, "an ended member stays ended");
            return out;
        }
        velkacq::fuzz::require(*got <= buffer.size(), "no more bytes than room");
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
        if (out.bytes.size() >= kMaxOutput) {
            out.capped = true;
            return out;
        }
    }
}

Decoded decode(std::span<const std::uint8_t> compressed, std::size_t piece) {
    velkacq::GzipMemberStream stream(compressed);
    return decode(stream, piece);
}

// The same bytes as a file in memory; nullopt where none can be made.
std::optional<Decoded> decode_file(std::span<const std::uint8_t> compressed, std::size_t piece) {
    const int fd = ::memfd_create("gzip_member", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t written = 0;
    while (written < compressed.size()) {
        const ssize_t n = ::write(fd, compressed.data() + written, compressed.size() - written);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        written += static_cast<std::size_t>(n);
    }
    velkacq::GzipMemberStream stream(velkacq::GzipMemberStream::File{fd});
    Decoded out = decode(stream, piece);
    ::close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkacq::fuzz::Input in(data, size);
    const std::size_t limit = velkacq::fuzz::piece_limit(in.byte());
    const auto compressed = in.rest();
    const Decoded small = decode(compressed, limit == 0 ? 7 : limit);
    const Decoded large = decode(compressed, std::size_t{1} << 16);
    if (small.capped || large.capped) return 0;
    velkacq::fuzz::require(small.error == large.error, "the outcome does not depend on the piece size");
    // Before an error each read gives some prefix of the same bytes.
    const auto& shorter = small.bytes.size() <= large.bytes.size() ? small.bytes : large.bytes;
    const auto& longer = small.bytes.size() <= large.bytes.size() ? large.bytes : small.bytes;
    velkacq::fuzz::require(std::equal(shorter.begin(), shorter.end(), longer.begin()),
                           "the bytes do not depend on the piece size");
    if (!small.error)
        velkacq::fuzz::require(small.bytes == large.bytes, "a whole member gives the same bytes in any pieces");
    if (const auto from_file = decode_file(compressed, std::size_t{1} << 16); from_file && !from_file->capped) {
        velkacq::fuzz::require(from_file->error == large.error, "a file gives the outcome of its bytes");
        if (!large.error)
            velkacq::fuzz::require(from_file->bytes == large.bytes, "a file gives the bytes of its bytes");
    }
    return 0;
}
