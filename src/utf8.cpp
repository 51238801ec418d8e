/*
 * Validates UTF-8 as it arrives: need_, lo_ and hi_ carry an unfinished sequence from one piece to
 * the next, so a split sequence resumes where it stopped. After the first bad byte, bad_ stays set
 * and further input is ignored. Code points are counted at lead bytes, and the ascii_ and latin1_
 * flags are cleared as wider characters appear.
 */
#include "utf8.hpp"

#include <cstring>

namespace velkacq {

void Utf8Scanner::add(std::string_view piece) {
    if (bad_) return;
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if (need_ == 0) {
            // Eight ASCII bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, p, 8);
                // The mask is the top bit of each of the eight bytes; any byte at 0x80 or above
                // ends the fast path, and the byte loop below takes it.
                if (word & 0x8080808080808080u) break;
                p += 8;
                code_points_ += 8;
            }
            if (p == end) break;
            const auto c = static_cast<unsigned char>(*p++);
            // Counted at the lead byte only, so a sequence's continuation bytes add nothing.
            ++code_points_;
            if (c < 0x80) continue;
            ascii_ = false;
            // Only 0xC2 and 0xC3 lead U+0080..U+00FF; for example, é is C3 A9.
            if (c != 0xC2 && c != 0xC3) latin1_ = false;
            if (c >= 0xC2 && c <= 0xDF) {
                expect(1, 0x80, 0xBF);
            } else if (c == 0xE0) {
                // A second byte of at least 0xA0 after 0xE0 rules out overlong three-byte forms.
                // In the same way, 0xF0 needs 0x90 or more, and 0xF4 stops at 0x8F, which keeps
                // code points at or below U+10FFFF.
                expect(2, 0xA0, 0xBF);
            } else if (c == 0xED && surrogates_ == Surrogates::Reject) {
                // Capping at 0x9F leaves out ED A0 80 through ED BF BF, the forms of
                // U+D800..U+DFFF.
                expect(2, 0x80, 0x9F);
            } else if (c >= 0xE1 && c <= 0xEF) {
                expect(2, 0x80, 0xBF);
            } else if (c >= 0xF0 && c <= 0xF4) {
                expect(3, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF);
            } else {
                // 0x80..0xC1 and 0xF5..0xFF never start a sequence; 0xC0 and 0xC1 could only start
                // overlong forms.
                bad_ = true;
                return;
            }
        } else {
            const auto c = static_cast<unsigned char>(*p++);
            if (c < lo_ || c > hi_) {
                bad_ = true;
                return;
            }
            // Only the first continuation byte has a narrowed range; the rest take the full
            // 0x80..0xBF.
            expect(need_ - 1, 0x80, 0xBF);
        }
    }
}

bool is_valid_utf8(std::string_view bytes, Surrogates surrogates) {
    Utf8Scanner scanner(surrogates);
    scanner.add(bytes);
    return scanner.valid();
}

}  // namespace velkacq
