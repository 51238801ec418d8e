/*
 * Exercises decode_metadata, which turns YAML text into Metadata, and read_metadata, which loads
 * metadata.yml from a folder. Metadata holds params (model, the counts channels, windows and
 * samples, and the remaining entries in document order as extra) and registers. Small builders
 * make YamlValue trees to compare against, and text helpers make a valid file with one field
 * replaced. The tests cover the unsigned rule of the counts, how scalars resolve under tags, which
 * document shapes are refused, and limits on nesting and alias expansion. They also cover bytes
 * that are not valid UTF-8 and the error kinds of reading a file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

#include "acquisition/metadata.hpp"
#include "decimal_texts.hpp"
#include "temp_folder.hpp"

using namespace velkacq;
using velkacq::testing_support::strtod_reading;
using velkacq::testing_support::StrtodReading;
using velkacq::testing_support::TextMaker;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The .nan cases expect equals() to report this NaN equal to a decoded NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Short builders for expected scalar values.
YamlValue U(std::uint64_t v) { return YamlValue::of_uint(v); }
YamlValue I(std::int64_t v) { return YamlValue::of_int(v); }
YamlValue F(double v) { return YamlValue::of_float(v); }
YamlValue S(std::string v) { return YamlValue::of_string(std::move(v)); }
YamlValue B(bool v) { return YamlValue::of_bool(v); }
YamlValue N() { return YamlValue::null(); }
// Collections and tags are built by setting kind and members directly.
YamlValue Seq(std::vector<YamlValue> items) {
    YamlValue v;
    v.kind = YamlValue::Kind::Sequence;
    v.items = std::move(items);
    return v;
}
YamlValue Map(std::vector<YamlEntry> entries) {
    YamlValue v;
    v.kind = YamlValue::Kind::Mapping;
    v.entries = std::move(entries);
    return v;
}
// A tagged value keeps its tag in `text` and the carried value as its only item, the shape show()
// reads back.
YamlValue Tag(std::string tag, YamlValue carried) {
    YamlValue v;
    v.kind = YamlValue::Kind::Tagged;
    v.text = std::move(tag);
    v.items.push_back(std::move(carried));
    return v;
}

// Gives a readable form for failure messages, recursing through tags, sequences and mappings.
std::string show(const YamlValue& v) {
    switch (v.kind) {
        case YamlValue::Kind::Null: return "null";
        case YamlValue::Kind::Bool: return v.boolean ? "bool:true" : "bool:false";
        case YamlValue::Kind::UInt: return "uint:" + std::to_string(v.uint);
        case YamlValue::Kind::Int: return "int:" + std::to_string(v.sint);
        case YamlValue::Kind::Float: return "float:" + std::to_string(v.real);
        case YamlValue::Kind::String: return "str:'" + v.text + "'";
        case YamlValue::Kind::Tagged: return "tagged:" + v.text + "(" + show(v.items.at(0)) + ")";
        case YamlValue::Kind::Sequence: {
            std::string out = "[";
            for (const auto& item : v.items) out += show(item) + ",";
            return out + "]";
        }
        case YamlValue::Kind::Mapping: {
            std::string out = "{";
            for (const auto& e : v.entries) out += show(e.key) + ":" + show(e.value) + ",";
            return out + "}";
        }
    }
    // Reached only if kind holds a value outside the listed kinds.
    return "?";
}

// The four fixed fields at two spaces of indent. Lines appended at the same indent land inside
// params.
constexpr const char* kFixedParams =
    "params:\n"
    "  model: m\n"
    "  channels: 1\n"
    "  windows: 1\n"
    "  samples: 1\n";

// A valid file whose params hold one more entry `v`.
std::string with_extra(const std::string& value) {
    // For example, with_extra("4") puts `v: 4` after samples, then an empty registers.
    return std::string(kFixedParams) + "  v: " + value + "\nregisters:\n";
}

// The same valid file with the channels value replaced; with_model below does the same for model.
std::string with_channels(const std::string& value) {
    return "params:\n  model: m\n  channels: " + value + "\n  windows: 1\n  samples: 1\nregisters:\n";
}

std::string with_model(const std::string& value) {
    return "params:\n  model: " + value + "\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n";
}

// The value goes on the registers line itself, so "" leaves registers empty.
std::string with_registers(const std::string& value) {
    return std::string(kFixedParams) + "registers: " + value + "\n";
}

// For example, nested(2, "x") is "[[x]]".
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A refusal must be of the Serialization kind and carry a diagnostic.
void expect_refused(const std::string& text) {
    const auto result = decode_metadata(text);
    ASSERT_FALSE(result.has_value()) << "accepted:\n" << text;
    EXPECT_EQ(result.error().kind, MetadataErrorKind::Serialization);
    EXPECT_FALSE(result.error().diagnostic.empty());
}

// On refusal, records a failure and returns an empty Metadata so the test carries on.
Metadata expect_decoded(const std::string& text) {
    auto result = decode_metadata(text);
    if (!result) {
        ADD_FAILURE() << "refused (" << result.error().diagnostic << "):\n" << text;
        return {};
    }
    return std::move(*result);
}

void expect_value(const YamlValue& got, const YamlValue& want, const std::string& context) {
    EXPECT_TRUE(got.equals(want)) << context << "\n  got " << show(got) << "\n  want " << show(want);
    // equals() treats 0.0 and -0.0 alike; the sign of a float still matters.
    if (got.kind == YamlValue::Kind::Float && want.kind == YamlValue::Kind::Float) {
        EXPECT_EQ(std::signbit(got.real), std::signbit(want.real)) << context;
    }
}

// The decimal text of 2^128, one above the 2^128 - 1 that the integer cases refuse.
const std::string k2Pow128 = "340282366920938463463374607431768211456";

}  // namespace

// ---- The three counts -----------------------------------------------------------

TEST(MetadataCounts, UnsignedIntegerRule) {
    struct Case {
        std::string yaml;
        std::optional<std::uint64_t> want;  // nullopt: refused
    };
    // The cases accept lowercase 0x, 0o and 0b prefixes with an optional +, leading zeros only
    // after a prefix, and values up to 2^64 - 1. Any tag on a plain scalar is accepted, and a
    // block scalar only under a tag and with |- so that no line feed remains. Quotes, a minus
    // sign, underscores, uppercase prefixes and anything past 64 bits are refused.
    const Case cases[] = {
        {"8", 8},
        {"0", 0},
        {"0x10", 16},
        {"0xfF", 255},
        {"+8", 8},
        {"+0x10", 16},
        {"0o17", 15},
        {"0b101", 5},
        {"0x0010", 16},
        {"18446744073709551615", 18446744073709551615ull},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551615ull},
        {"!!int 8", 8},
        {"!!str 8", 8},  // the tag of a plain scalar is ignored
        {"!local 8", 8},
        {"!!int |-\n    8", 8},
        {"'8'", std::nullopt},
        {"\"8\"", std::nullopt},
        {"8.0", std::nullopt},
        {"008", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"0X10", std::nullopt},
        {"0O17", std::nullopt},
        {"0x", std::nullopt},
        {"0x-1", std::nullopt},
        {"0b102", std::nullopt},
        {"0o8", std::nullopt},
        {"++8", std::nullopt},
        {"1_000", std::nullopt},
        {"8 8", std::nullopt},
        {"", std::nullopt},
        {"~", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0x10000000000000000", std::nullopt},
        {"!!int |\n    8", std::nullopt},  // the block keeps its final line feed
        {"|-\n    8", std::nullopt},
        {"!!int >-\n    8", std::nullopt},
        {"!!int '8'", std::nullopt},
        {"[8]", std::nullopt},
        {"{a: 8}", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = with_channels(c.yaml);
        const auto result = decode_metadata(text);
        if (c.want) {
            ASSERT_TRUE(result.has_value()) << c.yaml << ": " << result.error().diagnostic;
            EXPECT_EQ(result->params.channels, *c.want) << c.yaml;
        } else {
            EXPECT_FALSE(result.has_value()) << c.yaml << " accepted";
            // A refused count must also be a Serialization error.
            if (!result) {
                EXPECT_EQ(result.error().kind, MetadataErrorKind::Serialization) << c.yaml;
            }
        }
    }
}

TEST(MetadataCounts, AllThreeDecodedIncludingZero) {
    // Zero is a valid count, samples may be hex (0x20 = 32), and the order of the fields in params
    // does not matter.
    const Metadata m =
        expect_decoded("params:\n  model: x\n  samples: 0x20\n  windows: 0\n  channels: 3\nregisters:\n");
    EXPECT_EQ(m.params.channels, 3u);
    EXPECT_EQ(m.params.windows, 0u);
    EXPECT_EQ(m.params.samples, 32u);
}

// ---- model -------------------------------------------------------------------

TEST(MetadataModel, AnyScalarGivesItsText) {
    // The model keeps the scalar's text whatever it would resolve to: quotes are removed, escapes
    // applied and tags dropped, and a literal block keeps its final line feed. Only collections
    // are refused, as checked at the end.
    const std::pair<std::string, std::string> cases[] = {
        {"fintra96", "fintra96"},
        {"96", "96"},
        {"", ""},
        {"null", "null"},
        {"true", "true"},
        {"'x y'", "x y"},
        {"\"a\\tb\"", "a\tb"},
        {"!local foo", "foo"},
        {"!!int 12", "12"},
        {"! bar", "bar"},
        {"|\n    line", "line\n"},
    };
    for (const auto& [yaml, want] : cases) {
        const Metadata m = expect_decoded(with_model(yaml));
        EXPECT_EQ(m.params.model, want) << yaml;
    }
    expect_refused(with_model("[a]"));
    expect_refused(with_model("{a: b}"));
}

// ---- Values of extra ----------------------------------------------------------

TEST(MetadataExtra, ValueResolution) {
    struct Case {
        std::string yaml;
        std::optional<YamlValue> want;  // nullopt: refused
    };
    const std::string digits200 = "1" + std::string(199, '0');
    const std::string hex33 = "0x1" + std::string(32, '0');  // 129 bits
    // Integers that fit 64 bits become unsigned when not negative and signed when negative, so -0
    // is U(0). Past 64 bits, magnitudes up to 2^128 - 1 and negatives down to -2^127 are refused,
    // while larger decimal texts become floats and a longer hex text stays a string. Standard tags
    // force their type and refuse what does not fit. Local tags anywhere under params refuse the
    // file, as do keys equal after resolution (1 and 0x1, .nan and .NaN).
    const Case cases[] = {
        // integers
        {"4", U(4)},
        {"0", U(0)},
        {"-0", U(0)},
        {"+8", U(8)},
        {"0x10", U(16)},
        {"0o17", U(15)},
        {"0b101", U(5)},
        {"-4", I(-4)},
        {"-0x10", I(-16)},
        {"-0b11", I(-3)},
        {"0xaBcDeF", U(0xABCDEF)},
        {"0x09aF", U(0x9AF)},
        {"18446744073709551615", U(18446744073709551615ull)},
        {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551616", std::nullopt},
        {"0x10000000000000000", std::nullopt},
        {"340282366920938463463374607431768211455", std::nullopt},  // 2^128 - 1
        {"-9223372036854775809", std::nullopt},
        {"-170141183460469231731687303715884105728", std::nullopt},  // -2^127
        {k2Pow128, F(3.402823669209384634633746074317682114560e38)},
        {"-170141183460469231731687303715884105729", F(-1.7014118346046923e38)},
        {digits200, F(1e199)},
        {hex33, S(hex33)},
        // strings that look almost like numbers
        {"'4'", S("4")},
        {"\"4\"", S("4")},
        {"04", S("04")},
        {"007", S("007")},
        {"-007", S("-007")},
        {"00", S("00")},
        {"0X10", S("0X10")},
        {"0x", S("0x")},
        {"0xG", S("0xG")},
        {"0o8", S("0o8")},
        {"0b2", S("0b2")},
        {"1_000", S("1_000")},
        {"+-4", S("+-4")},
        {"inf", S("inf")},
        {"nan", S("nan")},
        {"-.nan", S("-.nan")},
        {"1e", S("1e")},
        {"e3", S("e3")},
        {".", S(".")},
        {"1e400", S("1e400")},  // not finite
        {"abc", S("abc")},
        {"yes", S("yes")},
        {"no", S("no")},
        {"on", S("on")},
        {"tRUE", S("tRUE")},
        {"nULL", S("nULL")},
        // floats
        {"4.0", F(4.0)},
        {"1.5", F(1.5)},
        {"-2e3", F(-2000.0)},
        {"1e3", F(1000.0)},
        {"1E+3", F(1000.0)},
        {".5", F(0.5)},
        {"5.", F(5.0)},
        {"+1.0", F(1.0)},
        {"-0.0", F(-0.0)},
        {"00.5", F(0.5)},
        {"1e-400", F(0.0)},
        {"-1e-400", F(-0.0)},
        {".inf", F(kInf)},
        {".Inf", F(kInf)},
        {"+.INF", F(kInf)},
        {"-.inf", F(-kInf)},
        {"-.Inf", F(-kInf)},
        {".nan", F(kNaN)},
        {".NaN", F(kNaN)},
        {".NAN", F(kNaN)},
        // null and bool
        {"", N()},
        {"~", N()},
        {"null", N()},
        {"Null", N()},
        {"NULL", N()},
        {"true", B(true)},
        {"True", B(true)},
        {"TRUE", B(true)},
        {"false", B(false)},
        {"False", B(false)},
        {"FALSE", B(false)},
        // quoted and block scalars
        {"''", S("")},
        {"'true'", S("true")},
        {"\"~\"", S("~")},
        {"|\n    4\n", S("4\n")},
        {">-\n    a\n    b", S("a b")},
        // standard tags
        {"!!bool true", B(true)},
        {"!!bool 'False'", B(false)},
        {"!!bool yes", std::nullopt},
        {"!!bool 1", std::nullopt},
        {"!!int 7", U(7)},
        {"!!int '-7'", I(-7)},
        {"!!int 0x10", U(16)},
        {"!!int 7.0", std::nullopt},
        {"!!int 007", std::nullopt},
        {"!!int 18446744073709551616", std::nullopt},
        {"!!int", std::nullopt},
        {"!!float 7", F(7.0)},
        {"!!float 007", F(7.0)},
        {"!!float '2.5'", F(2.5)},
        {"!!float -.inf", F(-kInf)},
        {"!!float .nan", F(kNaN)},
        {"!!float inf", std::nullopt},
        {"!!float 0x10", std::nullopt},
        {"!!float abc", std::nullopt},
        {"!!float 1e400", std::nullopt},
        {"!!null null", N()},
        {"!!null ~", N()},
        {"!!null NULL", N()},
        {"!!null", std::nullopt},
        {"!!null ''", std::nullopt},
        {"!!null 0", std::nullopt},
        {"!!str 5", S("5")},
        {"!!str", S("")},
        {"!!str true", S("true")},
        {"!!binary aGk=", S("aGk=")},
        {"!<tag:example.com,2000:x> 5", S("5")},
        {"!<tag:yaml.org,2002:int> 5", U(5)},
        // local tags, at any depth
        {"!mytag 5", std::nullopt},
        {"! 5", std::nullopt},
        {"!<!x> 5", std::nullopt},
        {"!mytag [1]", std::nullopt},
        {"[1, !mytag 2]", std::nullopt},
        {"{a: {b: !x 1}}", std::nullopt},
        {"{!x k: 1}", std::nullopt},
        // collections
        {"[]", Seq({})},
        {"{}", Map({})},
        {"[1, 'a', ~, -1]", Seq({U(1), S("a"), N(), I(-1)})},
        {"{a: 1, 1: a, ~: [x]}", Map({{S("a"), U(1)}, {U(1), S("a")}, {N(), Seq({S("x")})}})},
        {"!!seq [1]", Seq({U(1)})},
        {"!!set {a, b}", Map({{S("a"), N()}, {S("b"), N()}})},
        {"{1: a, '1': b}", Map({{U(1), S("a")}, {S("1"), S("b")}})},
        {"{a: 1, a: 2}", std::nullopt},
        {"{1: a, 0x1: b}", std::nullopt},
        {"{.nan: 1, .NaN: 2}", std::nullopt},
        {"{[1, 2]: a, [1, 2]: b}", std::nullopt},
        {"[{a: 1, a: 1}]", std::nullopt},
        {"[18446744073709551616]", std::nullopt},
    };
    // For a refused case, the failure message shows what was decoded instead.
    for (const auto& c : cases) {
        const std::string text = with_extra(c.yaml);
        const auto result = decode_metadata(text);
        if (!c.want) {
            EXPECT_FALSE(result.has_value())
                << c.yaml << " accepted as " << (result ? show(result->params.extra.at(0).value) : "");
            if (!result) {
                EXPECT_EQ(result.error().kind, MetadataErrorKind::Serialization) << c.yaml;
            }
            continue;
        }
        // Every accepted case yields exactly one extra entry, keyed v.
        ASSERT_TRUE(result.has_value()) << c.yaml << ": " << result.error().diagnostic;
        ASSERT_EQ(result->params.extra.size(), 1u) << c.yaml;
        EXPECT_EQ(result->params.extra[0].key, "v");
        // expect_value also compares the sign of floats, which matters for -0.0 and -1e-400.
        expect_value(result->params.extra[0].value, *c.want, c.yaml);
    }
}

// Plain scalars that can only be decimals (no integer, no word) become the
// double strtod reads when it reads the whole text and it is finite, too
// small ones a signed zero; other texts stay strings, and are refused under
// !!float.
TEST(MetadataExtra, DecimalFloatsMatchStrtodOnRandomTexts) {
    // The decoder is compared against strtod on generated texts.
    TextMaker maker(0x79616d6c);
    int checked = 0;
    int failures = 0;
    // Stops after 20,000 checked texts or 20 failures, so a broken decoder reports a few texts
    // rather than thousands.
    while (checked < 20'000 && failures < 20) {
        const std::string text = maker.make();
        // Keeps only texts made of digits, dots, exponent letters and signs.
        if (text.find_first_not_of("0123456789.eE+-") != std::string::npos) continue;
        // The text must also hold a dot or an exponent, so none can resolve as an integer.
        if (text.find_first_of(".eE") == std::string::npos) continue;
        ++checked;
        const StrtodReading r = strtod_reading(text);
        // The text is a float only if strtod read every character and did not overflow. An
        // out-of-range reading of value 0 is an underflow, kept as a signed zero, so 1e-400 gives
        // 0.0.
        const bool is_float = r.length == text.size() && !(r.out_of_range && r.value != 0);
        const auto plain = decode_metadata(with_extra(text));
        const auto tagged = decode_metadata(with_extra("!!float " + text));
        const YamlValue want = is_float ? F(r.value) : S(text);
        // Both forms are checked. The plain one must equal `want` with the same sign. Under
        // !!float, a float must decode to the same value and a string must be refused.
        const bool same =
            plain.has_value() && plain->params.extra.at(0).value.equals(want) &&
            (!is_float || std::signbit(plain->params.extra.at(0).value.real) == std::signbit(r.value)) &&
            (is_float ? tagged.has_value() && tagged->params.extra.at(0).value.equals(want)
                      : !tagged.has_value());
        if (!same) {
            ++failures;
            ADD_FAILURE() << text << ": " << (plain ? show(plain->params.extra.at(0).value) : "refused")
                          << ", want " << show(want) << (tagged ? "" : ", refused under !!float");
        }
    }
}

// ---- Shape of the file ----------------------------------------------------------

TEST(MetadataShape, MinimalFile) {
    // The smallest accepted file: the fixed fields and an empty registers give no extra entries
    // and no registers.
    const Metadata m = expect_decoded(std::string(kFixedParams) + "registers:\n");
    EXPECT_EQ(m.params.model, "m");
    EXPECT_EQ(m.params.channels, 1u);
    EXPECT_TRUE(m.params.extra.empty());
    EXPECT_TRUE(m.registers.empty());
}

TEST(MetadataShape, Refusals) {
    const std::string fixed = kFixedParams;
    // Each text must be refused. The cases are an empty or comment-only document, a root that is
    // not a mapping, broken syntax and an undefined alias. They also cover params that is missing,
    // empty, null or not a mapping, each fixed field missing in turn, and collection keys at the
    // top level or in params.
    const char* const cases[] = {
        // the document
        "",
        "# only a comment\n# and another\n",
        "---\n",
        "---\n...\n",
        "[params, registers]\n",
        "just a scalar\n",
        "params: [unclosed\n",
        "params: *nowhere\nregisters:\n",
        // params and registers missing, repeated, of the wrong kind
        "registers:\n",
        "params:\nregisters:\n",
        "params: {}\nregisters:\n",
        "params: [a]\nregisters:\n",
        "params: 5\nregisters:\n",
        "params: ''\nregisters:\n",
        "params: ~\nregisters:\n",
        // the four fixed fields
        "params:\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n",
        "params:\n  model: m\n  windows: 1\n  samples: 1\nregisters:\n",
        "params:\n  model: m\n  channels: 1\n  samples: 1\nregisters:\n",
        "params:\n  model: m\n  channels: 1\n  windows: 1\nregisters:\n",
        // keys that are collections
        "? [a]\n: 1\nparams: {model: m, channels: 1, windows: 1, samples: 1}\nregisters:\n",
        "params: {model: m, channels: 1, windows: 1, samples: 1, [k]: v}\nregisters:\n",
        "params: {model: m, channels: 1, windows: 1, samples: 1, {k: 1}: v}\nregisters:\n",
    };
    // Each of these must be a Serialization refusal with a diagnostic.
    for (const char* text : cases) expect_refused(text);

    // More refusals: params or registers repeated, a fixed field repeated, and repeated keys in
    // params at any depth. Keys 10 and '10' collide in params because its keys are taken as text.
    // Registers must not be null, a scalar or a sequence, and must not hold equal keys, a
    // misfitting standard tag or a bare ! tag. A second document after the first is refused too.
    const std::string more[] = {
        fixed + "registers:\nparams: {model: m, channels: 1, windows: 1, samples: 1}\n",
        fixed + "registers:\nregisters:\n",
        fixed + "  model: n\nregisters:\n",
        fixed + "  samples: 1\nregisters:\n",
        fixed + "  x: 1\n  x: 2\nregisters:\n",
        fixed + "  10: a\n  '10': b\nregisters:\n",
        fixed + "  x: {a: 1, b: {c: 1, c: 2}}\nregisters:\n",
        with_registers("null"),
        with_registers("~"),
        with_registers("5"),
        with_registers("''"),
        with_registers("[a, b]"),
        with_registers("!local"),
        with_registers("{a: 1, a: 2}"),
        with_registers("{0x10: a, 16: b}"),
        with_registers("{k: !!int x}"),
        with_registers("{k: ! x}"),
        fixed + "registers:\n---\n" + fixed + "registers:\n",
        fixed + "registers:\n---\n",
        fixed + "registers:\n...\n---\nfoo: 1\n",
    };
    for (const auto& text : more) expect_refused(text);
}

// The diagnostic quotes the first missing field in backticks. params is checked first, then model,
// channels and windows inside it, and registers only once params is complete.
TEST(MetadataShape, MissingFieldsAreReportedInOrder) {
    struct Case {
        std::string text;
        std::string field;
    };
    const Case cases[] = {
        {"other: 1\n", "params"},
        {"params: {model: m, channels: 1, windows: 1, samples: 1}\n", "registers"},
        {"params: {samples: 1}\n", "model"},
        {"params: {samples: 1, model: m}\nregisters:\n", "channels"},
        {"params: {channels: 1, model: m}\nregisters:\n", "windows"},
    };
    for (const auto& c : cases) {
        const auto result = decode_metadata(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_NE(result.error().diagnostic.find("`" + c.field + "`"), std::string::npos)
            << c.text << ": " << result.error().diagnostic;
    }
}

TEST(MetadataShape, RegistersForms) {
    // An empty value and {} both give no registers.
    EXPECT_TRUE(expect_decoded(with_registers("")).registers.empty());
    EXPECT_TRUE(expect_decoded(with_registers("{}")).registers.empty());
    // A tag on the registers mapping itself is ignored.
    EXPECT_EQ(expect_decoded(with_registers("!regs {a: 1}")).registers.size(), 1u);

    // Unlike params, registers keep local tags, on values and on keys, as Tagged values, and !!str
    // turns 1 into the string "1".
    const Metadata m = expect_decoded(std::string(kFixedParams) +
                                      "registers:\n"
                                      "  0x10: !reg 5\n"
                                      "  name: !named {a: [1, !inner '2']}\n"
                                      "  !k key: plain\n"
                                      "  list: [!!str 1, .5, ~]\n");
    ASSERT_EQ(m.registers.size(), 4u);
    // The expected entries, in document order, with each tag's text kept.
    const YamlEntry want[] = {
        {U(16), Tag("!reg", U(5))},
        {S("name"), Tag("!named", Map({{S("a"), Seq({U(1), Tag("!inner", S("2"))})}}))},
        {Tag("!k", S("key")), S("plain")},
        {S("list"), Seq({S("1"), F(0.5), N()})},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        expect_value(m.registers[i].key, want[i].key, "register key " + std::to_string(i));
        expect_value(m.registers[i].value, want[i].value, "register value " + std::to_string(i));
    }
}

TEST(MetadataShape, ExtraInDocumentOrderWithStringKeys) {
    // Entries other than the four fixed fields go to extra in document order, interleaved or not.
    // Keys become their text, so 10, true and ~ give "10", "true" and "~", and the value yes stays
    // the string "yes".
    const Metadata m = expect_decoded(
        "params:\n"
        "  first: 1\n"
        "  model: m\n"
        "  10: ten\n"
        "  channels: 1\n"
        "  true: yes\n"
        "  windows: 1\n"
        "  'quoted': q\n"
        "  samples: 1\n"
        "  ~: last\n"
        "registers:\n");
    const std::pair<std::string, YamlValue> want[] = {
        {"first", U(1)}, {"10", S("ten")}, {"true", S("yes")}, {"quoted", S("q")}, {"~", S("last")},
    };
    // Only the five non-fixed entries reach extra.
    ASSERT_EQ(m.params.extra.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(m.params.extra[i].key, want[i].first);
        expect_value(m.params.extra[i].value, want[i].second, want[i].first);
    }
    // find_extra matches key text exactly, so "Quoted" does not find "quoted".
    ASSERT_NE(m.params.find_extra("10"), nullptr);
    EXPECT_EQ(m.params.find_extra("Quoted"), nullptr);
}

TEST(MetadataShape, FixedKeysMatchOnTextWhateverTheQuoting) {
    // Fixed keys are found by their text, whether quoted or written in the explicit ? form.
    // "Model" differs in case, so it goes to extra.
    const Metadata m = expect_decoded(
        "'params':\n  \"model\": m\n  'channels': 2\n  windows: 3\n  ? samples\n  : 4\n  Model: x\n"
        "\"registers\":\n");
    EXPECT_EQ(m.params.channels, 2u);
    EXPECT_EQ(m.params.windows, 3u);
    EXPECT_EQ(m.params.samples, 4u);
    ASSERT_EQ(m.params.extra.size(), 1u);
    EXPECT_EQ(m.params.extra[0].key, "Model");
}

TEST(MetadataShape, OtherTopLevelKeysAreNotExamined) {
    const std::string body = std::string(kFixedParams) + "registers:\n";
    // Keys beside params and registers may hold what params would refuse: local tags, repeated
    // keys, integers past 64 bits, 500 levels and a self-referring alias. A document tag, a
    // byte-order mark and an end marker are accepted too. The 10,000 levels of
    // TenThousandNestedBrackets are still refused under such a key.
    const std::string cases[] = {
        "notes: !local {a: !x 1}\n" + body,
        body + "notes: !\n",
        body + "dup: 1\ndup: 2\n",
        body + "big: 18446744073709551616\n",
        body + "deep: " + nested(500) + "\n",
        body + "cycle: &c [*c]\n",
        body + "? !local 7\n: x\n",
        "--- !root\nparams: !p\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n",
        "\xEF\xBB\xBF" + body,  // byte-order mark
        body + "...\n",
    };
    for (const auto& text : cases) expect_decoded(text);
    // The same local tag under params refuses the file.
    expect_refused(std::string(kFixedParams) + "  notes: !local {a: 1}\nregisters:\n");
}

TEST(MetadataShape, AnchorsAndAliases) {
    // Aliases resolve to copies of their anchored value wherever they stand: as the model, as a
    // count (0x10 = 16), as a key of extra, and as register values.
    const Metadata m = expect_decoded(
        "defaults: &d {gain: 3, list: [a, b]}\n"
        "name: &n fintra96\n"
        "count: &c 0x10\n"
        "key: &k threshold\n"
        "params:\n"
        "  model: *n\n"
        "  channels: *c\n"
        "  windows: 1\n"
        "  samples: 1\n"
        "  config: *d\n"
        "  *k : 7\n"
        "  again: *d\n"
        "registers: {copy: *d, 5: *c}\n");
    EXPECT_EQ(m.params.model, "fintra96");
    EXPECT_EQ(m.params.channels, 16u);
    const YamlValue d = Map({{S("gain"), U(3)}, {S("list"), Seq({S("a"), S("b")})}});
    ASSERT_EQ(m.params.extra.size(), 3u);
    expect_value(m.params.extra[0].value, d, "config");
    EXPECT_EQ(m.params.extra[1].key, "threshold");
    expect_value(m.params.extra[1].value, U(7), "threshold");
    expect_value(m.params.extra[2].value, d, "again");
    ASSERT_EQ(m.registers.size(), 2u);
    expect_value(m.registers[0].value, d, "copy");
    expect_value(m.registers[1].value, U(16), "5");

    // An alias repeating a key is a repeated key.
    expect_refused("k: &k x\n" + std::string(kFixedParams) + "  *k : 1\n  x: 2\nregisters:\n");
    // A local tag reached through an alias is still under params.
    expect_refused("t: &t !local 1\n" + std::string(kFixedParams) + "  v: *t\nregisters:\n");
    // The same aliased local tag is accepted when it lands under registers, which keep local tags.
    expect_decoded("t: &t !local 1\n" + std::string(kFixedParams) + "registers: {v: *t}\n");
}

// ---- Limits and hostile input -----------------------------------------------------

TEST(MetadataLimits, NestingOf128LevelsCountingTheRoot) {
    // root (1) and params or registers (2) leave 126 levels for a value.
    expect_decoded(with_extra(nested(126)));
    // One level more than 126 is refused. With a mapping innermost, 125 brackets plus the mapping
    // make the same 126 levels.
    expect_refused(with_extra(nested(127)));
    expect_decoded(with_extra(std::string(125, '[') + "{a: 1}" + std::string(125, ']')));
    expect_refused(with_extra(std::string(126, '[') + "{a: 1}" + std::string(126, ']')));
    expect_decoded(with_registers("{k: " + nested(126) + "}"));
    expect_refused(with_registers("{k: " + nested(127) + "}"));
    // Keys nest too.
    expect_decoded(with_registers("{? " + nested(126) + " : v}"));
    expect_refused(with_registers("{? " + nested(127) + " : v}"));
    // Levels reached through an alias count where the alias stands.
    expect_decoded("deep: &d " + nested(126) + "\n" + with_extra("*d"));
    expect_refused("deep: &d " + nested(127) + "\n" + with_extra("*d"));
    // An alias of 100 levels inside 30 more brackets stands at 130 levels, past the limit.
    expect_refused("deep: &d " + nested(100) + "\n" + with_extra(nested(30, "*d")));
    // An anchor named inside its own node nests without end.
    expect_refused(with_extra("&a [*a]"));
    // A mapping that holds an alias of itself is refused the same way.
    expect_refused(with_registers("&a {k: *a}"));
}

TEST(MetadataLimits, TenThousandNestedBrackets) {
    // 10,000 levels are refused wherever they stand, including unclosed and under a top-level key
    // that is otherwise not examined.
    const std::string deep = nested(10000);
    expect_refused(deep);
    expect_refused(std::string(10000, '['));
    expect_refused(with_extra(deep));
    expect_refused(with_registers(deep));
    expect_refused(std::string(kFixedParams) + "registers:\nother: " + deep + "\n");
    expect_refused(std::string(kFixedParams) + "registers:\nother: " + std::string(10000, '{') +
                   std::string(10000, '}') + "\n");
}

TEST(MetadataLimits, AliasesFollowedAtMost100TimesTheNodeEvents) {
    // Node events: 23 + m + j; aliases followed: j * (1 + m).
    // m = 199, j = 222: 44400 followed, 444 events: exactly the limit.
    auto document = [](std::size_t m, std::size_t j) {
        // Builds s as an anchored scalar, a as a sequence of m aliases of s, and params' x as a
        // sequence of j aliases of a.
        std::string a = "[*s";
        for (std::size_t i = 1; i < m; ++i) a += ",*s";
        std::string x = "[*a";
        for (std::size_t i = 1; i < j; ++i) x += ",*a";
        return "s: &s 1\na: &a " + a + "]\nparams: {model: m, channels: 1, windows: 1, samples: 1, x: " + x +
               "]}\nregisters:\n";
    };
    // The case right at the limit decodes, and each of the 222 copies holds all 199 scalars.
    const Metadata m = expect_decoded(document(199, 222));
    ASSERT_EQ(m.params.extra.size(), 1u);
    ASSERT_EQ(m.params.extra[0].value.items.size(), 222u);
    EXPECT_EQ(m.params.extra[0].value.items[221].items.size(), 199u);
    // One more alias of a gives 223 * 200 = 44,600 follows against 100 * 445 = 44,500 allowed.
    expect_refused(document(199, 223));
}

TEST(MetadataLimits, BillionLaughs) {
    // Ten anchors, each a sequence of ten aliases of the one before, so *j stands for 10^10
    // scalars.
    std::string text = "a: &a [lol,lol,lol,lol,lol,lol,lol,lol,lol,lol]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        const char prev = static_cast<char>(level - 1);
        text += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) text += std::string(i ? "," : "") + "*" + prev;
        text += "]\n";
    }
    text += std::string(kFixedParams) + "  laughs: *j\nregisters:\n";
    expect_refused(text);
    // Through registers as well.
    const std::size_t cut = text.find("params:");
    // Keeps the anchor lines and puts *j under registers instead of params.
    expect_refused(text.substr(0, cut) + std::string(kFixedParams) + "registers: {k: *j}\n");
}

TEST(MetadataLimits, WideAliasExpansion) {
    // Few follows, but each copies a large node: 2000 aliases to 2000 scalars.
    std::string wide = "[0";
    for (int i = 1; i < 2000; ++i) wide += ",0";
    std::string aliases = "[*w";
    for (int i = 1; i < 2000; ++i) aliases += ",*w";
    // Only 2000 follows, yet they copy 2000 * 2000 = 4,000,000 scalars, and the file is refused.
    expect_refused("w: &w " + wide + "]\n" + with_extra(aliases + "]"));
    // Or a long text: 300 aliases to a string of one megabyte.
    std::string copies = "[*t";
    for (int i = 1; i < 300; ++i) copies += ",*t";
    // 300 copies of a 1 MiB string make 300 MiB of text, refused likewise.
    expect_refused("t: &t " + std::string(1 << 20, 'x') + "\n" + with_extra(copies + "]"));
}

TEST(MetadataLimits, ARegisterBlockSharedByManyChannels) {
    // What a YAML writer makes of one settings mapping referenced by every
    // channel: an anchor on the first, an alias for each of the others.
    // 600 aliases of 1000 registers copy 600,000 entries.
    std::string text = std::string(kFixedParams) + "registers:\n  defaults: &d\n";
    // One anchored mapping of 1000 registers, reg0 to reg999.
    for (int i = 0; i < 1000; ++i) text += "    reg" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    // 600 channel entries, each an alias of that mapping.
    for (int i = 0; i < 600; ++i) text += "  ch" + std::to_string(i) + ": *d\n";
    const Metadata m = expect_decoded(text);
    // The anchored defaults plus the 600 aliases; even the last copy holds all 1000 entries, so
    // 600,000 copied entries are accepted.
    ASSERT_EQ(m.registers.size(), 601u);
    ASSERT_EQ(m.registers[600].value.entries.size(), 1000u);
    EXPECT_EQ(m.registers[600].value.entries[999].value.uint, 999u);
}

TEST(MetadataLimits, BytesThatAreNotYaml) {
    const std::string body = std::string(kFixedParams) + "registers:\n";
    // Each text must be refused: invalid UTF-8 sequences, NUL bytes and a control character.
    // UTF-16 with a byte-order mark is taken as bytes, not decoded.
    const std::string cases[] = {
        with_extra("caf\xC3"),       // truncated sequence
        with_extra("\xFF\xFE"),      // invalid lead bytes
        with_extra("\xC0\xAF"),      // overlong
        with_extra("\xED\xA0\x80"),  // surrogate
        with_extra(std::string("a\0b", 3)),
        std::string("\0", 1) + body,
        with_extra("\x01"),
        // UTF-16 with a byte-order mark is not read as such.
        std::string("\xFF\xFE"
                    "a\0:\0 \0"
                    "1\0",
                    10),
    };
    for (const auto& text : cases) expect_refused(text);
}

// ---- read_metadata --------------------------------------------------------------------

using testing_support::TempFolder;

TEST(ReadMetadata, FromFolder) {
    const TempFolder folder("metadata");
    // read_metadata reads metadata.yml inside the given folder, and 0x20 comes back as U(32).
    folder.write("metadata.yml", with_extra("0x20"));
    const auto m = read_metadata(folder.path());
    ASSERT_TRUE(m.has_value()) << m.error().diagnostic;
    EXPECT_EQ(m->params.model, "m");
    ASSERT_EQ(m->params.extra.size(), 1u);
    expect_value(m->params.extra[0].value, U(32), "v");
}

TEST(ReadMetadata, Failures) {
    {
        const TempFolder folder("metadata");
        // A folder that does not exist.
        const auto m = read_metadata(folder.path() / "missing");
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Unreadable);
    }
    {
        const TempFolder folder("metadata");  // no metadata.yml
        const auto m = read_metadata(folder.path());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Unreadable);
    }
    {
        const TempFolder folder("metadata");
        // A directory stands where the file should be.
        std::filesystem::create_directory(folder.path() / "metadata.yml");
        const auto m = read_metadata(folder.path());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Unreadable);
    }
    {
        const TempFolder folder("metadata");
        // Invalid UTF-8 in the file is reported as Unreadable, while the same text given to
        // decode_metadata is a Serialization refusal.
        folder.write("metadata.yml", with_extra("caf\xC3"));
        const auto m = read_metadata(folder.path());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Unreadable);
    }
    {
        const TempFolder folder("metadata");
        folder.write("metadata.yml", with_extra("1"));
        // Cut at the NUL byte, the folder would be metadata.yml itself.
        const auto cut = (folder.path() / "metadata.yml").native() + '\0' + "x";
        const auto m = read_metadata(std::filesystem::path(cut));
        ASSERT_FALSE(m.has_value());
        // The path is refused as Unreadable rather than cut at the NUL.
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Unreadable);
    }
    {
        const TempFolder folder("metadata");
        // A file that reads fine but has empty params is a Serialization error, with the message
        // text checked below.
        folder.write("metadata.yml", "params:\nregisters:\n");
        const auto m = read_metadata(folder.path());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Serialization);
        EXPECT_EQ(m.error().message(), "failed to serialized");
    }
    {
        const TempFolder folder("metadata");
        // An empty file is a Serialization error as well.
        folder.write("metadata.yml", "");
        const auto m = read_metadata(folder.path());
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, MetadataErrorKind::Serialization);
    }
}
