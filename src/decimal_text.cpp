/*
 * Turns decimal text that may arrive in several pieces into a double without building the whole
 * string. DecimalText reads an optional sign, then either hands the digits to a DecimalAccumulator
 * or matches the words inf, infinity and nan (with a payload where the syntax allows it), and it
 * stops at the first character that cannot continue. The accumulator keeps at most kKeptDigits
 * significant digits and a decimal scale, so that the number is those digits times ten to the
 * scale. Only to_double passes text to strtod. Pieces may split the text anywhere, because each
 * part's state carries over between calls; length and to_double are read after the last piece.
 */
#include "decimal_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace velkacq {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Beyond this decimal exponent every kept mantissa overflows or underflows.
constexpr std::int64_t kExponentClamp = 100000;

// Exponent digits stop adding up here, far above any input's length.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

}  // namespace

// The value is digits_ times ten to scale_. A kept fraction digit lowers the scale by one, and a
// dropped integer digit raises it. A dropped fraction digit leaves the scale alone. For "0.05",
// the leading fraction zero and the kept 5 each lower the scale, which gives digits 5 and scale
// -2.
void DecimalAccumulator::mantissa_digit(char c, bool fraction) noexcept {
    any_digit_ = true;
    // significant_ counts from the first non-zero digit on, so leading zeros are never counted.
    if (significant_ > 0 || c != '0') ++significant_;
    if (fraction) {
        ++fraction_;
        if (kept_ == 0 && c == '0') {
            --scale_;
        } else if (kept_ < kKeptDigits) {
            digits_[kept_++] = c;
            --scale_;
        } else {
            dropped_nonzero_ |= c != '0';
        }
        return;
    }
    // Leading integer zeros carry neither value nor scale, so the first kept digit is always
    // non-zero.
    if (kept_ == 0 && c == '0') return;
    if (kept_ < kKeptDigits) {
        digits_[kept_++] = c;
    } else {
        dropped_nonzero_ |= c != '0';
        ++scale_;
    }
}

// Does for n zeros at once what n calls of mantissa_digit would do, so a long run costs one step.
// It is used only while no digit is kept or all kKeptDigits are.
void DecimalAccumulator::zero_run(std::uint64_t n) noexcept {
    any_digit_ = true;
    length_ += n;
    const bool past_kept = kept_ > 0;  // else leading zeros
    if (past_kept) significant_ += n;
    if (state_ == State::Fraction) {
        fraction_ += n;
        if (!past_kept) scale_ -= static_cast<std::int64_t>(n);
    } else if (past_kept) {
        scale_ += static_cast<std::int64_t>(n);
    }
}

// Takes characters while they still extend the number and returns how many it took. Once a
// character does not fit, the state becomes Ended and later calls take nothing.
std::size_t DecimalAccumulator::add(std::string_view piece) noexcept {
    std::size_t i = 0;
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        switch (state_) {
            case State::Integer:
            case State::Fraction:
                if (c == '0' && (kept_ == 0 || kept_ == kKeptDigits)) {
                    // A run of zeros that keeps no digit only moves counts.
                    const std::size_t end = std::min(piece.find_first_not_of('0', i), piece.size());
                    zero_run(end - i);
                    // find_first_not_of gives npos when the piece ends in zeros, and the min turns
                    // that into the piece's size. The loop's ++i then steps past the run.
                    i = end - 1;
                    continue;
                }
                if (is_digit(c)) {
                    mantissa_digit(c, state_ == State::Fraction);
                    ++length_;
                    continue;
                }
                if (c == '.' && state_ == State::Integer) {
                    state_ = State::Fraction;
                    ++length_;
                    continue;
                }
                // An exponent counts only after a digit, and only with one of its own.
                if ((c == 'e' || c == 'E') && any_digit_) {
                    state_ = State::ExponentMark;
                    // pending_ holds the 'e' and any sign until a digit follows. So "1e+" reports
                    // length 1, and a later piece can still complete the exponent.
                    pending_ = 1;
                    continue;
                }
                break;
            case State::ExponentMark:
                if (c == '+' || c == '-') {
                    exp_negative_ = c == '-';
                    state_ = State::ExponentSign;
                    ++pending_;
                    continue;
                }
                [[fallthrough]];
            case State::ExponentSign:
            case State::Exponent:
                if (is_digit(c)) {
                    if (state_ != State::Exponent) {
                        state_ = State::Exponent;
                        has_exponent_ = true;
                        length_ += pending_;
                        pending_ = 0;
                    }
                    // Past the cap the exponent stops growing; to_double clamps such a scale
                    // anyway.
                    if (exponent_ < kExponentCap) exponent_ = exponent_ * 10 + (c - '0');
                    ++length_;
                    continue;
                }
                break;
            case State::Ended: break;
        }
        state_ = State::Ended;
        break;
    }
    return i;
}

// Writes the kept digits and the final exponent as text for strtod. It reports whether the result
// was finite and non-zero, and sets value only when it was.
DecimalAccumulator::Range DecimalAccumulator::to_double(bool negative, double& value) const noexcept {
    if (kept_ == 0) {
        // No kept digit means every digit was zero, so the result is a signed zero that can
        // neither overflow nor underflow.
        value = negative ? -0.0 : 0.0;
        return Range::InRange;
    }
    // The number goes to strtod as "[-]digits e exponent": short, and without
    // a decimal point, so the locale has no say in it.
    char text[1 + kKeptDigits + 1 + 1 + 24];
    text[0] = '-';
    char* const digits = text + 1;
    std::copy_n(digits_, kept_, digits);
    std::size_t kept = kept_;
    std::int64_t scale = scale_;
    if (has_exponent_) scale += exp_negative_ ? -exponent_ : exponent_;
    // One non-zero digit past the kept ones stands for all the dropped ones.
    if (dropped_nonzero_) {
        // A trailing 1 puts the text strictly between the truncated digits and the next value at
        // that length, as the true value is. This makes strtod round halfway cases the way the
        // full digits would.
        digits[kept++] = '1';
        --scale;
    }
    // Any clamped scale still overflows or underflows the kept digits, just as the unclamped one
    // would.
    if (scale > kExponentClamp) scale = kExponentClamp;
    if (scale < -kExponentClamp) scale = -kExponentClamp;
    char* end = digits + kept;
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text - 1, scale).ptr;
    *end = '\0';

    // strtod sets errno to ERANGE on overflow and underflow. The range is reported through the
    // return value instead, so the caller's errno is restored.
    const int saved_errno = errno;
    const double result = std::strtod(negative ? text : digits, nullptr);
    errno = saved_errno;
    if (std::isinf(result)) return Range::Overflow;
    // The first kept digit is non-zero, so a zero result can only come from underflow.
    if (result == 0) return Range::Underflow;
    value = result;
    return Range::InRange;
}

// given_ counts every byte offered, including any that arrive after the text has ended.
void DecimalText::add(std::string_view piece) noexcept {
    given_ += piece.size();
    for (std::size_t i = 0; i < piece.size() && !ended_;) {
        const char c = piece[i];
        switch (part_) {
            case Part::Sign:
                part_ = Part::Lead;
                // Sign consumes at most the sign. Lead only picks a branch and leaves the same
                // character to be read there.
                if (c == '-' || (c == '+' && syntax_.plus_sign)) {
                    negative_ = c == '-';
                    sign_length_ = 1;
                    ++i;
                }
                break;
            case Part::Lead:
                // A lone "." enters Number but holds no digits, so length stays 0.
                if (is_digit(c) || c == '.') {
                    part_ = Part::Number;
                } else if (syntax_.words != DecimalSyntax::Words::None &&
                           (to_lower(c) == 'i' || to_lower(c) == 'n')) {
                    part_ = Part::Word;
                    word_ = to_lower(c) == 'i' ? "infinity" : "nan";
                } else {
                    ended_ = true;
                }
                break;
            case Part::Number: {
                // The rest of the piece in one go: this is where long texts go.
                const std::string_view rest = piece.substr(i);
                if (number_.add(rest) < rest.size()) ended_ = true;
                i = piece.size();
                break;
            }
            case Part::Word:
                if (matched_ < word_.size() && to_lower(c) == word_[matched_]) {
                    ++matched_;
                    ++i;
                    // inf is complete at three letters and infinity at eight. So "infin" keeps
                    // length 3 while matching goes on.
                    if (matched_ == 3 || matched_ == word_.size())
                        word_length_ = matched_;  // inf, infinity, nan
                } else if (c == '(' && matched_ == 3 && word_ == "nan" &&
                           syntax_.words == DecimalSyntax::Words::InfNanPayload) {
                    part_ = Part::Payload;
                    ++matched_;
                    ++i;
                } else {
                    ended_ = true;
                }
                break;
            case Part::Payload:
                // The payload is read over but not kept.
                if (c == ')') {
                    // matched_ already counts "nan(" and the payload characters, so "nan(1)" has
                    // length 6. Without a ')', the length stays that of "nan".
                    word_length_ = ++matched_;
                    ++i;
                    ended_ = true;
                } else if (is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'z') || c == '_') {
                    ++matched_;
                    ++i;
                } else {
                    ended_ = true;
                }
                break;
        }
    }
}

// The length of the accepted prefix, sign included, or 0 when no digit or word was recognised.
std::uint64_t DecimalText::length() const noexcept {
    switch (part_) {
        case Part::Sign:
        case Part::Lead: return 0;
        case Part::Number: return number_.has_digits() ? sign_length_ + number_.length() : 0;
        case Part::Word:
        case Part::Payload: return word_length_ > 0 ? sign_length_ + word_length_ : 0;
    }
    return 0;
}

DecimalAccumulator::Range DecimalText::to_double(double& value) const noexcept {
    if (part_ == Part::Number) return number_.to_double(negative_, value);
    // The payload is read over but does not reach the NaN.
    const double magnitude = word_ == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                            : std::numeric_limits<double>::infinity();
    value = negative_ ? -magnitude : magnitude;
    return DecimalAccumulator::Range::InRange;
}

}  // namespace velkacq
