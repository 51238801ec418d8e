// UTF-8 validation, whole or piece by piece.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkacq {

// Whether the three-byte forms of U+D800..U+DFFF count as valid. Python's
// "surrogatepass" (what pickled str uses) takes them; strict UTF-8 does not.
enum class Surrogates : std::uint8_t { Reject, Allow };

// Checks UTF-8 as it arrives, piece by piece; a sequence may be split between
// pieces. No overlong forms, nothing above U+10FFFF.
class Utf8Scanner {
public:
    explicit Utf8Scanner(Surrogates surrogates = Surrogates::Reject) : surrogates_(surrogates) {}

    void add(std::string_view piece);

    // Whether everything added so far is valid and ends on a whole sequence.
    bool valid() const { return !bad_ && need_ == 0; }
    bool ascii() const { return ascii_; }
    bool latin1() const { return latin1_; }  // of a valid text: no code point above U+00FF
    std::uint64_t code_points() const { return code_points_; }

private:
    void expect(unsigned need, unsigned char lo, unsigned char hi) {
        need_ = need;
        lo_ = lo;
        hi_ = hi;
    }

    Surrogates surrogates_;
    unsigned need_ = 0;        // continuation bytes still due
    unsigned char lo_ = 0x80;  // range of the next continuation byte
    unsigned char hi_ = 0xBF;
    bool bad_ = false;
    bool ascii_ = true;
    bool latin1_ = true;
    std::uint64_t code_points_ = 0;
};

bool is_valid_utf8(std::string_view bytes, Surrogates surrogates = Surrogates::Reject);

}  // namespace velkacq
