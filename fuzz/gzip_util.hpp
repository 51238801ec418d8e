// gzip compression for the targets that fuzz what lies inside a gzip member.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace velkacq::fuzz {

// One gzip member holding `bytes`; level 0 to 9.
inline std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> bytes, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::vector<std::uint8_t> out(deflateBound(&z, bytes.size()) + 32);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

}  // namespace velkacq::fuzz
