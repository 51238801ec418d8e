#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/pickle_reader.hpp"
#include "decimal_texts.hpp"
#include "pedestal_test_support.hpp"
#include "slow_build.hpp"

namespace {
#include "fixtures/pedestal_fixtures.inc"
}

using namespace velkacq;
using namespace velkacq::testing_support;
using pickle::Error;
using pickle::Kind;
using namespace std::string_view_literals;
using namespace std::string_literals;

namespace {

// Far more than any case here needs, unless it is about passing it.
constexpr std::uint64_t kAllowance = std::uint64_t{1} << 30;

std::expected<pickle::Document, Error> read_all(std::span<const std::uint8_t> bytes,
                                                std::size_t step = SIZE_MAX) {
    MemorySource source(bytes, step);
    MemoryAllowance memory(kAllowance);
    pickle::Reader reader(source, memory);
    auto doc = reader.read();
    if (doc) {
        auto end = reader.at_end();
        EXPECT_TRUE(end.has_value() && *end) << "bytes left after the pickle";
    }
    return doc;
}

void append_u64(std::string& s, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
}

}  // namespace

TEST(PickleReader, ValuesOfEveryKind) {
    // {"s": "é€", "b": b"\x00\xff", "i": -5, "f": 0.5, "n": None, "t": True,
    //  "big": 2**64, "l": [1], "u": (), "set": {2}, "fs": frozenset()}, protocol 4
    const std::string_view p =
        "\x80\x04}("
        "\x8c\x01"
        "s"
        "\x8c\x05\xc3\xa9\xe2\x82\xac"
        "\x8c\x01"
        "b"
        "C\x02\x00\xff"
        "\x8c\x01"
        "i"
        "J\xfb\xff\xff\xff"
        "\x8c\x01"
        "f"
        "G\x3f\xe0\x00\x00\x00\x00\x00\x00"
        "\x8c\x01"
        "n"
        "N"
        "\x8c\x01"
        "t"
        "\x88"
        "\x8c\x03"
        "big"
        "\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01"
        "\x8c\x01"
        "l"
        "]K\x01"
        "a"
        "\x8c\x01"
        "u"
        ")"
        "\x8c\x03"
        "set"
        "\x8f(K\x02\x90"
        "\x8c\x02"
        "fs"
        "(\x91"
        "u."sv;
    auto doc = read_all(span_of(p));
    ASSERT_TRUE(doc.has_value()) << static_cast<int>(doc.error());
    const auto pairs = doc->items(doc->root());
    ASSERT_EQ(pairs.size(), 22u);
    EXPECT_TRUE(doc->text_equals(pairs[1], "\xc3\xa9\xe2\x82\xac"));
    EXPECT_EQ(pairs[3].kind, Kind::Bytes);
    EXPECT_TRUE(doc->text_equals(pairs[3], std::string_view("\x00\xff", 2)));
    EXPECT_EQ(pairs[5].kind, Kind::Int);
    EXPECT_EQ(pairs[5].as_int(), -5);
    EXPECT_EQ(pairs[7].as_float(), 0.5);
    EXPECT_EQ(pairs[9].kind, Kind::None);
    EXPECT_EQ(pairs[11].kind, Kind::Bool);
    EXPECT_EQ(pairs[13].kind, Kind::BigInt);
    EXPECT_EQ(doc->items(pairs[15]).size(), 1u);
    EXPECT_EQ(pairs[17].kind, Kind::Tuple);
    EXPECT_EQ(pairs[19].kind, Kind::Set);
    EXPECT_EQ(doc->items(pairs[19])[0].as_int(), 2);
    EXPECT_EQ(pairs[21].kind, Kind::FrozenSet);
}

TEST(PickleReader, Protocol0TextAndBytes) {
    // Protocol 0 escapes backslash and newline; other Latin-1 bytes stand as they are.
    const std::string_view p =
        "(lVa\\u005cb\\u000ac\\u20ac\\U0001f600\xff\\\\u0041\n"
        "ac_codecs\nencode\n(V\xff\x00\nVlatin1\ntRa."sv;
    auto doc = read_all(span_of(p));
    ASSERT_TRUE(doc.has_value()) << static_cast<int>(doc.error());
    const auto items = doc->items(doc->root());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(doc->text_equals(items[0], "a\\b\nc\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xbf\\\\u0041"));
    EXPECT_EQ(items[1].kind, Kind::Bytes);
    EXPECT_TRUE(doc->text_equals(items[1], std::string_view("\xff\x00", 2)));
}

// The hex digits of \u, \U and \x escapes, in either case.
TEST(PickleReader, HexEscapesInEitherCase) {
    const std::string_view p = "(V\\u00E9\\u00e9\\U0001F600\\U0001f600\nS'\\x4a\\x4A\\x7e'\nt."sv;
    auto doc = read_all(span_of(p));
    ASSERT_TRUE(doc.has_value()) << static_cast<int>(doc.error());
    const auto items = doc->items(doc->root());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(doc->text_equals(items[0], "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80"));
    EXPECT_TRUE(doc->text_equals(items[1], "JJ~"));
}

TEST(PickleReader, MemoSharesMutableObjects) {
    // l = []; [l, l] with l filled after both references exist.
    auto doc =
        read_all(span_of("\x80\x02]q\x00(]q\x01h\x01"
                         "eh\x01K\x07"
                         "a0."sv));
    ASSERT_TRUE(doc.has_value());
    const auto outer = doc->items(doc->root());
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(outer[0].bits, outer[1].bits);
    ASSERT_EQ(doc->items(outer[0]).size(), 1u);
    EXPECT_EQ(doc->items(outer[1])[0].as_int(), 7);
}

// The same outcome whether the bytes arrive whole or one at a time.
TEST(PickleReader, ByteAtATimeMatchesWhole) {
    for (const auto& f : kPickleFixtures) {
        auto whole = read_all(span_of(f.bytes));
        auto trickle = read_all(span_of(f.bytes), 1);
        ASSERT_EQ(whole.has_value(), trickle.has_value()) << f.name << " " << f.protocol;
        if (whole)
            EXPECT_EQ(whole->root().kind, trickle->root().kind) << f.name;
        else
            EXPECT_EQ(whole.error(), trickle.error()) << f.name << " " << f.protocol;
    }
}

TEST(PickleReader, DeepNestingWithoutRecursion) {
    constexpr std::size_t depth = 1'000'000;
    // [[[...]]] built as EMPTY_LIST * depth, APPEND * (depth - 1).
    std::string lists = "\x80\x02";
    lists.append(depth, ']');
    lists.append(depth - 1, 'a');
    lists.push_back('.');
    // ((...),) nested tuples inside a frozenset: hashability follows the chain.
    std::string tuples = "\x80\x04(";
    tuples.push_back(')');
    tuples.append(depth, '\x85');
    tuples += "\x91.";
    // MARK after MARK, never closed.
    std::string marks(depth, '(');
    marks += "N.";
    for (const std::string* p : {&lists, &tuples, &marks}) {
        auto doc = read_all(span_of(*p));
        ASSERT_TRUE(doc.has_value()) << static_cast<int>(doc.error());
    }
    auto doc = read_all(span_of(lists));
    pickle::Value v = doc->root();
    std::size_t levels = 1;
    while (!doc->items(v).empty()) {
        v = doc->items(v)[0];
        ++levels;
    }
    EXPECT_EQ(levels, depth);
}

TEST(PickleReader, DeclaredLengthsDoNotAllocate) {
    constexpr std::uint64_t huge = std::uint64_t{1} << 62;
    struct Case {
        const char* name;
        std::string bytes;
        Error error;
    };
    std::vector<Case> cases;
    const auto with_length = [](std::string_view op, std::uint64_t n, int width) {
        std::string s(op);
        append_u64(s, n, width);
        return s + "abc";
    };
    cases.push_back({"BINUNICODE8", with_length("\x8d", huge, 8), Error::Truncated});
    cases.push_back({"BINBYTES8", with_length("\x8e", huge, 8), Error::Truncated});
    cases.push_back({"BYTEARRAY8", with_length("\x96", huge, 8), Error::Truncated});
    cases.push_back({"BYTEARRAY8 beyond 2^63", with_length("\x96", ~std::uint64_t{0}, 8), Error::Malformed});
    cases.push_back({"BINUNICODE8 beyond 2^63", with_length("\x8d", ~std::uint64_t{0}, 8), Error::Malformed});
    cases.push_back({"BINUNICODE", with_length("X", 0xFFFFFFFF, 4), Error::Truncated});
    cases.push_back({"BINBYTES", with_length("B", 0xFFFFFFFF, 4), Error::Truncated});
    cases.push_back({"BINSTRING", with_length("T", 0x7FFFFFFF, 4), Error::Truncated});
    cases.push_back({"LONG4", with_length("\x8b", 0x7FFFFFFF, 4), Error::Truncated});
    std::string frame = "\x80\x04\x95";
    append_u64(frame, huge, 8);
    cases.push_back({"FRAME", frame + "N.", Error::Truncated});
    cases.push_back({"long UNICODE line", "V" + std::string(1 << 20, 'x'), Error::Truncated});
    cases.push_back({"long GLOBAL line", "c" + std::string(1 << 20, 'x') + "\nset\n)R.", Error::RefusedName});
    cases.push_back({"long FLOAT line", "F" + std::string(1 << 20, '1') + "\n.", Error::Malformed});
    for (const auto& c : cases) {
        auto doc = read_all(span_of(c.bytes));
        ASSERT_FALSE(doc.has_value()) << c.name;
        EXPECT_EQ(doc.error(), c.error) << c.name;
    }

    // A long INT line is read without keeping its digits.
    std::string digits = "I" + std::string(1 << 20, '9') + "\n.";
    auto big = read_all(span_of(digits));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->root().kind, Kind::BigInt);
}

TEST(PickleReader, CallsCannotCopyAMemoizedArgumentOverAndOver) {
    // l = [1] * 100000, then set(l) again and again for seven bytes each.
    std::string sets(std::string_view("\x80\x02]q\x00(", 6));
    for (int i = 0; i < 100000; ++i) sets += "K\x01";
    sets +=
        "e0c__builtin__\nset\nq\x01"
        "0";
    for (int i = 0; i < 1000; ++i) sets += "h\x01h\x00\x85R0"sv;
    sets += "N.";
    // s = "a" * 2**20, then _codecs.encode(s, "latin1") `calls` times: each
    // call copies all of s, kept or not, and the first alone fits in the
    // bytes read.
    const auto encodes = [](int calls) {
        std::string p = "\x80\x02X";
        append_u64(p, std::uint64_t{1} << 20, 4);
        p.append(std::size_t{1} << 20, 'a');
        p += "q\x00"
             "0c_codecs\nencode\nq\x01"
             "0X\x06\x00\x00\x00latin1q\x02"
             "0"sv;
        for (int i = 0; i < calls; ++i) p += "h\x01h\x00h\x02\x86R0"sv;
        return p + "N.";
    };
    struct Case {
        const char* name;
        std::string pickle;
        bool refused;
    };
    const Case cases[] = {
        {"set of a list, over and over", sets, true},
        {"latin1 of a long str, once", encodes(1), false},
        {"latin1 of a long str, twice", encodes(2), true},
    };
    for (const auto& c : cases) {
        auto doc = read_all(span_of(c.pickle));
        ASSERT_EQ(doc.has_value(), !c.refused) << c.name;
        if (!doc) {
            EXPECT_EQ(doc.error(), Error::TooLarge) << c.name;
        }
    }
}

// Every opcode that makes the reader hold more takes it from the allowance
// first, counted as the heap hands it out: a few bytes of pickle per node,
// stack entry, mark, memo entry or kept text cannot hold more than allowed,
// and what is held never passes what was counted by much.
TEST(PickleReader, WhatIsHeldIsTakenFromTheAllowance) {
    constexpr std::size_t kN = 2'000'000;
    const auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        s.reserve(piece.size() * n);
        for (std::size_t k = 0; k < n; ++k) s += piece;
        return s;
    };
    struct Case {
        const char* name;
        std::string pickle;
    };
    const std::string text32 = "\x8c\x20" + std::string(32, 't');
    const Case cases[] = {
        {"empty lists in a list", "](" + repeat("]", kN) + "e."},
        {"empty tuples on the stack", repeat(")", kN) + "N."},
        {"nones in a tuple", "(" + repeat("N", kN) + "t."},
        {"marks", repeat("(", kN) + "N."},
        {"memo entries", "N" + repeat("\x94", kN) + "."},
        {"appended ints", "]" +
                              repeat("K\x01"
                                     "a",
                                     kN) +
                              "."},
        {"dict items", "}" + repeat("K\x01K\x01s", kN) + "."},
        {"texts kept in a list", "](" + repeat(text32, kN / 4) + "e."},
    };
    // The reader's fixed buffers come on top of what it counts.
    const auto expect_held_below_counted = [](const PeakGrowth& growth, std::uint64_t counted) {
        if (!kSanitized) expect_growth_below(growth, counted + counted / 8 + (std::uint64_t{4} << 20));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Refused, having held no more than the allowance on the way.
            const PeakGrowth growth;
            MemoryAllowance memory(std::uint64_t{16} << 20);
            MemorySource source(span_of(c.pickle));
            pickle::Reader reader(source, memory);
            const auto doc = reader.read();
            ASSERT_FALSE(doc.has_value()) << c.name;
            EXPECT_EQ(doc.error(), Error::TooLarge) << c.name;
            expect_held_below_counted(growth, memory.limit());
        }
        const PeakGrowth growth;
        MemoryAllowance memory(kAllowance);
        MemorySource source(span_of(c.pickle));
        pickle::Reader reader(source, memory);
        const auto doc = reader.read();
        ASSERT_TRUE(doc.has_value()) << c.name << " " << static_cast<int>(doc.error());
        EXPECT_GT(memory.used(), std::uint64_t{16} << 20) << c.name;
        expect_held_below_counted(growth, memory.used());
    }
}

TEST(PickleReader, SparseMemoIndices) {
    // The largest LONG_BINPUT index, and a PUT index near 2^63.
    auto doc =
        read_all(span_of("K\x05r\xff\xff\xff\xff"
                         "0j\xff\xff\xff\xff."sv));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->root().as_int(), 5);
    auto put = read_all(span_of("K\x06p9223372036854775807\n0g9223372036854775807\n."));
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->root().as_int(), 6);
    auto beyond = read_all(span_of("K\x06p9223372036854775808\n."));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), Error::BadMemo);
    // MEMOIZE takes the next index after the entries already set.
    auto memoize =
        read_all(span_of("\x80\x04K\x01\x94K\x02\x94"
                         "00(h\x00h\x01l."sv));
    ASSERT_TRUE(memoize.has_value());
    const auto items = memoize->items(memoize->root());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].as_int(), 1);
    EXPECT_EQ(items[1].as_int(), 2);
}

TEST(PickleReader, StopsAtStop) {
    MemorySource source(span_of("N.N."));
    MemoryAllowance memory(kAllowance);
    pickle::Reader reader(source, memory);
    auto first = reader.read();
    ASSERT_TRUE(first.has_value());
    auto end = reader.at_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(*end);
}

namespace {

// A pickle whose long runs of a repeated pattern are made as they are
// pulled, so that a value of gigabytes costs the test no memory either.
class RunSource final : public pickle::ByteSource {
public:
    struct Part {
        std::string pattern;
        std::uint64_t repeat = 1;
    };
    explicit RunSource(std::vector<Part> parts) : parts_(std::move(parts)) {}

    std::optional<std::size_t> pull(std::span<std::uint8_t> out) override {
        std::size_t filled = 0;
        while (filled < out.size() && part_ < parts_.size()) {
            const Part& p = parts_[part_];
            if (at_ == p.pattern.size() * p.repeat) {
                ++part_;
                at_ = 0;
                continue;
            }
            // From a block of whole patterns, entered at the current phase.
            const std::string& block = block_of(p.pattern);
            const std::size_t phase = static_cast<std::size_t>(at_ % p.pattern.size());
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
                {out.size() - filled, block.size() - phase, p.pattern.size() * p.repeat - at_}));
            std::memcpy(out.data() + filled, block.data() + phase, take);
            at_ += take;
            filled += take;
        }
        return filled;
    }

private:
    const std::string& block_of(const std::string& pattern) {
        if (block_pattern_ != pattern) {
            block_pattern_ = pattern;
            block_.clear();
            while (block_.size() < 65536) block_ += pattern;
        }
        return block_;
    }

    std::vector<Part> parts_;
    std::string block_pattern_;
    std::string block_;
    std::size_t part_ = 0;
    std::uint64_t at_ = 0;
};

using Part = RunSource::Part;

std::string le(std::uint64_t v, int bytes) {
    std::string s;
    append_u64(s, v, bytes);
    return s;
}

}  // namespace

// Values nobody reads pass through without being held: only their length
// stays, so the reader's memory does not grow with them, and none is taken
// for the text it begins with.
TEST(PickleReader, LongTextsAreNotHeld) {
    const PeakGrowth growth;
    constexpr std::uint64_t kHuge = (std::uint64_t{1} << 32) + 5;  // past 32-bit lengths
    constexpr std::uint64_t kBig = std::uint64_t{4} << 20;
    const std::string e_acute = "\xc3\xa9";
    const std::string data4 =
        "\x8c\x04"
        "data]K\x01"
        "au.";  // "data": [1] }
    const std::string data2 =
        "X\x04\x00\x00\x00"s
        "data]K\x01"
        "au.";
    const std::string data0 = "Vdata\n(lI1\nas.";
    // The first kKeptText bytes of `unit` repeated.
    const auto head = [](std::string_view unit) {
        std::string s;
        while (s.size() < pickle::kKeptText) s += unit;
        return s.substr(0, pickle::kKeptText);
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
        Kind kind;         // of the value under "junk"
        std::string head;  // its first kKeptText bytes
    };
    const std::vector<Case> cases = {
        {"BINBYTES8",
         {{"\x80\x04}(\x8c\x04junk\x8e" + le(kHuge, 8)}, {"\0"s, kHuge}, {data4}},
         Kind::Bytes,
         head("\0"s)},
        {"BINUNICODE8",
         {{"\x80\x04}(\x8c\x04junk\x8d" + le(kBig, 8)}, {"a", kBig}, {data4}},
         Kind::Str,
         head("a")},
        {"BINUNICODE",
         {{"\x80\x04}(\x8c\x04junkX" + le(2 * kBig, 4)}, {e_acute, kBig}, {data4}},
         Kind::Str,
         head(e_acute)},
        {"BINSTRING",
         {{"}(U\x04junkT" + le(kBig, 4)},
          {"b", kBig},
          {"U\x04"
           "data]K\x01"
           "au."}},
         Kind::Str,
         head("b")},
        {"UNICODE", {{"(dVjunk\nV"}, {"\\u00e9", kBig}, {"\\\\\nsVdata\n(lI1\nas."}}, Kind::Str, head(e_acute)},
        {"STRING", {{"(dVjunk\nS'"}, {"d\\t", kBig}, {"'\ns"}, {data0}}, Kind::Str, head("d\t")},
        {"latin1 bytes of protocol 2",
         {{"\x80\x02}(X\x04\x00\x00\x00junkc_codecs\nencode\nX"s + le(2 * kBig, 4)},
          {e_acute, kBig},
          {"X\x06\x00\x00\x00latin1\x86R"s},
          {data2}},
         Kind::Bytes,
         head("\xe9")},
    };
    for (const auto& c : cases) {
        RunSource source(c.parts);
        MemoryAllowance memory(kAllowance);
        pickle::Reader reader(source, memory);
        auto doc = reader.read();
        ASSERT_TRUE(doc.has_value()) << c.name << " " << static_cast<int>(doc.error());
        auto end = reader.at_end();
        EXPECT_TRUE(end.has_value() && *end) << c.name;
        const auto pairs = doc->items(doc->root());
        ASSERT_EQ(pairs.size(), 4u) << c.name;
        EXPECT_TRUE(doc->text_equals(pairs[0], "junk")) << c.name;
        EXPECT_EQ(pairs[1].kind, c.kind) << c.name;
        EXPECT_FALSE(doc->text_equals(pairs[1], c.head)) << c.name;
        EXPECT_FALSE(doc->text_equals(pairs[1], "")) << c.name;
        EXPECT_TRUE(doc->text_equals(pairs[2], "data")) << c.name;
        ASSERT_EQ(doc->items(pairs[3]).size(), 1u) << c.name;
    }
    // Nothing above held a value: the largest alone is 4 GiB.
    expect_growth_below(growth, std::uint64_t{1} << 30);
}

// What a long text must be is still checked to its last byte.
TEST(PickleReader, LongTextsAreCheckedWhole) {
    constexpr std::uint64_t kBig = std::uint64_t{4} << 20;
    struct Case {
        const char* name;
        std::vector<Part> parts;
        Error error;
    };
    const std::vector<Case> cases = {
        {"str that ends in half a character",
         {{"\x80\x04\x8d" + le(kBig + 1, 8)}, {"a", kBig}, {"\xc3."}},
         Error::Malformed},
        {"str with a bad byte deep inside",
         {{"X" + le(kBig + 1, 4)}, {"a", kBig / 2}, {"\xff"}, {"a", kBig / 2}, {"."}},
         Error::Malformed},
        {"Python 2 str that is not ASCII", {{"T" + le(kBig + 1, 4)}, {"a", kBig}, {"\x80."}}, Error::Malformed},
        {"bytes cut short", {{"\x80\x04\x8e" + le(kBig + 1, 8)}, {"\0"s, kBig}}, Error::Truncated},
        {"UNICODE line with a bad escape", {{"V"}, {"a", kBig}, {"\\u00zz\n."}}, Error::Malformed},
        {"UNICODE line without its end", {{"V"}, {"\\u00e9", kBig}}, Error::Truncated},
        {"STRING line without its closing quote", {{"S'"}, {"a", kBig}, {"\n."}}, Error::Malformed},
        {"STRING line with a bad escape", {{"S'"}, {"a", kBig}, {"\\x4'\n."}}, Error::Malformed},
        {"latin1 of a code point above U+00FF",
         {{"c_codecs\nencode\nX" + le(2 * kBig + 3, 4)},
          {"\xc3\xa9", kBig},
          {"\xe2\x82\xac"},
          {"X\x06\x00\x00\x00latin1\x86R."s}},
         Error::Malformed},
        {"builtin named by a long str",
         {{"\x80\x04\x8c\x08"
           "builtins"
           "\x8d" +
           le(kBig + 3, 8)},
          {" ", kBig},
          {"set\x93)R."}},
         Error::RefusedName},
    };
    for (const auto& c : cases) {
        RunSource source(c.parts);
        MemoryAllowance memory(kAllowance);
        pickle::Reader reader(source, memory);
        auto doc = reader.read();
        ASSERT_FALSE(doc.has_value()) << c.name;
        EXPECT_EQ(doc.error(), c.error) << c.name;
    }
}

// Short texts keep their content; a longer one is not taken for its head.
TEST(PickleReader, TextsUpToTheKeptLengthAreKept) {
    for (const std::size_t n : {std::size_t{0}, pickle::kKeptText - 1, pickle::kKeptText, pickle::kKeptText + 1,
                                2 * pickle::kKeptText, 2 * pickle::kKeptText + 1}) {
        const std::string text(n, 'x');
        for (const char op : {'X', 'B'}) {
            std::string p(1, op);
            p += le(n, 4);
            p += text;
            p += '.';
            auto doc = read_all(span_of(p));
            ASSERT_TRUE(doc.has_value());
            if (n <= pickle::kKeptText) {
                EXPECT_TRUE(doc->text_equals(doc->root(), text)) << op << " " << n;
                continue;
            }
            for (const std::size_t head : {std::size_t{0}, pickle::kKeptText})
                EXPECT_FALSE(doc->text_equals(doc->root(), text.substr(0, head)))
                    << op << " " << n << " " << head;
        }
    }
    // latin1 bytes made of a str twice their length are still kept.
    std::string e64;
    for (std::size_t i = 0; i < pickle::kKeptText; ++i) e64 += "\\u00e9";
    auto doc = read_all(span_of("c_codecs\nencode\n(V" + e64 + "\nVlatin1\ntR."));
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(doc->text_equals(doc->root(), std::string(pickle::kKeptText, '\xe9')));
}

// A list of many BINFLOATs: the same values however the bytes arrive, and a
// run cut short anywhere is Truncated.
TEST(PickleReader, FloatRunsAcrossBuffers) {
    constexpr std::size_t kFloats = 20000;  // well past one buffer of the reader
    std::string bytes = "\x80\x04]("s;
    for (std::size_t k = 0; k < kFloats; ++k) {
        bytes.push_back('G');
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(0.25 * static_cast<double>(k) - 7.0);
        for (int b = 7; b >= 0; --b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
        if (k % 1000 == 999)
            bytes +=
                "K\x01"
                "0"s;  // another opcode between runs
    }
    bytes += "e."s;
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
        auto doc = read_all(span_of(bytes), step);
        ASSERT_TRUE(doc.has_value()) << step;
        const auto items = doc->items(doc->root());
        ASSERT_EQ(items.size(), kFloats) << step;
        for (std::size_t k = 0; k < kFloats; ++k) {
            ASSERT_EQ(items[k].kind, Kind::Float);
            ASSERT_EQ(items[k].as_float(), 0.25 * static_cast<double>(k) - 7.0) << step << " " << k;
        }
    }
    for (const std::size_t cut : {std::size_t{4}, std::size_t{12}, std::size_t{65540}, bytes.size() - 3}) {
        auto doc = read_all(span_of(std::string_view(bytes).substr(0, cut)));
        ASSERT_FALSE(doc.has_value()) << cut;
        EXPECT_EQ(doc.error(), Error::Truncated) << cut;
    }
}

namespace {

struct FloatLineCase {
    const char* name;
    std::vector<Part> line;       // between 'F' and '\n'
    std::optional<double> value;  // none: Malformed
};

// Each line as the whole pickle "F<line>\n.", handed over in its parts.
void check_float_lines(const std::vector<FloatLineCase>& cases) {
    for (const auto& c : cases) {
        std::vector<Part> parts = {{"F"}};
        parts.insert(parts.end(), c.line.begin(), c.line.end());
        parts.push_back({"\n."});
        RunSource source(parts);
        MemoryAllowance memory(kAllowance);
        pickle::Reader reader(source, memory);
        auto doc = reader.read();
        if (!c.value) {
            ASSERT_FALSE(doc.has_value()) << c.name;
            EXPECT_EQ(doc.error(), Error::Malformed) << c.name;
            continue;
        }
        ASSERT_TRUE(doc.has_value()) << c.name << " " << static_cast<int>(doc.error());
        ASSERT_EQ(doc->root().kind, Kind::Float) << c.name;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(doc->root().as_float()), std::bit_cast<std::uint64_t>(*c.value))
            << c.name;
    }
}

}  // namespace

// FLOAT lines of any length give the double that pickle.loads gives for
// their text, correctly rounded, without being held.
TEST(PickleReader, FloatLinesOfAnyLength) {
    constexpr std::uint64_t kLong = std::uint64_t{1} << 20;
    // Exactly halfway between 1 and the next double: it rounds to even.
    const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
    const double above_one = std::nextafter(1.0, 2.0);
    const std::vector<FloatLineCase> cases = {
        {"halfway", {{halfway}}, 1.0},
        {"halfway, then zeros", {{halfway}, {"0", kLong}}, 1.0},
        {"halfway, then zeros and a digit", {{halfway}, {"0", kLong}, {"1"}}, above_one},
        {"just below halfway, with many digits",
         {{halfway.substr(0, halfway.size() - 1) + "4"}, {"9", kLong}},
         1.0},
        {"leading zeros of the fraction", {{"0."}, {"0", kLong}, {"1e1048577"}}, 1.0},
        {"trailing zeros of the integer", {{"1"}, {"0", kLong}, {"e-1048576"}}, 1.0},
        {"leading zeros of the integer", {{"-"}, {"0", kLong}, {".5"}}, -0.5},
        {"leading zeros of the exponent", {{"1e"}, {"0", kLong}, {"7"}}, 1e7},
        {"an exponent of many digits", {{"1e-"}, {"9", kLong}}, 0.0},
        {"many digits that overflow", {{"1"}, {"0", kLong}}, std::nullopt},
        {"a long exponent that overflows", {{"1e+"}, {"9", kLong}}, std::nullopt},
        {"a bad character at the end", {{"1"}, {"0", kLong}, {"x"}}, std::nullopt},
        {"a second point", {{"1."}, {"0", kLong}, {".5"}}, std::nullopt},
        {"an exponent without digits", {{"1"}, {"0", kLong}, {"e"}}, std::nullopt},
        {"inf then more", {{"inf"}, {"0", kLong}}, std::nullopt},
    };
    check_float_lines(cases);
}

// pickle.loads is stricter than float(): no spaces, no underscores, and
// overflow is an error rather than infinity.
TEST(PickleReader, FloatLinesThatOnlyFloatTakes) {
    const std::vector<FloatLineCase> cases = {
        {"a space before", {{" 1.5"}}, std::nullopt},      {"a space after", {{"1.5 "}}, std::nullopt},
        {"an underscore", {{"1_5"}}, std::nullopt},        {"overflow", {{"1e400"}}, std::nullopt},
        {"negative overflow", {{"-1e400"}}, std::nullopt}, {"underflow", {{"1e-400"}}, 0.0},
        {"infinity by name", {{"-Infinity"}}, -HUGE_VAL},
    };
    check_float_lines(cases);
}

// Python refuses a float of more than 10^9 digits after the point, or of
// more than 10^9 digits from its first non-zero one, whatever it is worth.
TEST(PickleReader, FloatLinesOfTooManyDigits) {
    const PeakGrowth growth;
    constexpr std::uint64_t kLimit = 1'000'000'000;
    const std::vector<FloatLineCase> cases = {
        {"10^9 digits after the point", {{"0."}, {"0", kLimit - 1}, {"1"}}, 0.0},
        {"one more", {{"0."}, {"0", kLimit}, {"1"}}, std::nullopt},
        {"10^9 significant digits", {{"1"}, {"0", kLimit - 1}, {"e-999999999"}}, 1.0},
        {"one more", {{"1"}, {"0", kLimit}, {"e-1000000000"}}, std::nullopt},
    };
    check_float_lines(cases);
    expect_growth_below(growth, std::uint64_t{1} << 30);
}

// FLOAT lines of every shape give what strtod reads when it reads the whole
// line, sign and inf or nan included (no nan payload, no overflow), and fail
// otherwise, however the bytes arrive.
TEST(PickleReader, FloatLinesMatchStrtodOnRandomTexts) {
    TextMaker maker(0x666c6f6174);
    int failures = 0;
    for (int i = 0; i < 100'000 && failures < 20; ++i) {
        const std::string text = maker.make();
        const StrtodReading r = strtod_reading(text);
        const bool accepted = r.length > 0 && r.length == text.size() && text.find('(') == std::string::npos &&
                              !(r.out_of_range && r.value != 0);
        const std::string p = "F" + text + "\n.";
        const auto doc = read_all(span_of(p), i % 3 == 0 ? SIZE_MAX : 1 + i % 7);
        const bool same = accepted ? doc.has_value() && doc->root().kind == Kind::Float &&
                                         std::bit_cast<std::uint64_t>(doc->root().as_float()) ==
                                             std::bit_cast<std::uint64_t>(r.value)
                                   : !doc.has_value() && doc.error() == Error::Malformed;
        if (!same) {
            ++failures;
            ADD_FAILURE() << '"' << text << "\": "
                          << (doc ? "read " + std::to_string(doc->root().as_float())
                                  : "error " + std::to_string(static_cast<int>(doc.error())))
                          << (accepted ? ", strtod " + std::to_string(r.value) : ", strtod refuses");
        }
    }
}

// Protocol 5 writes a bytearray with an opcode of its own; it may stand
// wherever a value nobody reads may, but it is not hashable.
TEST(PickleReader, ByteArrays) {
    const PeakGrowth growth;
    const auto bytearray8 = [](std::string_view content) {
        return "\x96" + le(content.size(), 8) + std::string(content);
    };
    // {"a": bytearray(b"xy"), "b": [<the same>, <the same>]}
    auto doc =
        read_all(span_of("\x80\x05}(\x8c\x01"
                         "a" +
                         bytearray8("xy") +
                         "\x94\x8c\x01"
                         "b](h\x00h\x00"
                         "eu."s));
    ASSERT_TRUE(doc.has_value()) << static_cast<int>(doc.error());
    const auto pairs = doc->items(doc->root());
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1].kind, Kind::ByteArray);
    const auto shared = doc->items(pairs[3]);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0].bits, pairs[1].bits);
    EXPECT_EQ(shared[1].bits, pairs[1].bits);

    struct Refused {
        const char* name;
        std::string bytes;
    };
    const Refused refused[] = {
        {"dict key", "}" + bytearray8("k") + "K\x01s."},
        {"set element", "\x8f(" + bytearray8("") + "\x90."},
        {"frozenset element", "(" + bytearray8("") + "\x91."},
        {"inside a tuple key", "}" + bytearray8("") + "\x85K\x01s."},
    };
    for (const auto& c : refused) {
        auto got = read_all(span_of(c.bytes));
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), Error::WrongType) << c.name;
    }

    // Past 4 GiB, read through without being held.
    constexpr std::uint64_t kHuge = (std::uint64_t{1} << 32) + 5;
    RunSource source({{"\x80\x05}(\x8c\x04junk\x96" + le(kHuge, 8)},
                      {"\xab", kHuge},
                      {"\x8c\x04"
                       "data]u."}});
    MemoryAllowance memory(kAllowance);
    pickle::Reader reader(source, memory);
    auto big = reader.read();
    ASSERT_TRUE(big.has_value()) << static_cast<int>(big.error());
    EXPECT_EQ(big->items(big->root())[1].kind, Kind::ByteArray);
    expect_growth_below(growth, std::uint64_t{1} << 30);
}
