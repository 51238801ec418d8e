#include "calibration/gzip_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <vector>

#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

namespace velkacq {

namespace {
constexpr std::size_t kMaxZlibChunk = std::numeric_limits<uInt>::max();
// 16 + window bits asks zlib for a gzip wrapper (and only that), so it checks
// the header, the CRC-32 and the length itself.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
// Read from a file this much at a time.
constexpr std::size_t kFileBlock = 64 * 1024;
}  // namespace

struct GzipMemberStream::State {
    z_stream z{};
    bool initialised = false;
    std::span<const std::uint8_t> pending;  // input not yet handed to zlib
    int fd = -1;                            // when >= 0, the input is this file
    std::vector<std::uint8_t> block;        // the file's bytes last read
    std::uint64_t taken = 0;                // input handed to zlib so far: the file's next offset
    bool input_ended = false;
    bool ended = false;
    bool failed = false;
    GzipError error = GzipError::Internal;

    std::unexpected<GzipError> fail(GzipError e) {
        failed = true;
        error = e;
        return std::unexpected(e);
    }

    void init() {
        if (inflateInit2(&z, kGzipWindowBits) == Z_OK)
            initialised = true;
        else
            fail(GzipError::Internal);
    }

    // Hands zlib the next piece of input, or notes that there is none; false
    // when the file could not be read.
    bool refill() {
        std::size_t n = 0;
        if (fd < 0) {
            n = std::min(pending.size(), kMaxZlibChunk);
            // zlib never writes through next_in; its type just lacks the const.
            z.next_in = const_cast<Bytef*>(pending.data());
            pending = pending.subspan(n);
        } else {
            if (block.empty()) block.resize(kFileBlock);
            ssize_t got = 0;
            do got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(taken));
            while (got < 0 && errno == EINTR);
            if (got < 0) return false;
            n = static_cast<std::size_t>(got);
            z.next_in = block.data();
        }
        z.avail_in = static_cast<uInt>(n);
        taken += n;
        if (n == 0) input_ended = true;
        return true;
    }
};

GzipMemberStream::GzipMemberStream(std::span<const std::uint8_t> compressed)
    : state_(std::make_unique<State>()) {
    state_->pending = compressed;
    state_->init();
}

GzipMemberStream::GzipMemberStream(File file) : state_(std::make_unique<State>()) {
    state_->fd = file.fd;
    state_->init();
}

GzipMemberStream::~GzipMemberStream() {
    if (state_->initialised) inflateEnd(&state_->z);
}

std::expected<std::size_t, GzipError> GzipMemberStream::read(std::span<std::uint8_t> out) {
    State& s = *state_;
    if (out.empty()) throw std::logic_error("GzipMemberStream::read needs room for output");
    if (s.failed) return std::unexpected(s.error);
    if (s.ended) return 0;

    const std::size_t room = std::min(out.size(), kMaxZlibChunk);
    s.z.next_out = out.data();
    s.z.avail_out = static_cast<uInt>(room);
    for (;;) {
        if (s.z.avail_in == 0 && !s.input_ended && !s.refill()) return s.fail(GzipError::ReadFailed);
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        const std::size_t produced = room - s.z.avail_out;
        switch (rc) {
            case Z_STREAM_END: s.ended = true; return produced;
            case Z_OK:
                if (produced > 0) return produced;
                break;
            case Z_BUF_ERROR:
                // No progress possible: with room for output, only the input can be missing.
                if (s.z.avail_in == 0 && s.input_ended) return s.fail(GzipError::Truncated);
                return s.fail(GzipError::Internal);
            case Z_DATA_ERROR:
            case Z_NEED_DICT: return s.fail(GzipError::Corrupt);
            default: return s.fail(GzipError::Internal);
        }
    }
}

}  // namespace velkacq
