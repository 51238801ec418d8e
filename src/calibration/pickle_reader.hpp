// A pickle reader for plain values: None, bool, int, float, str, bytes,
// tuple, list, dict, set and frozenset, in every protocol from 0 to 5, and
// the bytearray of protocol 5's own opcode. It resolves only the builtin
// names that the standard encodings of those values use, refuses every other
// name, and executes nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/memory_allowance.hpp"

namespace velkacq::pickle {

enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,     // fits in signed 64 bits
    BigInt,  // an int outside the signed 64-bit range; only its existence is kept
    Float,
    Str,
    Bytes,
    Tuple,
    List,
    Dict,
    Set,
    FrozenSet,
    ByteArray,  // protocol 5's bytearray: its content is not kept; unhashable
    Builtin,    // one of the accepted builtin callables, not called
};

inline bool is_sequence(Kind kind) {
    return kind == Kind::Tuple || kind == Kind::List || kind == Kind::Set || kind == Kind::FrozenSet;
}

// None, Bool, Int, BigInt, Float and Builtin are held in the value itself;
// every other kind refers to an object of its Document, so that repeated
// references (the memo) share one object.
struct Value {
    Kind kind = Kind::None;
    std::uint64_t bits = 0;

    std::int64_t as_int() const { return static_cast<std::int64_t>(bits); }
    double as_float() const { return std::bit_cast<double>(bits); }
};

// Every Str and Bytes value of at most this many bytes keeps its text;
// longer ones may keep only their length. Callers compare keys and builtin
// names, never long texts, and a pickle may hold gigabytes of a string that
// nobody reads.
inline constexpr std::size_t kKeptText = 64;

// The values that one pickle built.
class Document {
public:
    Value root() const { return root_; }

    // Whether a Str (as UTF-8; lone surrogates in their three-byte forms) or
    // Bytes value holds exactly `s`, kept or not; `s` is at most kKeptText
    // bytes long.
    bool text_equals(Value v, std::string_view s) const;

    // The elements of a Tuple, List, Set or FrozenSet in the order the pickle
    // stores them; for a Dict, its keys and values alternating, in the order
    // of insertion (a key set twice appears twice).
    std::span<const Value> items(Value v) const;

private:
    friend class Machine;
    struct Object {
        Kind kind = Kind::None;
        bool hashable = true;           // for a tuple: every element is hashable
        bool text_kept = true;          // Str and Bytes: `text` is the whole content
        bool latin1 = true;             // Str: no code point above U+00FF
        std::uint64_t size = 0;         // Str and Bytes: length in bytes
        std::uint64_t code_points = 0;  // Str
        std::string text;
        std::vector<Value> items;
    };
    std::vector<Object> objects_;
    Value root_;
};

enum class Error : std::uint8_t {
    SourceFailed,    // the byte source reported a failure
    Truncated,       // the bytes end inside the pickle
    Unsupported,     // an opcode this reader does not accept, or an unknown protocol
    RefusedName,     // a global other than the accepted builtins
    Malformed,       // an argument that cannot be decoded
    StackUnderflow,  // an opcode needs more values than stand above the mark
    NoMark,
    BadMemo,    // a memo index that is missing or out of range
    WrongType,  // e.g. APPEND to a non-list, an unhashable set element
    TooLarge,   // more memory than the allowance, or calls that copy far more than the pickle's own bytes
};

// Where the reader pulls its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills the front of `out` (never empty) and returns the count; 0 at the
    // end; nullopt when the source fails.
    virtual std::optional<std::size_t> pull(std::span<std::uint8_t> out) = 0;
};

// Reads pickles from a source through a small buffer. What reading holds
// (the Document's objects, their items and texts, and the stack, marks and
// memo on the way) is taken from `memory` before it is allocated and never
// given back; only the buffer is outside it. Passing it fails with TooLarge.
class Reader {
public:
    Reader(ByteSource& source, MemoryAllowance& memory);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads one pickle, up to and including its STOP opcode.
    std::expected<Document, Error> read();

    // Whether the source holds nothing more; asks the source once more when
    // the buffer is used up.
    std::expected<bool, Error> at_end();

    class Input;

private:
    std::unique_ptr<Input> input_;
    MemoryAllowance& memory_;
};

}  // namespace velkacq::pickle
