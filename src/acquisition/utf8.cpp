/*
 * Checks that a byte string is well-formed UTF-8, one encoded character at a time, refusing stray
 * continuation bytes, cut-off sequences, overlong forms, surrogates and values above U+10FFFF.
 */
#include "acquisition/utf8.hpp"

#include <cstdint>

namespace velkacq {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        // Starting at 0xC2 refuses overlong two-byte leads: C0 and C1 could only encode values
        // below 0x80.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // end - p counts the lead byte too, so two bytes left fail a three-byte lead here.
        if (end - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = p[k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // For example, E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace velkacq
