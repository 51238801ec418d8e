/*
 * Tests loading pedestal tables from gzip-compressed pickles, reading them from files, and
 * subtracting them from decoded events. Fixtures from pedestal_fixtures.inc supply raw pickles per
 * protocol (a negative protocol marks one written by hand) and ready gzip files. Each load's
 * result is matched against either a channel/window/sample float table or a failure kind with an
 * optional pickle error. Further tests build pickles byte by byte to probe nesting depth, key
 * matching and size ceilings, compare loads from an open file with loads from memory, and check
 * subtract_pedestals and pedestals_outcome on small events.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include "calibration/pedestals.hpp"
#include "pedestal_test_support.hpp"
#include "temp_folder.hpp"

namespace {
#include "fixtures/pedestal_fixtures.inc"
}

using namespace velkacq;
using namespace velkacq::testing_support;
namespace fs = std::filesystem;
using Data = std::vector<std::vector<std::vector<float>>>;
using Kind = PedestalsLoadErrorKind;
using PickleError = pickle::Error;
using namespace std::string_view_literals;
using namespace std::string_literals;

namespace {

// One channel with two windows of two samples. It is what the "dict_str" fixtures load to and what
// the worked subtraction uses.
const Data kExample = {{{1.0f, 2.0f}, {3.0f, 4.0f}}};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFltMax = std::numeric_limits<float>::max();

// Exact equality, -0.0 told from 0.0, any NaN equal to any NaN.
bool same_data(const Data& a, const Data& b) {
    // Sizes are compared at every level first, so the element loops never index past the shorter
    // side.
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].size() != b[c].size()) return false;
        for (std::size_t w = 0; w < a[c].size(); ++w) {
            if (a[c][w].size() != b[c][w].size()) return false;
            for (std::size_t s = 0; s < a[c][w].size(); ++s) {
                const float x = a[c][w][s];
                const float y = b[c][w][s];
                // A NaN against a number falls through to the bit test and fails there.
                if (std::isnan(x) && std::isnan(y)) continue;
                // Bit patterns are what tell -0.0 from 0.0, which == would call equal.
                if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(y)) return false;
            }
        }
    }
    return true;
}

// An expected failure. pickle is set only when the exact pickle error must match too.
struct Fails {
    Kind kind;
    std::optional<PickleError> pickle = std::nullopt;
};
using Expect = std::variant<Data, Fails>;

// Shape failures carry no pickle cause, so check compares only the kind.
Fails shape() { return {Kind::Shape}; }
Fails refused(PickleError e) { return {Kind::Pickle, e}; }

// Built once and keyed by fixture name. Every protocol's fixture of one name shares that name's
// row.
const std::map<std::string_view, Expect>& expectations() {
    // A Data row must load to exactly that table, and a Fails row must fail with that kind. Of the
    // paired rows, the _skipped ones load kExample while their _leaf twins fail on shape. "none"
    // is the one row failing as NoPedestals rather than Shape. Every row must be used by some
    // fixture and every fixture must have a row, which ShapesAcrossProtocols checks both ways.
    static const std::map<std::string_view, Expect> table = {
        // top-level shapes
        {"dict_str", kExample},
        {"dict_bytes", kExample},
        {"dict_extra_keys", kExample},
        {"dict_int_key", shape()},
        {"dict_none_key", shape()},
        {"dict_tuple_key", shape()},
        {"dict_no_data", shape()},
        {"dict_empty", shape()},
        {"dict_str_and_bytes_data", shape()},
        {"tuple_first", kExample},
        {"list_first", kExample},
        {"set_first", kExample},
        {"frozenset_first", kExample},
        {"empty_list", shape()},
        {"empty_tuple", shape()},
        {"empty_set", shape()},
        {"empty_frozenset", shape()},
        {"none", Fails{Kind::NoPedestals}},
        {"top_int", shape()},
        {"top_float", shape()},
        {"top_str", shape()},
        {"top_bytes", shape()},
        {"top_bool", shape()},
        // leaves
        {"leaves_numbers", Data{{{3.0f, 3.5f, -7.0f, 0.0f, 9223372036854775808.0f, -9223372036854775808.0f,
                                  // 2^60 + 2^36 + 1 rounds up; through a double it would round to 2^60.
                                  1152921642045800448.0f, 300.0f, 70000.0f}}}},
        {"leaves_special", Data{{{kInf, -kInf, -0.0f, kInf, -kInf, 0.0f, kInf, kFltMax, kFltMax, kNaN}}}},
        {"leaf_true", shape()},
        {"leaf_false", shape()},
        {"leaf_none", shape()},
        {"leaf_str", shape()},
        {"leaf_bytes", shape()},
        {"leaf_2_pow_63", shape()},
        {"leaf_below_int64", shape()},
        {"leaf_huge_int", shape()},
        {"leaf_list", shape()},
        {"leaf_dict", shape()},
        // levels
        {"data_not_sequence", shape()},
        {"data_str", shape()},
        {"data_dict", shape()},
        {"channel_not_sequence", shape()},
        {"row_not_sequence", shape()},
        {"row_dict", shape()},
        {"empty_levels", Data{{}, {{}}, {{}, {1.0f}}}},
        {"no_channels", Data{}},
        {"set_levels", Data{{{1.0f, 2.0f}}, {{3.0f}}, {{1.5f, 2.5f}}}},
        {"memo_shared", Data{{{1, 2}, {1, 2}}, {{1, 2}, {1, 2}}, {{1, 2}}}},
        // names other than the builtins
        {"numpy_array", refused(PickleError::RefusedName)},
        {"numpy_leaves", refused(PickleError::RefusedName)},
        {"numpy_skipped", refused(PickleError::RefusedName)},
        {"os_system", refused(PickleError::RefusedName)},
        {"ordered_dict", refused(PickleError::RefusedName)},
        {"bytearray_skipped", refused(PickleError::RefusedName)},  // a call of its name before protocol 5
        {"bytearray8_skipped", kExample},                          // its own opcode from protocol 5
        {"bytearray8_shared_skipped", kExample},
        {"bytearray8_leaf", shape()},
        // written by hand
        {"py2_string_key", kExample},
        {"py2_escaped_string_key", kExample},
        {"py2_binstring_key", kExample},
        {"py2_short_binstring_key", kExample},
        {"py2_int_leaves", Data{{{5.0f, 7.0f, -3.0f, 9223372036854775808.0f, 9223372036854775808.0f}}}},
        {"py2_bool_leaf", shape()},
        {"py2_int_too_large_leaf", shape()},
        {"py2_int_too_large_skipped", kExample},
        {"float_lines", Data{{{1.5f, 0.0f, kInf, kNaN, 0.5f}}}},
        {"float_long_lines", Data{{{1.5f, 2.0f, 10.0f, -3.0f, 4.25f, static_cast<float>(0.5555555555555556)}}}},
        {"long1_padded", Data{{{5.0f, -5.0f, 0.0f}}}},
        {"long4_too_large_skipped", kExample},
        {"pop_and_dup", kExample},
        {"memo_put_get_text", kExample},
        {"surrogate_skipped", kExample},
        {"frame_past_end", refused(PickleError::Truncated)},
        {"proto_6", refused(PickleError::Unsupported)},
        {"latin1_out_of_range", refused(PickleError::Malformed)},
        {"old_builtins_in_proto_3", refused(PickleError::RefusedName)},
        {"set_of_list", refused(PickleError::WrongType)},
        {"frozenset_of_dict", refused(PickleError::WrongType)},
        {"tuple_key_with_list", refused(PickleError::WrongType)},
        {"odd_dict", refused(PickleError::Malformed)},
        {"odd_setitems", refused(PickleError::Malformed)},
        {"append_to_tuple", refused(PickleError::WrongType)},
        {"additems_to_frozenset", refused(PickleError::WrongType)},
        {"get_missing", refused(PickleError::BadMemo)},
        {"binget_missing", refused(PickleError::BadMemo)},
        {"append_underflow", refused(PickleError::StackUnderflow)},
        {"stop_on_empty", refused(PickleError::StackUnderflow)},
        {"mark_hides_stack", refused(PickleError::StackUnderflow)},
        {"no_mark", refused(PickleError::NoMark)},
        {"reduce_on_list", refused(PickleError::WrongType)},
        {"bad_utf8", refused(PickleError::Malformed)},
        {"bad_raw_unicode_escape", refused(PickleError::Malformed)},
        {"unquoted_string", refused(PickleError::Malformed)},
        {"non_ascii_string", refused(PickleError::Malformed)},
        {"negative_binstring", refused(PickleError::Malformed)},
        {"negative_long4", refused(PickleError::Malformed)},
        {"float_overflow", refused(PickleError::Malformed)},
        {"float_nan_payload", refused(PickleError::Malformed)},
        {"float_long_overflow", refused(PickleError::Malformed)},
        {"float_long_not_a_number", refused(PickleError::Malformed)},
        {"float_long_underscores", refused(PickleError::Malformed)},
        {"next_buffer", refused(PickleError::Unsupported)},
        {"out_of_band_readonly", refused(PickleError::Unsupported)},
        {"readonly_buffer_over_bytes", refused(PickleError::Unsupported)},
        {"bytearray8_key", refused(PickleError::WrongType)},
        {"bytearray8_in_set", refused(PickleError::WrongType)},
        {"bytearray8_truncated", refused(PickleError::Truncated)},
        {"missing_newline", refused(PickleError::Truncated)},
        {"truncated_binunicode", refused(PickleError::Truncated)},
        {"build_opcode", refused(PickleError::Unsupported)},
        {"inst_opcode", refused(PickleError::Unsupported)},
        {"newobj_opcode", refused(PickleError::Unsupported)},
        {"ext1_opcode", refused(PickleError::Unsupported)},
        {"persid_opcode", refused(PickleError::Unsupported)},
        {"stack_global_system", refused(PickleError::RefusedName)},
        {"global_eval", refused(PickleError::RefusedName)},
    };
    return table;
}

// Text for assertion messages: the kind number, plus the pickle error number when the cause holds
// one. Other cause types are left out.
std::string describe(const std::expected<Pedestals, PedestalsLoadError>& got) {
    if (got) return "loaded " + std::to_string(got->data.size()) + " channels";
    std::string s = "failed, kind " + std::to_string(static_cast<int>(got.error().kind));
    if (auto* e = std::get_if<PickleError>(&got.error().cause))
        s += ", pickle error " + std::to_string(static_cast<int>(*e));
    return s;
}

void check(const Expect& expect, const std::expected<Pedestals, PedestalsLoadError>& got,
           const std::string& where) {
    // A Data expectation needs a load and a same_data match. A Fails one needs a failure of that
    // kind and, if a pickle error is named, a cause holding exactly that PickleError.
    if (const auto* data = std::get_if<Data>(&expect)) {
        ASSERT_TRUE(got.has_value()) << where << ": " << describe(got);
        EXPECT_TRUE(same_data(got->data, *data)) << where;
        return;
    }
    const auto& fails = std::get<Fails>(expect);
    ASSERT_FALSE(got.has_value()) << where;
    EXPECT_EQ(got.error().kind, fails.kind) << where << ": " << describe(got);
    if (fails.pickle) {
        const auto* e = std::get_if<PickleError>(&got.error().cause);
        // Stops before the dereference when the cause holds some other type.
        ASSERT_NE(e, nullptr) << where;
        EXPECT_EQ(*e, *fails.pickle) << where << ": " << describe(got);
    }
}

// A negative protocol marks a fixture written by hand.
std::string where_of(const PickleFixture& f) {
    return std::string(f.name) + (f.protocol < 0 ? " (by hand)" : " protocol " + std::to_string(f.protocol));
}

// Returns the first fixture with that name and protocol. A missing one throws, and gtest reports
// it as a failure of the calling test.
Bytes pickle_of(std::string_view name, int protocol) {
    for (const auto& f : kPickleFixtures)
        if (f.name == name && f.protocol == protocol) return bytes_of(f.bytes);
    throw std::runtime_error("no fixture " + std::string(name));
}

}  // namespace

TEST(LoadPedestals, ShapesAcrossProtocols) {
    const auto& table = expectations();
    // Collects the names tried, so that table rows no fixture exercises show up afterwards.
    std::set<std::string_view> seen;
    for (const auto& f : kPickleFixtures) {
        const auto expect = table.find(f.name);
        // The first fixture without a row ends the test here.
        ASSERT_NE(expect, table.end()) << "no expectation for " << f.name;
        seen.insert(f.name);
        check(expect->second, load_pedestals(gzip(f.bytes)), where_of(f));
    }
    for (const auto& [name, expect] : table) EXPECT_TRUE(seen.contains(name)) << "no fixture " << name;
}

TEST(LoadPedestals, NothingRunsFromTheFile) {
    // Removed first, the marker can exist afterwards only if something during these loads created
    // it.
    const fs::path marker = "/tmp/velkacq-pickle-was-executed";
    std::error_code ignored;
    fs::remove(marker, ignored);
    // Every protocol from 0 to 5 is tried. pickle_of throws if one of them has no os_system
    // fixture.
    for (int protocol = 0; protocol <= 5; ++protocol)
        EXPECT_FALSE(load_pedestals(gzip(pickle_of("os_system", protocol))).has_value());
    EXPECT_FALSE(fs::exists(marker));
}

TEST(LoadPedestals, GzipFilesFromPython) {
    for (const auto& f : kGzipFixtures) {
        // These fixtures are compressed already, so their bytes go in as they are.
        const auto got = load_pedestals(span_of(f.bytes));
        ASSERT_TRUE(got.has_value()) << where_of(f) << ": " << describe(got);
        if (f.name == "dict_str_named") {
            EXPECT_TRUE(same_data(got->data, kExample));
            continue;
        }
        // Spans several frames and read blocks; value (7c + 3w + s) mod 11.
        Data expected(kLargeChannels);
        for (std::uint64_t c = 0; c < kLargeChannels; ++c)
            for (std::uint64_t w = 0; w < kLargeWindows; ++w) {
                auto& row = expected[c].emplace_back();
                for (std::uint64_t s = 0; s < kLargeSamples; ++s)
                    row.push_back(static_cast<float>((7 * c + 3 * w + s) % 11));
            }
        EXPECT_TRUE(same_data(got->data, expected)) << where_of(f);
    }
}

TEST(LoadPedestals, GzipMemberAndTrailingBytes) {
    const Bytes pickled = pickle_of("dict_str", 2);
    const Bytes file = gzip(pickled);
    const auto gzip_error = [](GzipError e) { return PedestalsLoadError{Kind::Gzip, e}; };
    struct Case {
        const char* name;
        Bytes file;
        std::optional<PedestalsLoadError> error;  // none: loads kExample
    };
    // The gzip trailer is the CRC-32 and then the uncompressed length, four little-endian bytes
    // each. So size - 8 is the first CRC byte and size - 3 the second length byte, and flipping
    // bit 0 there changes the stated length by 256.
    Bytes flipped_crc = file;
    flipped_crc[flipped_crc.size() - 8] ^= 0x10;
    Bytes wrong_length = file;
    wrong_length[wrong_length.size() - 3] ^= 0x01;
    // Only the first gzip member is read, so whatever follows it is ignored. Bytes after the
    // pickle's end inside that member are TrailingData. A pickle short by its last byte passes the
    // gzip checks and fails in the pickle reader as Truncated.
    const Case cases[] = {
        {"one member", file, std::nullopt},
        {"second member ignored", concat(file, gzip(pickle_of("none", 2))), std::nullopt},
        {"garbage after the member ignored", concat(file, bytes_of("garbage")), std::nullopt},
        {"one byte after the pickle", gzip(concat(pickled, bytes_of("."))),
         PedestalsLoadError{Kind::TrailingData, {}}},
        {"a second pickle after the first", gzip(concat(pickled, pickled)),
         PedestalsLoadError{Kind::TrailingData, {}}},
        {"flipped CRC-32 bit", flipped_crc, gzip_error(GzipError::Corrupt)},
        {"wrong length", wrong_length, gzip_error(GzipError::Corrupt)},
        {"not compressed", pickled, gzip_error(GzipError::Corrupt)},
        {"empty file", {}, gzip_error(GzipError::Truncated)},
        {"pickle cut short", gzip(Bytes(pickled.begin(), pickled.end() - 1)),
         PedestalsLoadError{Kind::Pickle, PickleError::Truncated}},
    };
    for (const auto& c : cases) {
        const auto got = load_pedestals(c.file);
        if (!c.error) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got);
            EXPECT_TRUE(same_data(got->data, kExample)) << c.name;
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind, c.error->kind) << c.name << ": " << describe(got);
        // The whole cause is compared, so a Gzip row must name its GzipError as well.
        EXPECT_EQ(got.error().cause, c.error->cause) << c.name << ": " << describe(got);
    }
    // Cut anywhere, the file fails in the gzip decoder (the trailer is always checked).
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        // Cut 0 is the empty file, which the table above also expects to fail as Gzip.
        const auto got = load_pedestals(std::span(file).first(cut));
        ASSERT_FALSE(got.has_value()) << cut;
        EXPECT_EQ(got.error().kind, Kind::Gzip) << cut << ": " << describe(got);
    }
}

TEST(LoadPedestals, DeepNesting) {
    // The same million levels sit under key x in one pickle and form the data in the other.
    constexpr std::size_t depth = 1'000'000;
    std::string deep(depth, ']');
    deep.append(depth - 1, 'a');
    // {"data": [[[1.0]]], "x": <a million nested lists>}, and the deep lists as the data.
    const std::string skipped = std::string(
                                    "\x80\x02}X\x04\x00\x00\x00"
                                    "data]]](G\x3f\xf0\x00\x00\x00\x00\x00\x00"
                                    "eaasX\x01\x00\x00\x00x"sv) +
                                deep + "s.";
    const std::string as_data = std::string(
                                    "\x80\x02}X\x04\x00\x00\x00"
                                    "data"sv) +
                                deep + "s.";
    // The skipped nesting leaves no trace: data is the one-float table.
    const auto ok = load_pedestals(gzip(skipped));
    ASSERT_TRUE(ok.has_value()) << describe(ok);
    EXPECT_TRUE(same_data(ok->data, Data{{{1.0f}}}));
    // As the data, a million levels make no channel/window/sample table, so the failure is Shape.
    const auto bad = load_pedestals(gzip(as_data));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Kind::Shape);
}

// Keys are told apart by their whole text, however long they are.
TEST(LoadPedestals, LongKeysThatBeginWithData) {
    const std::string table =
        "]]](G\x3f\xf0\x00\x00\x00\x00\x00\x00"
        "eaa"s;  // [[[1.0]]]
    // Prefixes the text with X and its length in four bytes, low byte first.
    const auto str_key = [](const std::string& text) {
        std::string s = "X";
        for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(text.size() >> (8 * k)));
        return s + text;
    };
    // "data" then 200 NUL bytes. A comparison stopping at the first NUL, or after four bytes,
    // would take it for "data".
    const std::string padded = "data" + std::string(200, '\0');
    // In each case a long key beginning with data sits beside the real "data" key. The load must
    // pick the nested table, whichever key comes first.
    const std::string cases[] = {
        "\x80\x04}(" + str_key(padded) + "K\x01" + str_key("data") + table + "u.",
        "\x80\x04}(" + str_key("data") + table + "B\xc8\x00\x00\x00"s + std::string(200, 'd') + "K\x01u.",
        "\x80\x04}(" + str_key("data" + std::string(60, 'a')) + "K\x01" + str_key("data") + table + "u.",
    };
    for (const auto& p : cases) {
        const auto got = load_pedestals(gzip(p));
        ASSERT_TRUE(got.has_value()) << describe(got);
        EXPECT_TRUE(same_data(got->data, Data{{{1.0f}}}));
    }
    // A long key alone names no data.
    const auto alone = load_pedestals(gzip("\x80\x04}(" + str_key(padded) + table + "u."));
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().kind, Kind::Shape);
}

TEST(LoadPedestals, SharedRowsMayNotExpandWithoutBound) {
    // A row of 1000 zeros, a channel naming it 1000 times, data naming the
    // channel 1000 times: 6 kB of pickle for 4 GB of floats.
    std::string p =
        "\x80\x02}X\x04\x00\x00\x00"
        "data]q\x00("s;
    for (int i = 0; i < 1000; ++i) p += "K\x00"sv;
    p += "e0]q\x01(";
    for (int i = 0; i < 1000; ++i) p += "h\x00"sv;
    p += "e0](";
    for (int i = 0; i < 1000; ++i) p += "h\x01";
    p += "es.";
    // 1000 * 1000 * 1000 = 10^9 floats, 4 * 10^9 bytes once expanded, must be refused with
    // TooLarge.
    const auto got = load_pedestals(gzip(p));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::TooLarge);
}

// Small files that would take gigabytes: each fails, and the load holds no
// more on the way than its ceiling allows. Bytes the reader skips buy nothing.
TEST(LoadPedestals, SmallFilesThatWouldTakeGigabytes) {
    // Reserving the whole length lets the 40-million-piece string grow only once.
    const auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        s.reserve(piece.size() * n);
        for (std::size_t k = 0; k < n; ++k) s += piece;
        return s;
    };
    // The eight bytes of v, low byte first, used as the bytearray length.
    const auto u64 = [](std::uint64_t v) {
        std::string s;
        for (int k = 0; k < 8; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
        return s;
    };
    const std::string zero = "G"s + std::string(8, '\0');
    // {"pad": bytearray(pad), "data": [[row] * refs]} with one memoised row of 750 floats.
    const auto padded = [&](std::uint64_t pad, std::size_t refs) {
        return "\x80\x05}(\x8c\x03pad\x96"s + u64(pad) + std::string(pad, '\0') +
               "\x8c\x04"
               "data](](]q\x10(" +
               repeat(zero, 750) + "e" + repeat("h\x10", refs - 1) + "eeu.";
    };
    struct Case {
        const char* name;
        std::string pickle;
        Kind kind;
    };
    // The first case is 40 MB of input refused inside the pickle reader, which check below expects
    // as PickleError::TooLarge. The second names one one-float row 6000 * 6000 times. The third
    // expands to 10^6 * 750 floats, 3 GB, after 100 MB of skipped padding.
    const Case cases[] = {
        // One opcode byte each, and far more than a byte each to hold.
        {"40,000,000 empty lists in a list", "\x80\x04](" + repeat("]", 40'000'000) + "e.", Kind::Pickle},
        // {"data": [ch] * 6000} with ch = [row] * 6000, row = [0.0], by memo.
        {"a row named 36,000,000 times",
         "\x80\x04}\x8c\x04"
         "data]q\x01(]q\x02(]q\x03" +
             zero + "a" + repeat("h\x03", 5999) + "eh\x02" + repeat("h\x02", 5998) + "es.",
         Kind::TooLarge},
        {"a row named 1,000,000 times after 100 MB skipped", padded(100'000'000, 1'000'000), Kind::TooLarge},
    };
    for (const auto& c : cases) {
        const Bytes file = gzip(c.pickle);
        // Created after the input is built, so the compressed file does not count against the
        // ceiling.
        const PeakGrowth growth;
        const auto got = load_pedestals(file);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name;
        if (c.kind == Kind::Pickle) {
            EXPECT_EQ(std::get<PickleError>(got.error().cause), PickleError::TooLarge) << c.name;
        }
        // 600 MiB is above the 100 MB of skipped padding and far below the gigabytes any case
        // would take once expanded.
        expect_growth_below(growth, std::uint64_t{600} << 20);
    }
    // The same row named a few times loads.
    const auto few = load_pedestals(gzip(padded(100'000'000, 3)));
    ASSERT_TRUE(few.has_value()) << describe(few);
    ASSERT_EQ(few->data.size(), 1u);
    ASSERT_EQ(few->data[0].size(), 3u);
    EXPECT_EQ(few->data[0][2], std::vector<float>(750, 0.0f));
}

TEST(ReadPedestalsCalibration, FromTheFolder) {
    // read_pedestals_calibration looks for a file named pedestals_calibration in the given folder.
    // Each bad case below only has to yield no value.
    const TempFolder folder("pedestals");
    const auto write = [&](const Bytes& data) { folder.write("pedestals_calibration", data); };

    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "missing file";
    // A folder that does not exist fails like a missing file.
    EXPECT_FALSE(read_pedestals_calibration(folder / "no such folder").has_value());
    write(gzip(pickle_of("dict_str", 4)));
    const auto loaded = read_pedestals_calibration(folder);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(same_data(loaded->data, kExample));
    write(gzip(pickle_of("none", 4)));
    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "pickled None";
    write({});
    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "empty file";
    // A directory under the file's name must fail too.
    fs::remove(folder / "pedestals_calibration");
    fs::create_directory(folder / "pedestals_calibration");
    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "a folder in its place";
}

// Read from the open file in pieces, every file loads or fails as it does
// from memory, and for the same reason.
TEST(LoadPedestals, FromAFileAsFromMemory) {
    const TempFolder folder("pedestals");
    const Bytes file = gzip(pickle_of("dict_str", 2));
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty file", {}},
        {"second member", concat(file, gzip(pickle_of("none", 2)))},
        {"garbage after the member", concat(file, bytes_of("garbage"))},
        {"one byte after the pickle", gzip(concat(pickle_of("dict_str", 2), bytes_of(".")))},
        {"not compressed", pickle_of("dict_str", 2)},
    };
    // Every proper prefix of a valid file, starting with the empty one.
    for (std::size_t cut = 0; cut < file.size(); ++cut)
        cases.emplace_back("cut at " + std::to_string(cut), Bytes(file.begin(), file.begin() + cut));
    for (const auto& f : kPickleFixtures) cases.emplace_back(where_of(f), gzip(f.bytes));
    for (const auto& f : kGzipFixtures) cases.emplace_back(where_of(f) + " (gzip)", bytes_of(f.bytes));
    for (const auto& [name, bytes] : cases) {
        // folder.write returns the path it wrote, which is opened read-only and handed to
        // load_pedestals as a file.
        auto opened = ReadOnlyFile::open(folder.write("pedestals_calibration", bytes));
        ASSERT_TRUE(opened.has_value()) << name;
        const auto from_file = load_pedestals(*opened);
        const auto from_memory = load_pedestals(bytes);
        // Beyond failing together, the two reads must agree on kind and cause.
        ASSERT_EQ(from_file.has_value(), from_memory.has_value()) << name << ": " << describe(from_file);
        if (from_file) {
            EXPECT_TRUE(same_data(from_file->data, from_memory->data)) << name;
        } else {
            EXPECT_EQ(from_file.error().kind, from_memory.error().kind) << name << ": " << describe(from_file);
            EXPECT_EQ(from_file.error().cause, from_memory.error().cause)
                << name << ": " << describe(from_file);
        }
    }
}

// A file far longer than memory: only the gzip member is read, so a member
// followed by a hole loads, and a hole alone fails at its first byte.
TEST(ReadPedestalsCalibration, FarBeyondMemory) {
    // 64 GiB.
    constexpr off_t kHuge = off_t{64} << 30;
    const TempFolder folder("pedestals");
    const auto path = folder / "pedestals_calibration";
    // Writes head, then extends the file to kHuge with truncate, which adds a hole of zeros. It
    // returns false if truncate or stat fails, or if 1 GiB or more is really allocated (st_blocks
    // counts 512-byte units), so the test runs only where the file stays sparse.
    const auto make = [&](const Bytes& head) {
        folder.write("pedestals_calibration", head);
        struct stat st {};
        return ::truncate(path.c_str(), kHuge) == 0 && ::stat(path.c_str(), &st) == 0 &&
               st.st_blocks * 512 < (off_t{1} << 30);
    };
    if (!make({})) GTEST_SKIP() << "no sparse file of 64 GiB here";
    // A hole alone starts with zeros, not a gzip header.
    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "a hole alone";
    ASSERT_TRUE(make(gzip(pickle_of("dict_str", 4))));
    const auto loaded = read_pedestals_calibration(folder);
    ASSERT_TRUE(loaded.has_value()) << "a member, then a hole";
    EXPECT_TRUE(same_data(loaded->data, kExample));
    const Bytes member = gzip(pickle_of("dict_str", 4));
    // Without its last four bytes, the length field, the member's trailer is completed by zeros
    // from the hole and no longer matches.
    ASSERT_TRUE(make(Bytes(member.begin(), member.end() - 4)));
    EXPECT_FALSE(read_pedestals_calibration(folder).has_value()) << "a member cut short, then a hole";
}

// ---- subtraction ----------------------------------------------------------

namespace {

// channels and samples go into Params, pedestals is the table, labels and data form the event, and
// outcome and after are the expected return and resulting data.
struct SubtractCase {
    const char* name;
    std::uint64_t channels;
    std::uint64_t samples;
    Data pedestals;
    std::vector<std::vector<std::uint16_t>> labels;
    std::vector<std::vector<float>> data;
    SubtractOutcome outcome;
    std::vector<std::vector<float>> after;
};

// iota_values(13, 100) gives 100 up to 112.
std::vector<float> iota_values(std::size_t n, float from) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

}  // namespace

TEST(SubtractPedestals, Cases) {
    using enum SubtractOutcome;
    const Data rows3x4 = {{{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}};
    std::vector<float> thirteen_after = iota_values(13, 100);
    // Labels 0, 1 and 2 pick rows of 1s, 2s and 3s, so sample j of the first 12 loses j / 4 + 1.
    // For example, j = 5 gives 105 - 2 = 103. The 13th sample, 112, lies past the three windows
    // and stays.
    for (std::size_t j = 0; j < 12; ++j) thirteen_after[j] -= static_cast<float>(j / 4 + 1);
    // Worked example: label 1 picks row {3, 4}, so 10, 20 become 7, 16, and label 0 picks {1, 2},
    // so 30, 40 become 29, 38. A missing row, a row shorter than the window, data past the labels,
    // or samples 0 with data gives Mismatch, yet each sample that has a pedestal is still
    // subtracted. A short last window is Done: 6 samples under two labels of 4 end at 9, 8. A
    // channel with labels but no data vector at all is Mismatch, while empty vectors count as
    // Done.
    const SubtractCase cases[] = {
        {"worked example: labels index the table",
         1,
         2,
         kExample,
         {{1, 0}},
         {{10, 20, 30, 40}},
         Done,
         {{7, 16, 29, 38}}},
        {"more samples than the labels cover",
         1,
         4,
         rows3x4,
         {{0, 1, 2}},
         {iota_values(13, 100)},
         Mismatch,
         {thirteen_after}},
        {"label without a pedestal row",
         1,
         2,
         Data{{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
         {{4, 7}},
         {{10, 10, 10, 10}},
         Mismatch,
         {{5, 5, 10, 10}}},
        {"pedestal row shorter than the window",
         1,
         4,
         Data{{{1, 2, 3}}},
         {{0}},
         {{10, 10, 10, 10}},
         Mismatch,
         {{9, 8, 7, 10}}},
        {"no channels", 0, 4, Data{}, {}, {}, Done, {}},
        {"no channels, whatever the event holds", 0, 0, Data{}, {{1}}, {{5}}, Done, {{5}}},
        {"second channel has no pedestal table",
         2,
         2,
         kExample,
         {{0}, {0}},
         {{10, 10}, {10, 10}},
         Mismatch,
         {{9, 8}, {10, 10}}},
        {"data without labels, labels without data",
         3,
         2,
         Data{{{1, 1}}, {{1, 1}}, {{1, 1}}},
         {{}, {0}, {0}},
         {{10, 10}, {}, {10, 10}},
         Done,
         {{10, 10}, {}, {9, 9}}},
        {"channels beyond params untouched",
         1,
         2,
         Data{{{1, 1}}, {{1, 1}}},
         {{0}, {0}},
         {{10, 10}, {10, 10}},
         Done,
         {{9, 9}, {10, 10}}},
        {"fewer label channels than params",
         2,
         2,
         kExample,
         {{0}},
         {{10, 10}, {10, 10}},
         Mismatch,
         {{9, 8}, {10, 10}}},
        {"labels but no data channel",
         2,
         2,
         Data{{{1, 1}}, {{1, 1}}},
         {{0}, {0}},
         {{10, 10}},
         Mismatch,
         {{9, 9}}},
        {"no labels and no data channel", 2, 2, kExample, {{0}, {}}, {{10, 10}}, Done, {{9, 8}}},
        {"samples 0 with labels and data", 1, 0, kExample, {{0}}, {{10}}, Mismatch, {{10}}},
        {"samples 0 without data", 1, 0, kExample, {{0}}, {{}}, Done, {{}}},
        {"short last window",
         1,
         4,
         Data{{{1, 2, 3, 4}}},
         {{0, 0}},
         {{10, 10, 10, 10, 10, 10}},
         Done,
         {{9, 8, 7, 6, 9, 8}}},
        {"float arithmetic", 1, 1, Data{{{1.0f}}}, {{0}}, {{16777216.0f}}, Done, {{16777215.0f}}},
    };
    for (const auto& c : cases) {
        Params params;
        params.channels = c.channels;
        params.samples = c.samples;
        Fintra96Event event;  // any record with data and labels
        event.window_labels = c.labels;
        event.data = c.data;
        // A marker value that neither call may change.
        event.time = {{1, 2, 3}};
        // The outcome alone comes out the same and leaves the event as it is.
        EXPECT_EQ(pedestals_outcome(Pedestals{c.pedestals}, event, params), c.outcome) << c.name;
        EXPECT_EQ(event.data, c.data) << c.name;
        // Each call gets its own Pedestals built from the case's table.
        EXPECT_EQ(subtract_pedestals(Pedestals{c.pedestals}, event, params), c.outcome) << c.name;
        EXPECT_EQ(event.data, c.after) << c.name;
        EXPECT_EQ(event.window_labels, c.labels) << c.name;
        EXPECT_EQ(event.time, (std::vector<std::vector<std::uint16_t>>{{1, 2, 3}})) << c.name;
    }
}

// The protocol-0 dict_str fixture loads as kExample, so the numbers are those of the
// worked-example row.
TEST(SubtractPedestals, WorkedExampleFromAFile) {
    const auto pedestals = load_pedestals(gzip(pickle_of("dict_str", 0)));
    ASSERT_TRUE(pedestals.has_value());
    Params params;
    params.channels = 1;
    params.samples = 2;
    DecodedEvent event = make_decoded_event(1);
    event.window_labels[0] = {1, 0};
    event.data[0] = {10, 20, 30, 40};
    EXPECT_EQ(subtract_pedestals(*pedestals, event, params), SubtractOutcome::Done);
    EXPECT_EQ(event.data[0], (std::vector<float>{7, 16, 29, 38}));
}
