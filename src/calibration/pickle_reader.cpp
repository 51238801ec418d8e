/*
 * Decodes a pickle into a Document under a fixed set of opcodes, names and calls, reading from a
 * ByteSource through Input, which pulls 64 KiB blocks and hands declared lengths over piece by
 * piece. Reader::read runs a Machine that dispatches one opcode per step over a value stack, a
 * stack of mark positions and a memo map. Scalars live inside a Value's bits, while strings, bytes
 * and containers are Objects in the document's vector, indexed by Value.bits and shared by every
 * Value that names them. Each block that would grow a stack, object list, item list, kept text or
 * memo is first taken from the MemoryAllowance, and a refused take fails the load with TooLarge.
 * After read, at_end tells whether bytes follow the STOP.
 */
#include "calibration/pickle_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "checked_u64.hpp"
#include "decimal_text.hpp"
#include "utf8.hpp"

namespace velkacq::pickle {

// ---- Document -------------------------------------------------------------

namespace {
// Str and Bytes are the only kinds whose Objects carry text; text_equals refuses the rest.
bool has_text(Kind kind) { return kind == Kind::Str || kind == Kind::Bytes; }
}  // namespace

// A text that is not kept never matches. Capping s at kKeptText keeps that from giving a wrong
// false: Str keeps up to 2 * kKeptText bytes and Bytes up to kKeptText, so a value dropped for
// length is longer than any s asked about. The at() call throws on an index outside the document.
bool Document::text_equals(Value v, std::string_view s) const {
    if (!has_text(v.kind)) throw std::logic_error("pickle::Document::text_equals of a value without text");
    if (s.size() > kKeptText) throw std::logic_error("pickle::Document::text_equals of a long text");
    const Object& o = objects_.at(v.bits);
    return o.text_kept && o.text == s;
}

// A dict's items are flat, as key, value, key, value, in the order the pickle added them.
std::span<const Value> Document::items(Value v) const {
    if (!is_sequence(v.kind) && v.kind != Kind::Dict)
        throw std::logic_error("pickle::Document::items of a value without items");
    return objects_.at(v.bits).items;
}

// ---- Input ----------------------------------------------------------------

class Reader::Input {
public:
    // The block is allocated once; every refill reuses it.
    explicit Input(ByteSource& source) : source_(source), buffer_(kBlock) {}

    // False at the source's end or failure; short_read then tells which of the two it was.
    bool next(std::uint8_t& byte) {
        if (pos_ == end_ && !refill()) return false;
        byte = buffer_[pos_++];
        return true;
    }

    // dst must have room for n bytes; false when the source ends first, with a prefix already
    // copied.
    bool read(std::uint8_t* dst, std::size_t n) {
        return consume(n, [&](std::span<const std::uint8_t> piece) {
            std::memcpy(dst, piece.data(), piece.size());
            dst += piece.size();
        });
    }

    // Hands the next n bytes to `sink` piece by piece as they arrive, so a
    // declared length never sizes an allocation.
    template <typename Sink>
    bool consume(std::uint64_t n, Sink&& sink) {
        // Each piece is what remains wanted or what is buffered, whichever is smaller: with n =
        // 100000 and 65536 bytes buffered, the sink gets 65536, then 34464 after a refill.
        while (n > 0) {
            if (pos_ == end_ && !refill()) return false;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
            sink(std::span<const std::uint8_t>(buffer_.data() + pos_, take));
            pos_ += take;
            n -= take;
        }
        return true;
    }

    // Hands the bytes up to the next '\n' to `sink` piece by piece and takes
    // the '\n' too; false when the bytes end first.
    template <typename Sink>
    bool consume_line(Sink&& sink) {
        for (;;) {
            if (pos_ == end_ && !refill()) return false;
            const std::uint8_t* start = buffer_.data() + pos_;
            // The search covers only buffered bytes, so a line spanning blocks reaches the sink in
            // several pieces; the '\n' itself is never passed to the sink.
            const auto* newline = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - pos_));
            const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : end_ - pos_;
            if (take > 0) sink(std::string_view(reinterpret_cast<const char*>(start), take));
            pos_ += take;
            if (newline) {
                ++pos_;
                return true;
            }
        }
    }

    // The next n bytes if the buffer holds them already, else nullptr; skip
    // takes them.
    const std::uint8_t* peek(std::size_t n) const { return end_ - pos_ >= n ? buffer_.data() + pos_ : nullptr; }
    // No bounds check: callers skip only what a successful peek just showed.
    void skip(std::size_t n) { pos_ += n; }

    // Bytes taken from the source so far.
    std::uint64_t offset() const { return consumed_ + pos_; }

    // A failed pull reports SourceFailed; a source that simply ran out reports Truncated.
    Error short_read() const { return failed_ ? Error::SourceFailed : Error::Truncated; }

    // A refill here keeps the bytes it reads in the buffer, so a false answer loses nothing; true
    // comes only from a source that returned zero bytes.
    std::expected<bool, Error> at_end() {
        if (pos_ < end_) return false;
        if (refill()) return false;
        if (failed_) return std::unexpected(Error::SourceFailed);
        return true;
    }

private:
    // Also the most that peek can ever show.
    static constexpr std::size_t kBlock = 64 * 1024;

    // consumed_ takes the finished block's length before pos_ and end_ reset, so offset() keeps
    // counting bytes taken. Once done_ is set, no later call pulls again.
    bool refill() {
        if (done_) return false;
        consumed_ += end_;
        pos_ = end_ = 0;
        // pull gives nullopt on failure and zero at the source's end.
        const std::optional<std::size_t> got = source_.pull(buffer_);
        if (!got) {
            failed_ = done_ = true;
            return false;
        }
        if (*got == 0) {
            done_ = true;
            return false;
        }
        // A count past the buffer would make end_ cover bytes that were never written.
        if (*got > buffer_.size()) throw std::logic_error("byte source overfilled its buffer");
        end_ = *got;
        return true;
    }

    ByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    // Index of the next unread byte in buffer_.
    std::size_t pos_ = 0;
    // Number of valid bytes in buffer_; pos_ == end_ means the block is used up.
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;  // bytes of earlier blocks
    bool done_ = false;
    bool failed_ = false;
};

// ---- Text helpers ---------------------------------------------------------

namespace {

// The largest Unicode code point; a \U escape above it fails the line.
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

// Where the decoders below put a text as it comes out.
class TextSink {
public:
    // Decoders write through this interface, so each one feeds the same collector and scanners
    // whichever opcode is being read.
    virtual ~TextSink() = default;
    virtual void bytes(std::string_view piece) = 0;
    void byte(char c) { bytes(std::string_view(&c, 1)); }
    // UTF-8 from 1 to 4 bytes; for example 0xE9 gives C3 A9. Surrogates are encoded like any other
    // code point, which the Surrogates::Allow scanners accept. Callers pass nothing above
    // kMaxCodePoint.
    void code_point(std::uint32_t cp) {
        char utf8[4];
        std::size_t n = 0;
        if (cp < 0x80) {
            utf8[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
            utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        bytes(std::string_view(utf8, n));
    }
};

// Protocol 0 writes str as raw-unicode-escape: bytes are Latin-1 code points,
// and \uXXXX or \UXXXXXXXX after an odd run of backslashes is an escape.
// Takes the line piece by piece; a failure keeps it failed.
class RawUnicodeEscapeDecoder {
public:
    explicit RawUnicodeEscapeDecoder(TextSink& out) : out_(out) {}

    // run_, digits_left_ and cp_ carry across pieces, so an escape split between two blocks still
    // decodes. A single backslash followed by u0041 gives A, while two backslashes followed by
    // u0041 give two backslashes and then u0041 as written.
    void add(std::string_view piece) {
        for (const char c : piece) {
            if (bad_) return;
            if (digits_left_ > 0) {
                const int d = hex_digit_value(c);
                if (d < 0) {
                    bad_ = true;
                    return;
                }
                // Up to eight hex digits fit in 32 bits; the range is checked only after the last
                // digit.
                cp_ = cp_ << 4 | static_cast<std::uint32_t>(d);
                if (--digits_left_ == 0) {
                    if (cp_ > kMaxCodePoint) {
                        bad_ = true;
                        return;
                    }
                    out_.code_point(cp_);
                }
            } else if (c == '\\') {
                ++run_;
            } else {
                // Only an odd run starts an escape: all but the last backslash go out as written,
                // and the last one is taken by the escape.
                const bool escape = run_ % 2 == 1 && (c == 'u' || c == 'U');
                backslashes(escape ? run_ - 1 : run_);
                run_ = 0;
                if (escape) {
                    digits_left_ = c == 'u' ? 4 : 8;
                    cp_ = 0;
                } else {
                    // Every other byte is its Latin-1 code point, so bytes 0x80 to 0xFF come out
                    // as two UTF-8 bytes each.
                    out_.code_point(static_cast<unsigned char>(c));
                }
            }
        }
    }

    // At the end of the line: whether it decoded.
    bool finish() {
        // A line that ends inside an escape fails; backslashes still pending at the end are
        // written out.
        if (digits_left_ > 0) bad_ = true;
        if (!bad_) backslashes(run_);
        run_ = 0;
        return !bad_;
    }

private:
    // run_ is a count, so a long run of backslashes needs no storage until it is written.
    void backslashes(std::uint64_t n) {
        for (; n > 0; --n) out_.byte('\\');
    }

    TextSink& out_;
    std::uint64_t run_ = 0;  // backslashes not yet written
    unsigned digits_left_ = 0;
    std::uint32_t cp_ = 0;
    bool bad_ = false;
};

// The escapes of a Python 2 str literal (codecs.escape_decode), piece by
// piece; a failure keeps it failed.
class EscapeDecoder {
public:
    explicit EscapeDecoder(TextSink& out) : out_(out) {}

    // Takes one char at a time; the state survives across pieces of the line.
    void add(char c) {
        if (bad_) return;
        switch (state_) {
            case State::Text:
                if (c == '\\')
                    state_ = State::Escape;
                else
                    out_.byte(c);
                return;
            // \x needs exactly two hex digits; any other char there fails the whole literal.
            case State::Hex: {
                const int d = hex_digit_value(c);
                if (d < 0) {
                    bad_ = true;
                    return;
                }
                value_ = value_ << 4 | static_cast<unsigned>(d);
                if (++digits_ == 2) {
                    out_.byte(static_cast<char>(value_));
                    state_ = State::Text;
                }
                return;
            }
            // Up to three octal digits, reduced to one byte: octal 777 (511) gives 0xFF.
            case State::Octal:
                if (c >= '0' && c <= '7') {
                    value_ = value_ * 8 + static_cast<unsigned>(c - '0');
                    if (++digits_ == 3) {
                        out_.byte(static_cast<char>(value_ & 0xFF));
                        state_ = State::Text;
                    }
                    return;
                }
                // A non-octal char ends the escape early. The byte goes out, and the char is
                // dispatched again in Text state, so the recursion is only one level deep.
                out_.byte(static_cast<char>(value_ & 0xFF));
                state_ = State::Text;
                add(c);
                return;
            case State::Escape:
                state_ = State::Text;
                switch (c) {
                    case '\n': return;
                    case '\\': return out_.byte('\\');
                    case '\'': return out_.byte('\'');
                    case '"': return out_.byte('"');
                    case 'b': return out_.byte('\b');
                    case 'f': return out_.byte('\f');
                    case 't': return out_.byte('\t');
                    case 'n': return out_.byte('\n');
                    case 'r': return out_.byte('\r');
                    case 'v': return out_.byte('\v');
                    case 'a': return out_.byte('\a');
                    case 'x':
                        state_ = State::Hex;
                        value_ = 0;
                        digits_ = 0;
                        return;
                    default:
                        // A leading 0 to 7 starts an octal escape that already holds one digit.
                        if (c >= '0' && c <= '7') {
                            state_ = State::Octal;
                            value_ = static_cast<unsigned>(c - '0');
                            digits_ = 1;
                            return;
                        }
                        // Unknown escapes stay as written.
                        out_.byte('\\');
                        out_.byte(c);
                        return;
                }
        }
    }

    // At the end of the literal: whether it decoded.
    bool finish() {
        // A pending octal escape is flushed; a trailing backslash or an unfinished \x fails.
        if (bad_) return false;
        switch (state_) {
            case State::Text: return true;
            case State::Octal: out_.byte(static_cast<char>(value_ & 0xFF)); return true;
            case State::Escape:  // a trailing backslash
            case State::Hex: return false;
        }
        return false;
    }

private:
    enum class State : std::uint8_t { Text, Escape, Hex, Octal };

    TextSink& out_;
    State state_ = State::Text;
    unsigned value_ = 0;
    unsigned digits_ = 0;
    bool bad_ = false;
};

// A protocol-0 FLOAT argument as pickle.loads reads it, which is stricter
// than float(): an optional sign, then a decimal number or inf/infinity/nan
// in any case, with no spaces around it and no underscores; overflow is an
// error (float() gives inf), underflow gives zero. Taken piece by piece, so
// a line of any length takes the same small memory.
class FloatLine {
public:
    // Only the incremental parser's state is kept, not the text.
    void add(std::string_view piece) { number_.add(piece); }

    // Fails unless number_ accepted the whole line. An underflow keeps its sign, so -1e-400 gives
    // -0.0, while 1e400 fails.
    bool finish(double& out) const {
        if (!number_.is_whole()) return false;
        // Python refuses numbers of more digits than this, whatever their value.
        const DecimalAccumulator& digits = number_.digits();
        if (digits.significant_digits() > kMaxDigits || digits.fraction_digits() > kMaxDigits) return false;
        double value = 0;
        switch (number_.to_double(value)) {
            case DecimalAccumulator::Range::InRange: break;
            case DecimalAccumulator::Range::Underflow: value = number_.negative() ? -0.0 : 0.0; break;
            case DecimalAccumulator::Range::Overflow: return false;
        }
        out = value;
        return true;
    }

private:
    static constexpr std::uint64_t kMaxDigits = 1'000'000'000;

    // Allows a leading '+' and the inf/nan words.
    DecimalText number_{{.plus_sign = true, .words = DecimalSyntax::Words::InfNan}};
};

// Starts at 1, so a zero Builtin{} matches no builtin; resolve stores these values in a Builtin
// Value's bits.
enum class Builtin : std::uint8_t { SetType = 1, FrozenSetType, BytesType, CodecsEncode };

// A decimal integer line, read without keeping its digits.
struct DecimalLine {
    bool negative = false;
    std::uint64_t magnitude = 0;
    // Set once a digit would pass 2^64 - 1; magnitude then stays frozen while digits keep
    // counting.
    bool magnitude_overflow = false;
    std::size_t digits = 0;
    // Whether the first digit is '0'; a lone "0" sets it with digits == 1.
    bool leading_zero = false;
    bool trailing_l = false;
    bool bad = false;

    // A negative value may reach one past INT64_MAX: a magnitude of 9223372036854775808 with a
    // minus sign is INT64_MIN.
    bool fits_int64() const {
        if (magnitude_overflow) return false;
        constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
        return magnitude <= (negative ? kMaxPositive + 1 : kMaxPositive);
    }
    // The unsigned 0 - magnitude wraps to the two's-complement bits of the negative value, so 2^63
    // becomes INT64_MIN.
    std::int64_t value() const { return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude); }
};

}  // namespace

// ---- Machine --------------------------------------------------------------

namespace {

// The opcodes this reader accepts, named after pickletools' names for them.
enum class Opcode : std::uint8_t {
    // Each value is the opcode byte itself, so step casts the byte directly; any byte not listed
    // falls to step's default and fails as Unsupported.
    Mark = '(',
    Stop = '.',
    Pop = '0',
    PopMark = '1',
    Dup = '2',
    None = 'N',
    NewTrue = 0x88,
    NewFalse = 0x89,
    Int = 'I',
    Long = 'L',
    BinInt = 'J',
    BinInt1 = 'K',
    BinInt2 = 'M',
    Long1 = 0x8a,
    Long4 = 0x8b,
    Float = 'F',
    BinFloat = 'G',
    Unicode = 'V',
    BinUnicode = 'X',
    ShortBinUnicode = 0x8c,
    BinUnicode8 = 0x8d,
    ShortBinBytes = 'C',
    BinBytes = 'B',
    BinBytes8 = 0x8e,
    ByteArray8 = 0x96,
    String = 'S',
    BinString = 'T',
    ShortBinString = 'U',
    EmptyTuple = ')',
    EmptyList = ']',
    EmptyDict = '}',
    EmptySet = 0x8f,
    Tuple = 't',
    List = 'l',
    Dict = 'd',
    FrozenSet = 0x91,
    Tuple1 = 0x85,
    Tuple2 = 0x86,
    Tuple3 = 0x87,
    Append = 'a',
    Appends = 'e',
    SetItem = 's',
    SetItems = 'u',
    AddItems = 0x90,
    Global = 'c',
    StackGlobal = 0x93,
    Reduce = 'R',
    Put = 'p',
    BinPut = 'q',
    LongBinPut = 'r',
    Memoize = 0x94,
    Get = 'g',
    BinGet = 'h',
    LongBinGet = 'j',
    Proto = 0x80,
    Frame = 0x95,
};

}  // namespace

// One Machine serves one read; its stack, marks, memo and document start empty.
class Machine {
public:
    Machine(Reader::Input& in, MemoryAllowance& memory) : in_(in), memory_(memory) {}

    // Stops at the first step that fails, returning the error that step recorded. The document is
    // moved out, so run is called only once.
    std::expected<Document, Error> run() {
        while (!stopped_)
            if (!step()) return std::unexpected(error_);
        return std::move(doc_);
    }

private:
    using Object = Document::Object;

    // Longest GLOBAL line that can still name an accepted builtin.
    static constexpr std::size_t kMaxNameLine = 64;
    // Declared lengths and memo indices must stay below 2^63; larger ones fail before any of their
    // bytes are read.
    static constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 63;

    // Returns false so that callers can write both "return fail(...)" and "cond || fail(...)".
    bool fail(Error e) {
        error_ = e;
        return false;
    }
    bool short_read() { return fail(in_.short_read()); }

    // -- reading --

    bool byte(std::uint8_t& b) { return in_.next(b) || short_read(); }

    // BINFLOAT's 8 big-endian bytes become the double's bit pattern, stored unchanged in
    // Value.bits.
    static std::uint64_t load_be64(const std::uint8_t* p) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | p[i];
        return bits;
    }

    std::uint64_t read_le(const std::uint8_t* p, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        return v;
    }

    // n is at most 8, the size of raw.
    bool uint_le(std::size_t n, std::uint64_t& out) {
        std::uint8_t raw[8];
        if (!in_.read(raw, n)) return short_read();
        out = read_le(raw, n);
        return true;
    }

    // Bit 31 gives the sign: bytes FF FF FF FF give -1.
    bool int32_le(std::int32_t& out) {
        std::uint64_t v = 0;
        if (!uint_le(4, v)) return false;
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return true;
    }

    // A line up to its '\n' (not kept); longer than `limit` fails with `too_long`.
    bool line(std::string& out, std::size_t limit, Error too_long) {
        // Reuses the caller's string; the '\n' is never stored.
        out.clear();
        for (;;) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            if (b == '\n') return true;
            // A line of exactly `limit` bytes passes; one byte more fails at once, without reading
            // the rest.
            if (out.size() == limit) return fail(too_long);
            out.push_back(static_cast<char>(b));
        }
    }

    // [+-]digits, then an optional 'L' when `allow_l`, then '\n'.
    bool decimal_line(DecimalLine& d, bool allow_l) {
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        if (b == '+' || b == '-') {
            d.negative = b == '-';
            if (!byte(b)) return false;
        }
        // Reading goes on to the '\n' even after a bad byte: bad only marks the line, and only a
        // missing '\n' stops the read.
        for (;;) {
            if (b == '\n') break;
            // Nothing may follow the 'L'.
            if (d.trailing_l) {
                d.bad = true;
            } else if (b >= '0' && b <= '9') {
                if (d.digits == 0 && b == '0') d.leading_zero = true;
                ++d.digits;
                const std::uint64_t digit = b - '0';
                // Checks magnitude * 10 + digit <= 2^64 - 1 without overflowing.
                if (d.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    d.magnitude_overflow = true;
                else
                    d.magnitude = d.magnitude * 10 + digit;
            } else if (b == 'L' && allow_l && d.digits > 0) {
                d.trailing_l = true;
            } else {
                d.bad = true;
            }
            if (!byte(b)) return false;
        }
        // A line with no digits, such as "-" or "L", is bad.
        if (d.digits == 0) d.bad = true;
        return true;
    }

    // A non-negative index line of PUT or GET.
    bool index_line(std::uint64_t& out) {
        DecimalLine d;
        if (!decimal_line(d, false)) return false;
        // A sign, an 'L' or any stray byte makes the line Malformed.
        if (d.bad || d.negative || d.trailing_l) return fail(Error::Malformed);
        // An index of 2^63 or more is refused as BadMemo.
        if (d.magnitude_overflow || d.magnitude >= kMaxLength) return fail(Error::BadMemo);
        out = d.magnitude;
        return true;
    }

    // -- stack --

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // Counts only the values above the innermost mark, so an opcode cannot reach below a mark:
    // with a mark at size 2 and one value pushed after it, need(2) fails.
    bool need(std::size_t n) { return stack_.size() - fence() >= n || fail(Error::StackUnderflow); }

    // Unchecked; every caller calls need first.
    Value pop() {
        const Value v = stack_.back();
        stack_.pop_back();
        return v;
    }

    // The mark is the stack size recorded by MARK.
    bool take_mark(std::size_t& mark) {
        if (marks_.empty()) return fail(Error::NoMark);
        mark = marks_.back();
        marks_.pop_back();
        return true;
    }

    // Room for `extra` more elements of `v`, its new block taken from the
    // allowance first. The old block is not given back: the heap keeps what
    // is freed amid its live blocks resident, so a vector that doubled its
    // way up holds about twice its last block.
    template <typename T>
    bool room_for(std::vector<T>& v, std::size_t extra) {
        // Growth at least doubles: with size 8, capacity 8 and extra 1, room for 16 elements is
        // charged; with capacity 0, room for exactly `wanted`.
        const std::size_t wanted = v.size() + extra;
        if (wanted <= v.capacity()) return true;
        const std::size_t grown = std::max(wanted, 2 * v.capacity());
        // The charge comes before reserve, so a refused take leaves v unchanged.
        if (!memory_.take(heap_block(saturating_mul(grown, sizeof(T))))) return fail(Error::TooLarge);
        v.reserve(grown);
        return true;
    }

    bool push(Value v) {
        // Growth is charged here, so the emplace below never reallocates uncharged memory.
        if (!room_for(stack_, 1)) return false;
        // Field by field: copying a whole Value whose two fields were just
        // stored apart stalls the load that reads them back as one.
        Value& slot = stack_.emplace_back();
        slot.kind = v.kind;
        slot.bits = v.bits;
        return true;
    }

    // Scalars have no Object; their whole value lives in bits.
    static Value immediate(Kind kind, std::uint64_t bits) { return Value{kind, bits}; }

    // The new Object's index becomes Value.bits. A later make may move every Object, so each
    // caller here takes obj() only after its last make.
    bool make(Kind kind, Value& made) {
        if (!room_for(doc_.objects_, 1)) return false;
        doc_.objects_.emplace_back().kind = kind;
        made = Value{kind, doc_.objects_.size() - 1};
        return true;
    }

    bool push_new(Kind kind) {
        Value made;
        return make(kind, made) && push(made);
    }

    Object& obj(Value v) { return doc_.objects_[v.bits]; }

    // Follows Python: lists, dicts, sets and bytearrays are unhashable, and a tuple is hashable
    // only when all its items are, a flag set when build_from_mark creates it.
    bool hashable(Value v) {
        switch (v.kind) {
            case Kind::List:
            case Kind::Dict:
            case Kind::Set:
            case Kind::ByteArray: return false;
            case Kind::Tuple: return obj(v).hashable;
            default: return true;
        }
    }

    bool all_hashable(std::span<const Value> values) {
        for (const Value& v : values)
            if (!hashable(v)) return false;
        return true;
    }

    // A new container from the values above `mark`, which leave the stack.
    bool build_from_mark(Kind kind, std::size_t mark) {
        // A view into stack_; it stays valid because make and room_for(o.items) leave stack_
        // alone, and the items are copied before the resize.
        const std::span<const Value> values(stack_.data() + mark, stack_.size() - mark);
        // A dict needs key/value pairs; only the keys, at even positions, must be hashable.
        if (kind == Kind::Dict && values.size() % 2 != 0) return fail(Error::Malformed);
        if (kind == Kind::FrozenSet && !all_hashable(values)) return fail(Error::WrongType);
        if (kind == Kind::Dict)
            for (std::size_t i = 0; i < values.size(); i += 2)
                if (!hashable(values[i])) return fail(Error::WrongType);
        Value made;
        if (!make(kind, made)) return false;
        Object& o = obj(made);
        if (!room_for(o.items, values.size())) return false;
        o.items.assign(values.begin(), values.end());
        if (kind == Kind::Tuple) o.hashable = all_hashable(o.items);
        // The mark itself was already popped by take_mark, or never existed for tuple_of.
        stack_.resize(mark);
        return push(made);
    }

    // TUPLE1 to TUPLE3 take the top n values without a mark, and need(n) keeps them above the
    // innermost mark.
    bool tuple_of(std::size_t n) {
        if (!need(n)) return false;
        return build_from_mark(Kind::Tuple, stack_.size() - n);
    }

    // Values above the mark go into the container just below it.
    bool extend_below_mark(Kind target_kind) {
        std::size_t mark = 0;
        if (!take_mark(mark)) return false;
        // The target sits just below the mark and must lie above any outer mark; with a mark at 0
        // there is no target. For example, with list L at position 0 and the mark at 1, APPENDS of
        // x and y leave L holding x, y and the stack as [L].
        if (mark <= fence()) return fail(Error::StackUnderflow);
        const Value target = stack_[mark - 1];
        if (target.kind != target_kind) return fail(Error::WrongType);
        const std::span<const Value> values(stack_.data() + mark, stack_.size() - mark);
        if (target_kind == Kind::Dict) {
            if (values.size() % 2 != 0) return fail(Error::Malformed);
            for (std::size_t i = 0; i < values.size(); i += 2)
                if (!hashable(values[i])) return fail(Error::WrongType);
        }
        if (target_kind == Kind::Set && !all_hashable(values)) return fail(Error::WrongType);
        // A reference into objects_; nothing below calls make.
        auto& items = obj(target).items;
        if (!room_for(items, values.size())) return false;
        items.insert(items.end(), values.begin(), values.end());
        stack_.resize(mark);
        return true;
    }

    // -- values --

    // Str values up to this many UTF-8 bytes keep their text, so that every
    // latin1 encoding of kKeptText bytes or fewer can still be made.
    static constexpr std::uint64_t kKeptStr = 2 * kKeptText;

    // Takes a Str or Bytes value's content as it arrives, keeping it only
    // while it stays short. A text that outgrows the string's inline room
    // gets one block for the longest text kept.
    class Collector final : public TextSink {
    public:
        Collector(Object& o, MemoryAllowance& memory) : o_(o), memory_(memory) {}
        // size counts every byte, kept or not.
        void bytes(std::string_view piece) override {
            o_.size += piece.size();
            if (!o_.text_kept) return;
            // Str keeps up to kKeptStr bytes and Bytes up to kKeptText.
            const std::uint64_t longest = o_.kind == Kind::Str ? kKeptStr : kKeptText;
            if (o_.size <= longest) {
                // The first text to outgrow its inline room reserves the longest size at once,
                // charged with one extra byte for the terminator, so later appends never grow it.
                if (o_.size > o_.text.capacity()) {
                    if (!memory_.take(heap_block(longest + 1))) {
                        over_ = true;
                        o_.text_kept = false;
                        return;
                    }
                    o_.text.reserve(longest);
                }
                o_.text.append(piece);
            } else {
                // Past the limit the text is dropped for good and its block released; size keeps
                // counting, so a Bytes value of kKeptText + 1 bytes ends with its full size and no
                // text.
                o_.text_kept = false;
                std::string().swap(o_.text);
            }
        }

        // Whether keeping the text would have passed the allowance.
        bool over() const { return over_; }

    private:
        Object& o_;
        MemoryAllowance& memory_;
        bool over_ = false;
    };

    // A Str, Bytes or Python 2 str (ASCII, read as a Str) of `length` bytes.
    bool text_value(Kind kind, std::uint64_t length, bool ascii_str = false) {
        if (length >= kMaxLength) return fail(Error::Malformed);
        Value made;
        // A Python 2 str is collected as Bytes, so it keeps at most kKeptText bytes; it becomes a
        // Str only after its ASCII check passes.
        if (!make(ascii_str ? Kind::Bytes : kind, made)) return false;
        Object& o = obj(made);
        Collector keep(o, memory_);
        Utf8Scanner scan(Surrogates::Allow);
        const bool check = kind == Kind::Str || ascii_str;
        // Each piece goes straight to the collector and the scanner, so the declared length never
        // sizes an allocation.
        const bool complete = in_.consume(length, [&](std::span<const std::uint8_t> piece) {
            const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
            keep.bytes(text);
            if (check) scan.add(text);
        });
        if (!complete) return short_read();
        // TooLarge is reported only after every declared byte has been read.
        if (keep.over()) return fail(Error::TooLarge);
        if (ascii_str) {
            // A Python 2 str must be ASCII, so that its bytes and code points are the same.
            if (!scan.ascii()) return fail(Error::Malformed);
            o.kind = Kind::Str;
        } else if (kind == Kind::Str && !scan.valid()) {
            return fail(Error::Malformed);
        }
        if (o.kind == Kind::Str) {
            // code_points and latin1 are what reduce's _codecs.encode call reads.
            o.code_points = scan.code_points();
            o.latin1 = scan.latin1();
        }
        // Uses o.kind because a Python 2 str changed from Bytes to Str, while made.kind still says
        // Bytes.
        return push(Value{o.kind, made.bits});
    }

    // BYTEARRAY8: a bytearray, which nothing here reads; only its length is kept.
    bool bytearray_value(std::uint64_t length) {
        if (length >= kMaxLength) return fail(Error::Malformed);
        // The content is read and dropped; only its length is recorded.
        if (!in_.consume(length, [](std::span<const std::uint8_t>) {})) return short_read();
        Value made;
        if (!make(Kind::ByteArray, made)) return false;
        obj(made).size = length;
        return push(made);
    }

    // UNICODE: a raw-unicode-escape line.
    bool unicode_line() {
        Value made;
        if (!make(Kind::Str, made)) return false;
        Object& o = obj(made);
        // Decoded UTF-8 goes to the collector and to the scanner together.
        struct Out final : TextSink {
            Collector keep;
            Utf8Scanner scan{Surrogates::Allow};
            Out(Object& o, MemoryAllowance& memory) : keep(o, memory) {}
            void bytes(std::string_view piece) override {
                keep.bytes(piece);
                scan.add(piece);
            }
        } out(o, memory_);
        RawUnicodeEscapeDecoder decoder(out);
        if (!in_.consume_line([&](std::string_view piece) { decoder.add(piece); })) return short_read();
        // TooLarge is checked before the decoding result, so an oversized line fails as TooLarge
        // even when it is also malformed.
        if (out.keep.over()) return fail(Error::TooLarge);
        if (!decoder.finish()) return fail(Error::Malformed);
        // The scanner allows surrogates, since an escape can produce one.
        o.code_points = out.scan.code_points();
        o.latin1 = out.scan.latin1();
        return push(made);
    }

    // STRING: a quoted Python 2 str literal with escapes, which must be ASCII.
    bool string_line() {
        Value made;
        if (!make(Kind::Str, made)) return false;
        Object& o = obj(made);
        struct Out final : TextSink {
            Collector keep;
            bool ascii = true;
            Out(Object& o, MemoryAllowance& memory) : keep(o, memory) {}
            void bytes(std::string_view piece) override {
                keep.bytes(piece);
                for (const char c : piece) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            }
        } out(o, memory_);
        EscapeDecoder decoder(out);
        // The closing quote is known only at the line's end, so every byte
        // reaches the decoder one byte late.
        std::uint64_t seen = 0;
        char quote = 0;
        char held = 0;
        // The first byte is taken as the quote and the last byte is held back to be checked
        // against it. For the quoted line ab: quote is the first byte, a reaches the decoder when
        // b arrives, b when the closing quote arrives, and the quote stays held.
        const bool complete = in_.consume_line([&](std::string_view piece) {
            for (const char c : piece) {
                if (seen == 0)
                    quote = c;
                else if (seen > 1)
                    decoder.add(held);
                held = c;
                ++seen;
            }
        });
        if (!complete) return short_read();
        if (out.keep.over()) return fail(Error::TooLarge);
        // A line holding only the quote fails. A closing quote that was escaped, as in a followed
        // by a backslash and the quote, leaves the decoder inside an escape, so finish fails.
        const bool quoted = seen >= 2 && held == quote && (quote == '\'' || quote == '"');
        // Escapes such as \xff produce bytes that are not ASCII, which makes the literal
        // Malformed.
        if (!quoted || !decoder.finish() || !out.ascii) return fail(Error::Malformed);
        // The text is all ASCII, so its byte count is also its code-point count.
        o.code_points = o.size;
        return push(made);
    }

    // Little-endian two's complement of `length` bytes (LONG1, LONG4).
    bool long_value(std::uint64_t length) {
        // Zero bytes is the integer 0.
        if (length == 0) return push(immediate(Kind::Int, 0));
        std::uint8_t head[8] = {};
        const std::size_t h = static_cast<std::size_t>(std::min<std::uint64_t>(length, 8));
        if (!in_.read(head, h)) return short_read();
        std::uint64_t bits = read_le(head, h);
        if (length <= 8) {
            // Forms shorter than 8 bytes are sign-extended: the single byte FF gives -1, and the
            // bytes 00 80 give -32768.
            if (h < 8 && (head[h - 1] & 0x80)) bits |= ~std::uint64_t{0} << (8 * h);
            return push(immediate(Kind::Int, bits));
        }
        // Longer forms fit only when every further byte repeats the sign.
        bool all_zero = true;
        bool all_ones = true;
        const bool complete = in_.consume(length - 8, [&](std::span<const std::uint8_t> piece) {
            for (const std::uint8_t b : piece) {
                all_zero = all_zero && b == 0x00;
                all_ones = all_ones && b == 0xFF;
            }
        });
        if (!complete) return short_read();
        const bool sign = head[7] & 0x80;
        // Nine bytes with the first eight all FF and the ninth 00 is 2^64 - 1: head[7] has its
        // sign bit set but the extra byte is not FF, so the result is a BigInt, which keeps no
        // value.
        const bool fits = sign ? all_ones : all_zero;
        return push(fits ? immediate(Kind::Int, bits) : immediate(Kind::BigInt, 0));
    }

    bool resolve(std::string_view module, std::string_view name) {
        // __builtin__ counts as the builtins module only under protocols 0 to 2; every other
        // module and name pair fails as RefusedName.
        const bool builtins = module == "builtins" || (module == "__builtin__" && proto_ < 3);
        Builtin which{};
        if (builtins && name == "set")
            which = Builtin::SetType;
        else if (builtins && name == "frozenset")
            which = Builtin::FrozenSetType;
        else if (builtins && name == "bytes")
            which = Builtin::BytesType;
        else if (module == "_codecs" && name == "encode")
            which = Builtin::CodecsEncode;
        else
            return fail(Error::RefusedName);
        return push(immediate(Kind::Builtin, static_cast<std::uint64_t>(which)));
    }

    // Only the calls that standard encodings make: set(), set(iterable),
    // frozenset(...) alike, bytes(), and _codecs.encode(str, 'latin1').
    bool reduce() {
        if (!need(2)) return false;
        const Value args = pop();
        const Value callee = stack_.back();
        if (callee.kind != Kind::Builtin || args.kind != Kind::Tuple) return fail(Error::WrongType);
        const std::vector<Value>& given = obj(args).items;
        if (given.size() > 2) return fail(Error::WrongType);
        const std::size_t argc = given.size();
        const Value a0 = argc > 0 ? given[0] : Value{};
        const Value a1 = argc > 1 ? given[1] : Value{};
        Value result;
        switch (static_cast<Builtin>(callee.bits)) {
            case Builtin::SetType:
            case Builtin::FrozenSetType: {
                const Kind kind = static_cast<Builtin>(callee.bits) == Builtin::SetType ? Kind::Set
                                                                                        : Kind::FrozenSet;
                // set(x) takes its elements only from a sequence value; the elements are Value
                // handles, so the new set shares their objects.
                if (argc > 1 || (argc == 1 && !is_sequence(a0.kind))) return fail(Error::WrongType);
                std::vector<Value> elements;
                if (argc == 1) {
                    const std::vector<Value>& source = obj(a0).items;
                    // The copy is charged both against the bytes read and against the allowance.
                    if (!spend_copy(source.size()) || !room_for(elements, source.size())) return false;
                    elements.assign(source.begin(), source.end());
                }
                if (!all_hashable(elements)) return fail(Error::WrongType);
                if (!make(kind, result)) return false;
                obj(result).items = std::move(elements);
                break;
            }
            case Builtin::BytesType:
                if (argc != 0) return fail(Error::WrongType);
                if (!make(Kind::Bytes, result)) return false;
                break;
            case Builtin::CodecsEncode: {
                // Only the exact call _codecs.encode(str, 'latin1') is accepted; any other
                // argument types or encoding fail as WrongType.
                if (argc != 2 || a0.kind != Kind::Str || a1.kind != Kind::Str ||
                    !doc_.text_equals(a1, "latin1"))
                    return fail(Error::WrongType);
                // Charged with the source's UTF-8 size, before the source is checked.
                if (!spend_copy(obj(a0).size)) return false;
                if (!obj(a0).latin1) return fail(Error::Malformed);  // a code point above U+00FF
                const Object& source = obj(a0);
                Object encoded;
                encoded.kind = Kind::Bytes;
                // One byte per code point: the text é, held as the 2 UTF-8 bytes C3 A9, becomes 1
                // byte.
                encoded.size = source.code_points;
                encoded.text_kept = source.text_kept && encoded.size <= kKeptText;
                if (encoded.text_kept) {
                    if (encoded.size > encoded.text.capacity()) {
                        if (!memory_.take(heap_block(kKeptText + 1))) return fail(Error::TooLarge);
                        encoded.text.reserve(kKeptText);
                    }
                    encode_latin1(source.text, encoded.text);
                }
                // source is not used after this make, which may move every Object.
                if (!make(Kind::Bytes, result)) return false;
                // encoded replaces the fresh object wholesale, kind included.
                obj(result) = std::move(encoded);
                break;
            }
            // Builtin values come only from resolve, so any other bits value is a logic error.
            default: throw std::logic_error("unknown builtin in pickle value");
        }
        stack_.back() = result;
        return true;
    }

    // A call copies its argument; calling again on a memoized argument would
    // copy it again for a few bytes each time. Standard encodings copy only
    // what they have just written, so copies never outgrow the bytes read.
    bool spend_copy(std::uint64_t n) {
        // The total copied across all calls must stay at or below the bytes read so far: after
        // 1000 bytes read, copies totalling 1001 fail.
        copied_ += n;
        return copied_ <= in_.offset() || fail(Error::TooLarge);
    }

    // Appends to `out` the latin1 bytes of a text whose code points all lie below U+0100.
    static void encode_latin1(std::string_view utf8, std::string& out) {
        // Every byte is either ASCII or the lead of a two-byte sequence, as the latin1 check
        // ensures: C3 A9 gives ((0x03) << 6) | 0x29 = 0xE9.
        for (std::size_t i = 0; i < utf8.size();) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                i += 1;
            } else {
                const auto next = static_cast<unsigned char>(utf8[i + 1]);
                out.push_back(static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F)));
                i += 2;
            }
        }
    }

    // A memo entry is a node of its own; an index set again keeps its node.
    static constexpr std::uint64_t kMemoNode =
        heap_block(4 * sizeof(void*) + sizeof(std::pair<const std::uint64_t, Value>));

    // Copies the top value without popping it. Setting an index again reuses its node at no
    // charge; a new index is charged one kMemoNode.
    bool memo_put(std::uint64_t index) {
        if (!need(1)) return false;
        const auto at = memo_.lower_bound(index);
        if (at != memo_.end() && at->first == index) {
            at->second = stack_.back();
            return true;
        }
        if (!memory_.take(kMemoNode)) return fail(Error::TooLarge);
        memo_.emplace_hint(at, index, stack_.back());
        return true;
    }

    // Pushes the same handle, so a memoized object is shared rather than copied.
    bool memo_get(std::uint64_t index) {
        const auto found = memo_.find(index);
        if (found == memo_.end()) return fail(Error::BadMemo);
        return push(found->second);
    }

    bool stop() {
        if (!need(1)) return false;
        // A FRAME declared to reach past the STOP fails as Truncated.
        if (frame_end_ > in_.offset()) return fail(Error::Truncated);
        // The top value becomes the root; anything left beneath it, and any open marks, are
        // ignored.
        doc_.root_ = pop();
        stopped_ = true;
        return true;
    }

    bool step();

    Reader::Input& in_;
    MemoryAllowance& memory_;
    Document doc_;
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;
    std::map<std::uint64_t, Value> memo_;
    // Stays 0 until a PROTO opcode; only resolve reads it.
    int proto_ = 0;
    // End offset of the last declared frame; checked only at STOP.
    std::uint64_t frame_end_ = 0;
    // Running total of bytes charged by spend_copy.
    std::uint64_t copied_ = 0;
    bool stopped_ = false;
    Error error_ = Error::Malformed;
};

// One opcode per call; false after recording the error, either from a short read or from the
// opcode's own check.
bool Machine::step() {
    std::uint8_t code = 0;
    if (!byte(code)) return false;
    const auto op = static_cast<Opcode>(code);
    std::uint64_t n = 0;
    switch (op) {
        case Opcode::Mark:
            // A mark is the stack size at the time, and it fences off everything below it.
            if (!room_for(marks_, 1)) return false;
            marks_.push_back(stack_.size());
            return true;
        case Opcode::Stop: return stop();
        case Opcode::Pop:  // drops the value on top, or an empty mark
            // When the innermost mark sits at the top of the stack, POP drops that empty mark
            // instead of a value.
            if (!marks_.empty() && marks_.back() == stack_.size()) {
                marks_.pop_back();
                return true;
            }
            if (!need(1)) return false;
            stack_.pop_back();
            return true;
        // Drops every value above the mark together with the mark itself.
        case Opcode::PopMark: {
            std::size_t mark = 0;
            if (!take_mark(mark)) return false;
            stack_.resize(mark);
            return true;
        }
        case Opcode::Dup:
            if (!need(1)) return false;
            return push(stack_.back());

        // -- scalars --
        case Opcode::None: return push(immediate(Kind::None, 0));
        case Opcode::NewTrue: return push(immediate(Kind::Bool, 1));
        case Opcode::NewFalse: return push(immediate(Kind::Bool, 0));
        case Opcode::Int: {  // "I01" and "I00" are the booleans of protocol 0
            DecimalLine d;
            if (!decimal_line(d, false)) return false;
            if (d.bad) return fail(Error::Malformed);
            // I01 gives True and I00 gives False; any other number with a leading zero, such as
            // I007 or I-01, fails. A plain I0 is the integer 0.
            if (d.leading_zero && d.digits > 1) {
                if (d.digits != 2 || d.negative || d.magnitude > 1) return fail(Error::Malformed);
                return push(immediate(Kind::Bool, d.magnitude));
            }
            // A value outside int64 becomes a BigInt, which keeps no value.
            return push(d.fits_int64() ? immediate(Kind::Int, static_cast<std::uint64_t>(d.value()))
                                       : immediate(Kind::BigInt, 0));
        }
        case Opcode::Long: {
            DecimalLine d;
            if (!decimal_line(d, true)) return false;
            // Leading zeros are refused, except for a lone 0.
            if (d.bad || (d.leading_zero && d.digits > 1)) return fail(Error::Malformed);
            return push(d.fits_int64() ? immediate(Kind::Int, static_cast<std::uint64_t>(d.value()))
                                       : immediate(Kind::BigInt, 0));
        }
        case Opcode::BinInt: {
            std::int32_t v = 0;
            if (!int32_le(v)) return false;
            // The 32-bit value is sign-extended to 64 bits.
            return push(immediate(Kind::Int, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))));
        }
        // BININT1 and BININT2 are unsigned, from 0 to 255 and from 0 to 65535.
        case Opcode::BinInt1:
            if (!uint_le(1, n)) return false;
            return push(immediate(Kind::Int, n));
        case Opcode::BinInt2:
            if (!uint_le(2, n)) return false;
            return push(immediate(Kind::Int, n));
        case Opcode::Long1:
            if (!uint_le(1, n)) return false;
            return long_value(n);
        case Opcode::Long4: {
            std::int32_t length = 0;
            if (!int32_le(length)) return false;
            // A negative LONG4 length fails.
            if (length < 0) return fail(Error::Malformed);
            return long_value(static_cast<std::uint64_t>(length));
        }
        case Opcode::Float: {
            FloatLine text;
            if (!in_.consume_line([&](std::string_view piece) { text.add(piece); })) return short_read();
            double v = 0;
            if (!text.finish(v)) return fail(Error::Malformed);
            // The double's bit pattern is stored in Value.bits.
            return push(immediate(Kind::Float, std::bit_cast<std::uint64_t>(v)));
        }
        case Opcode::BinFloat: {  // big-endian
            std::uint8_t raw[8];
            if (!in_.read(raw, 8)) return short_read();
            if (!push(immediate(Kind::Float, load_be64(raw)))) return false;
            // Lists of floats are runs of BINFLOAT; those the buffer holds
            // already go without a dispatch each.
            constexpr auto kBinFloat = static_cast<std::uint8_t>(Opcode::BinFloat);
            // Only runs whose opcode and 8 bytes are already buffered take this path; once a run
            // reaches a block boundary, the rest goes through step as usual.
            while (const std::uint8_t* p = in_.peek(9)) {
                if (p[0] != kBinFloat) break;
                if (!push(immediate(Kind::Float, load_be64(p + 1)))) return false;
                in_.skip(9);
            }
            return true;
        }

        // -- text --
        case Opcode::Unicode: return unicode_line();
        case Opcode::BinUnicode:
            if (!uint_le(4, n)) return false;
            return text_value(Kind::Str, n);
        case Opcode::ShortBinUnicode:
            if (!uint_le(1, n)) return false;
            return text_value(Kind::Str, n);
        case Opcode::BinUnicode8:
            if (!uint_le(8, n)) return false;
            return text_value(Kind::Str, n);
        case Opcode::ShortBinBytes:
            if (!uint_le(1, n)) return false;
            return text_value(Kind::Bytes, n);
        case Opcode::BinBytes:
            if (!uint_le(4, n)) return false;
            return text_value(Kind::Bytes, n);
        case Opcode::BinBytes8:
            if (!uint_le(8, n)) return false;
            return text_value(Kind::Bytes, n);
        case Opcode::ByteArray8:
            if (!uint_le(8, n)) return false;
            return bytearray_value(n);
        case Opcode::String: return string_line();
        // BINSTRING's length is signed, and a negative length fails.
        case Opcode::BinString: {
            std::int32_t length = 0;
            if (!int32_le(length)) return false;
            if (length < 0) return fail(Error::Malformed);
            return text_value(Kind::Str, static_cast<std::uint64_t>(length), true);
        }
        case Opcode::ShortBinString:
            if (!uint_le(1, n)) return false;
            return text_value(Kind::Str, n, true);

        // -- containers --
        case Opcode::EmptyTuple: return push_new(Kind::Tuple);
        case Opcode::EmptyList: return push_new(Kind::List);
        case Opcode::EmptyDict: return push_new(Kind::Dict);
        case Opcode::EmptySet: return push_new(Kind::Set);
        case Opcode::Tuple:
        case Opcode::List:
        case Opcode::Dict:
        // All four build from the values above the innermost mark.
        case Opcode::FrozenSet: {
            std::size_t mark = 0;
            if (!take_mark(mark)) return false;
            const Kind kind = op == Opcode::Tuple  ? Kind::Tuple
                              : op == Opcode::List ? Kind::List
                              : op == Opcode::Dict ? Kind::Dict
                                                   : Kind::FrozenSet;
            return build_from_mark(kind, mark);
        }
        case Opcode::Tuple1: return tuple_of(1);
        case Opcode::Tuple2: return tuple_of(2);
        case Opcode::Tuple3: return tuple_of(3);
        case Opcode::Append: {
            if (!need(2)) return false;
            const Value v = pop();
            if (stack_.back().kind != Kind::List) return fail(Error::WrongType);
            auto& items = obj(stack_.back()).items;
            if (!room_for(items, 1)) return false;
            items.push_back(v);
            return true;
        }
        case Opcode::Appends: return extend_below_mark(Kind::List);
        // Needs a dict, a key and a value; the dict stays on the stack. Pairs are appended, not
        // merged, so a repeated key appears twice in items.
        case Opcode::SetItem: {
            if (!need(3)) return false;
            const Value value = pop();
            const Value key = pop();
            if (stack_.back().kind != Kind::Dict) return fail(Error::WrongType);
            if (!hashable(key)) return fail(Error::WrongType);
            auto& items = obj(stack_.back()).items;
            if (!room_for(items, 2)) return false;
            items.push_back(key);
            items.push_back(value);
            return true;
        }
        case Opcode::SetItems: return extend_below_mark(Kind::Dict);
        case Opcode::AddItems: return extend_below_mark(Kind::Set);

        // -- names and calls --
        case Opcode::Global: {
            // A module or name line longer than kMaxNameLine fails as RefusedName without being
            // read further.
            std::string module;
            std::string name;
            if (!line(module, kMaxNameLine, Error::RefusedName)) return false;
            if (!line(name, kMaxNameLine, Error::RefusedName)) return false;
            return resolve(module, name);
        }
        case Opcode::StackGlobal: {
            if (!need(2)) return false;
            // The name is on top of the stack and the module just below it.
            const Value name = pop();
            const Value module = pop();
            if (name.kind != Kind::Str || module.kind != Kind::Str) return fail(Error::WrongType);
            // A name too long to keep names no accepted builtin.
            if (!obj(module).text_kept || !obj(name).text_kept) return fail(Error::RefusedName);
            return resolve(obj(module).text, obj(name).text);
        }
        case Opcode::Reduce: return reduce();

        // -- memo --
        case Opcode::Put:
            if (!index_line(n)) return false;
            return memo_put(n);
        case Opcode::BinPut:
            if (!uint_le(1, n)) return false;
            return memo_put(n);
        case Opcode::LongBinPut:
            if (!uint_le(4, n)) return false;
            return memo_put(n);
        // The index is the memo's current entry count: with entries at 0 and 1 it is 2, and with
        // entries at 0 and 5 it is also 2.
        case Opcode::Memoize: return memo_put(memo_.size());
        case Opcode::Get:
            if (!index_line(n)) return false;
            return memo_get(n);
        case Opcode::BinGet:
            if (!uint_le(1, n)) return false;
            return memo_get(n);
        case Opcode::LongBinGet:
            if (!uint_le(4, n)) return false;
            return memo_get(n);

        // -- framing --
        case Opcode::Proto:
            if (!uint_le(1, n)) return false;
            // Protocols 0 to 5 are accepted.
            if (n > 5) return fail(Error::Unsupported);
            proto_ = static_cast<int>(n);
            return true;
        case Opcode::Frame:  // a length hint; the frame may not reach past the pickle's end
            if (!uint_le(8, n)) return false;
            if (n >= kMaxLength) return fail(Error::Malformed);
            // The offset is taken after the 8 length bytes, so the frame counts from its first
            // content byte.
            frame_end_ = in_.offset() + n;
            return true;

        default:
            // Objects, extension codes, persistent ids, and out-of-band buffers:
            // NEXT_BUFFER needs buffers that pickle.loads is not given, and
            // picklers write READONLY_BUFFER only after it.
            return fail(Error::Unsupported);
    }
}

// ---- Reader ---------------------------------------------------------------

Reader::Reader(ByteSource& source, MemoryAllowance& memory)
    : input_(std::make_unique<Input>(source)), memory_(memory) {}

// Defined here, where Input is a complete type, as the unique_ptr member requires.
Reader::~Reader() = default;

// Each call builds a new Machine over the same Input, so a second read starts at the byte after
// the first STOP, with an empty stack and memo.
std::expected<Document, Error> Reader::read() { return Machine(*input_, memory_).run(); }

// After read, true when no byte follows the STOP, which lets a caller refuse data after the
// pickle.
std::expected<bool, Error> Reader::at_end() { return input_->at_end(); }

}  // namespace velkacq::pickle
