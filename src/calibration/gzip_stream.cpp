#include "calibration/gzip_stream.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace velkacq {

namespace {
constexpr std::size_t kMaxZlibChunk = std::numeric_limits<uInt>::max();
// 16 + window bits asks zlib for a gzip wrapper (and only that), so it checks
// the header, the CRC-32 and the length itself.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
}  // namespace

struct GzipMemberStream::State {
    z_stream z{};
    bool initialised = false;
    std::span<const std::uint8_t> pending;  // input not yet handed to zlib
    bool ended = false;
    bool failed = false;
    GzipError error = GzipError::Internal;

    std::unexpected<GzipError> fail(GzipError e) {
        failed = true;
        error = e;
        return std::unexpected(e);
    }
};

GzipMemberStream::GzipMemberStream(std::span<const std::uint8_t> compressed)
    : state_(std::make_unique<State>()) {
    state_->pending = compressed;
    if (inflateInit2(&state_->z, kGzipWindowBits) == Z_OK)
        state_->initialised = true;
    else
        state_->fail(GzipError::Internal);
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
        if (s.z.avail_in == 0 && !s.pending.empty()) {
            const std::size_t n = std::min(s.pending.size(), kMaxZlibChunk);
            // zlib never writes through next_in; its type just lacks the const.
            s.z.next_in = const_cast<Bytef*>(s.pending.data());
            s.z.avail_in = static_cast<uInt>(n);
            s.pending = s.pending.subspan(n);
        }
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        const std::size_t produced = room - s.z.avail_out;
        switch (rc) {
            case Z_STREAM_END: s.ended = true; return produced;
            case Z_OK:
                if (produced > 0) return produced;
                break;
            case Z_BUF_ERROR:
                // No progress possible: with room for output, only the input can be missing.
                if (s.z.avail_in == 0 && s.pending.empty()) return s.fail(GzipError::Truncated);
                return s.fail(GzipError::Internal);
            case Z_DATA_ERROR:
            case Z_NEED_DICT: return s.fail(GzipError::Corrupt);
            default: return s.fail(GzipError::Internal);
        }
    }
}

}  // namespace velkacq
