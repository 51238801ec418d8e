/*
 * Decodes metadata YAML text into Metadata. yaml::read_document builds a node graph, and a Decoder
 * walks it from the root, following aliases through one AliasFollower. It requires `params` and
 * `registers` exactly once each and skips any other root key. Under params, `model` and the three
 * counts are read from their scalar text, and every other key becomes an ExtraEntry whose value is
 * resolved with all tags; under registers, local '!' tags are kept as Tagged values. The Decoder's
 * nesting check and its alias copy counter bound the work on any file. Every failure, from the
 * reader or the decoder, becomes a MetadataError::serialization carrying its message.
 */
#include "acquisition/metadata.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "acquisition/metadata_text.hpp"
#include "acquisition/yaml_reader.hpp"
#include "decimal_text.hpp"

namespace velkacq {

namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarStyle;

// Every step returns its value or an error message; callers pass the message up unchanged, so the
// first failure found is the one decode_metadata reports.
template <class T>
using Result = std::expected<T, std::string>;
using Fail = std::unexpected<std::string>;

// Levels of sequences and mappings, the root mapping being the first.
constexpr std::size_t kMaxLevels = 128;

// Bytes that following aliases may copy into the decoded values. The
// follow count alone lets a small file expand quadratically (many aliases
// to one large node, or to one long string), which no memory could hold.
// A register block shared by every channel is copied once per alias: this
// allows about a million copied entries (a thousand aliases of a block of a
// thousand registers), a few tenths of a second of work.
constexpr std::uint64_t kMaxAliasCopyBytes = std::uint64_t{256} << 20;

// resolve_standard_tag compares a node's whole tag with these strings; any other tag that does not
// start with '!' leaves the text as a string.
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// ---- Scalar syntax ---------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How parse_integer classified a text: only Fits carries a value, Wide makes an untagged scalar an
// error, and TooWide lets resolve_plain go on to the float and string forms.
struct IntegerText {
    enum class Class : std::uint8_t {
        NotInteger,
        Fits,     // within the unsigned or the signed 64-bit range
        Wide,     // beyond those, but within 128 bits
        TooWide,  // beyond 128 bits
    };
    Class cls = Class::NotInteger;
    bool negative = false;  // Fits: the value is `sint`, else `uint`
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
};

// Optional sign, then 0x/0o/0b and digits of that base, or decimal digits
// without a leading zero.
IntegerText parse_integer(std::string_view s, bool allow_minus) {
    using Class = IntegerText::Class;
    using u128 = unsigned __int128;
    IntegerText out;
    bool negative = false;
    // With allow_minus false, as count passes it, a leading '-' is not taken as a sign and is left
    // in s for the digit check.
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // The prefix is tested before the leading-zero rule, so "0x1F" reads as 31 in base 16, while
    // "0b" alone, with no digits left after it, is NotInteger.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return out;
    }
    if (s.empty()) return out;

    const u128 max = ~u128{0};
    u128 value = 0;
    bool too_wide = false;
    for (char c : s) {
        const int d = hex_digit_value(c);
        // Digits are judged against the base here, so 'a' fails in decimal and '2' fails in
        // binary.
        if (d < 0 || static_cast<unsigned>(d) >= base) return out;
        if (too_wide) continue;  // keep checking the syntax
        // value * base + d stays within 128 bits exactly when value <= (max - d) / base, and the
        // floor division keeps that test exact, so the multiply is never done once it would wrap.
        if (value > (max - static_cast<unsigned>(d)) / base)
            too_wide = true;
        else
            value = value * base + static_cast<unsigned>(d);
    }
    if (too_wide) {
        out.cls = Class::TooWide;
        return out;
    }
    constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
    // Non-negative values, and "-0", which stays unsigned 0, are Fits up to 2^64 - 1 and Wide
    // beyond that.
    if (!negative || value == 0) {
        out.cls = value <= u64_max ? Class::Fits : Class::Wide;
        out.uint = static_cast<std::uint64_t>(value);
        return out;
    }
    // Magnitudes up to 2^63 fit in int64: negating in uint64 wraps to the two's-complement bits,
    // so 5 becomes 2^64 - 5, which converts to -5, and 2^63 gives INT64_MIN.
    if (value <= (u128{1} << 63)) {
        out.cls = Class::Fits;
        out.negative = true;
        out.sint = static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(value));
    } else {
        // Negative magnitudes above 2^63 are Wide up to 2^127 and TooWide past it.
        out.cls = value <= (u128{1} << 127) ? Class::Wide : Class::TooWide;
    }
    return out;
}

// Digits with a leading zero, such as 007, after an optional sign.
bool is_zero_padded(std::string_view s) {
    // Used after parse_integer has refused a leading zero: "+007" and "-00" are padded, while "0",
    // "0x1" and "00.5" are not.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// NaN is matched before any sign is stripped, so "-.nan" is no special float, while "+.inf" and
// "-.inf" are.
std::optional<double> special_float(std::string_view s) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    double sign = 1.0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        sign = s[0] == '-' ? -1.0 : 1.0;
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") return sign * inf;
    return std::nullopt;
}

// A finite decimal floating-point number: [+-] digits [. digits] [e [+-] digits],
// or with the digits before the point left out. Values too large for a
// double are not finite; values too small become zero.
std::optional<double> decimal_float(std::string_view s) {
    DecimalText number({.plus_sign = true});
    number.add(s);
    if (!number.is_whole()) return std::nullopt;
    double value = 0.0;
    switch (number.to_double(value)) {
        case DecimalAccumulator::Range::InRange: return value;
        // The sign survives underflow: "1e-400" gives 0.0 and "-1e-400" gives -0.0, while an
        // overflow such as "1e400" gives nullopt.
        case DecimalAccumulator::Range::Underflow: return number.negative() ? -0.0 : 0.0;
        case DecimalAccumulator::Range::Overflow: break;
    }
    return std::nullopt;
}

// Only a nonzero negative is signed: "5", "+5" and "-0" all become UInt, and "-5" becomes Int.
YamlValue integer_value(const IntegerText& n) {
    return n.negative ? YamlValue::of_int(n.sint) : YamlValue::of_uint(n.uint);
}

// An untagged plain scalar.
Result<YamlValue> resolve_plain(const std::string& text) {
    // The order of the tests sets each type: empty text and the null words first, then booleans,
    // then integers. A Wide integer is an error but a TooWide one goes on, so twenty nines fail
    // while forty nines become a float of about 1e40.
    if (text.empty() || is_null_word(text)) return YamlValue::null();
    if (const auto b = bool_word(text)) return YamlValue::of_bool(*b);
    const IntegerText n = parse_integer(text, true);
    if (n.cls == IntegerText::Class::Fits) return integer_value(n);
    if (n.cls == IntegerText::Class::Wide) return Fail("integer " + text + " does not fit in 64 bits");
    // Checked before the float forms, so "007" stays the string "007" whatever those forms would
    // make of it.
    if (is_zero_padded(text)) return YamlValue::of_string(text);
    if (const auto f = special_float(text)) return YamlValue::of_float(*f);
    if (const auto f = decimal_float(text)) return YamlValue::of_float(*f);
    return YamlValue::of_string(text);
}

// A scalar with a tag that does not begin with "!".
Result<YamlValue> resolve_standard_tag(const std::string& tag, const std::string& text) {
    // An explicit tag turns a mismatch into an error instead of a string: !!int takes "0x10" as 16
    // but refuses "007" and any Wide value, and !!float also reads plain decimal digits such as
    // "3".
    if (tag == kTagBool) {
        if (const auto b = bool_word(text)) return YamlValue::of_bool(*b);
        return Fail("invalid !!bool " + text);
    }
    if (tag == kTagInt) {
        const IntegerText n = parse_integer(text, true);
        if (n.cls == IntegerText::Class::Fits) return integer_value(n);
        return Fail("invalid !!int " + text);
    }
    if (tag == kTagFloat) {
        if (const auto f = special_float(text)) return YamlValue::of_float(*f);
        if (const auto f = decimal_float(text)) return YamlValue::of_float(*f);
        return Fail("invalid !!float " + text);
    }
    if (tag == kTagNull) {
        if (is_null_word(text)) return YamlValue::null();
        return Fail("invalid !!null " + text);
    }
    return YamlValue::of_string(text);
}

// ---- Keys of decoded mappings -------------------------------------------------

void mix(std::size_t& h, std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// Agrees with YamlValue::equals: 0.0 and -0.0 hash alike, as do all NaNs.
std::size_t hash_value(const YamlValue& v) {
    // The kind is the seed, so equal payloads of different kinds usually hash apart; a Tagged
    // value mixes its tag and then, falling through, its carried item.
    std::size_t h = static_cast<std::size_t>(v.kind);
    switch (v.kind) {
        case YamlValue::Kind::Null: break;
        case YamlValue::Kind::Bool: mix(h, v.boolean); break;
        case YamlValue::Kind::UInt: mix(h, std::hash<std::uint64_t>{}(v.uint)); break;
        case YamlValue::Kind::Int: mix(h, std::hash<std::int64_t>{}(v.sint)); break;
        case YamlValue::Kind::Float:
            if (std::isnan(v.real))
                mix(h, 1);
            else if (v.real != 0.0)
                mix(h, std::hash<double>{}(v.real));
            break;
        case YamlValue::Kind::String: mix(h, std::hash<std::string>{}(v.text)); break;
        case YamlValue::Kind::Tagged: mix(h, std::hash<std::string>{}(v.text)); [[fallthrough]];
        case YamlValue::Kind::Sequence:
            for (const auto& item : v.items) mix(h, hash_value(item));
            break;
        case YamlValue::Kind::Mapping:
            for (const auto& entry : v.entries) {
                mix(h, hash_value(entry.key));
                mix(h, hash_value(entry.value));
            }
            break;
    }
    return h;
}

// Finds repeated keys among entries appended to one mapping.
class KeySet {
public:
    // Holds a reference to the vector that decode_entries keeps filling and stores indexes into
    // it, which stay valid as the vector grows; the vector must outlive the set.
    explicit KeySet(const std::vector<YamlEntry>& entries) : entries_(entries) {}

    // Registers the last entry's key; false when an earlier entry has it.
    bool add_last() {
        // Call it once after each push_back. Keys compare as decoded values, so 0x10 and 16 clash
        // as UInt 16, while an equal hash with an unequal key is passed over.
        const std::size_t index = entries_.size() - 1;
        const YamlValue& key = entries_[index].key;
        const std::size_t h = hash_value(key);
        const auto [first, last] = by_hash_.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (entries_[it->second].key.equals(key)) return false;
        by_hash_.emplace(h, index);
        return true;
    }

private:
    const std::vector<YamlEntry>& entries_;
    std::unordered_multimap<std::size_t, std::size_t> by_hash_;
};

// ---- Decoding ----------------------------------------------------------------

enum class Mode : std::uint8_t {
    Extra,      // every tag resolved, local tags refused
    Registers,  // local tags kept as tagged values
};

// An untagged empty plain scalar, as left by a key with no value: params takes it as a mapping
// with no keys, registers as no registers, and at the root it reads as missing `params`.
bool is_empty_plain(const Node& node) {
    return node.kind == NodeKind::Scalar && node.style == ScalarStyle::Plain && !node.tagged &&
           node.text.empty();
}

std::string_view kind_name(NodeKind kind) {
    switch (kind) {
        case NodeKind::Scalar: return "a scalar";
        case NodeKind::Sequence: return "a sequence";
        case NodeKind::Mapping: return "a mapping";
        case NodeKind::Alias: return "an alias";
    }
    return "a node";
}

// One Decoder serves one document: copy_bytes_ persists across every call, so the alias budget
// covers the whole file rather than one value.
class Decoder {
public:
    explicit Decoder(const yaml::Document& document) : doc_(document), aliases_(document) {}

    Result<Metadata> metadata() {
        bool followed = false;
        // The root may itself be an alias; if it cannot be resolved, the resolver's message is
        // returned.
        auto root_id = aliases_.resolve(doc_.root, followed);
        if (!root_id) return Fail(std::move(root_id.error()));
        const Node& root = node(*root_id);
        if (root.kind != NodeKind::Mapping) {
            if (is_empty_plain(root)) return Fail("missing field `params`");
            return Fail(std::string("invalid type: ") + std::string(kind_name(root.kind)) +
                        ", expected the metadata mapping");
        }
        std::optional<Params> params;
        std::optional<std::vector<YamlEntry>> registers;
        // Children alternate key and value, and a trailing odd child is never read. Root keys
        // other than the two fields are skipped without decoding their values, though each key
        // must still be a scalar.
        for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
            auto key = key_text(root.children[i]);
            if (!key) return Fail(std::move(key.error()));
            if (*key == "params") {
                if (params) return Fail("duplicate field `params`");
                auto decoded = decode_params(root.children[i + 1]);
                if (!decoded) return Fail(std::move(decoded.error()));
                params = std::move(*decoded);
            } else if (*key == "registers") {
                if (registers) return Fail("duplicate field `registers`");
                auto decoded = decode_registers(root.children[i + 1]);
                if (!decoded) return Fail(std::move(decoded.error()));
                registers = std::move(*decoded);
            }
        }
        // params is checked before registers, so a file lacking both reports `params`.
        if (!params) return Fail("missing field `params`");
        if (!registers) return Fail("missing field `registers`");
        return Metadata{std::move(*params), std::move(*registers)};
    }

private:
    // doc_.nodes.at throws std::out_of_range on an id outside the document.
    const Node& node(std::size_t id) const { return doc_.nodes.at(id); }

    Result<const Node*> follow(std::size_t id, bool& followed) {
        auto target = aliases_.resolve(id, followed);
        if (!target) return Fail(std::move(target.error()));
        return &node(*target);
    }

    // The text of a mapping key, which must be a scalar.
    Result<std::string_view> key_text(std::size_t id) {
        bool followed = false;
        auto key = follow(id, followed);
        if (!key) return Fail(std::move(key.error()));
        if ((*key)->kind != NodeKind::Scalar)
            return Fail(std::string("invalid key: ") + std::string(kind_name((*key)->kind)) +
                        ", expected a scalar");
        return std::string_view((*key)->text);
    }

    // Any scalar is accepted, so `model: 5` gives the text "5".
    Result<std::string> model_text(std::size_t id) {
        bool followed = false;
        auto value = follow(id, followed);
        if (!value) return Fail(std::move(value.error()));
        if ((*value)->kind != NodeKind::Scalar)
            return Fail(std::string("invalid type for `model`: ") + std::string(kind_name((*value)->kind)) +
                        ", expected a string");
        return (*value)->text;
    }

    // A plain scalar is read by its text whatever tag it bears, and any other style needs a
    // literal block tagged !!int. "+5" gives 5, while "-1" and any value above 2^64 - 1 are
    // refused.
    Result<std::uint64_t> count(std::size_t id, std::string_view field) {
        bool followed = false;
        auto value = follow(id, followed);
        if (!value) return Fail(std::move(value.error()));
        const Node& n = **value;
        const bool accepted_form = n.kind == NodeKind::Scalar &&
                                   (n.style == ScalarStyle::Plain ||
                                    (n.style == ScalarStyle::Literal && n.tagged && n.tag == kTagInt));
        if (accepted_form) {
            const IntegerText parsed = parse_integer(n.text, false);
            if (parsed.cls == IntegerText::Class::Fits) return parsed.uint;
        }
        return Fail("invalid value for `" + std::string(field) + "`: expected an unsigned 64-bit integer");
    }

    Result<Params> decode_params(std::size_t id) {
        bool followed = false;
        auto found = follow(id, followed);
        if (!found) return Fail(std::move(found.error()));
        const Node& map = **found;
        // An empty plain value passes as a mapping with no keys and then fails on the missing
        // `model`.
        if (map.kind != NodeKind::Mapping && !is_empty_plain(map))
            return Fail(std::string("invalid type for `params`: ") + std::string(kind_name(map.kind)) +
                        ", expected a mapping");

        Params params;
        std::optional<std::string> model;
        std::optional<std::uint64_t> counts[3];
        constexpr std::string_view count_names[3] = {"channels", "windows", "samples"};
        std::unordered_set<std::string> extra_keys;
        // params sits at level 2 under the root mapping, so a collection in one of its values is
        // level 3.
        constexpr std::size_t level = 2;

        for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
            auto key = key_text(map.children[i]);
            if (!key) return Fail(std::move(key.error()));
            const std::size_t value_id = map.children[i + 1];
            // Repeats of model and of the counts are refused before their values are decoded; a
            // repeated extra key is found only after its value is decoded, so a bad value is
            // reported first.
            if (*key == "model") {
                if (model) return Fail("duplicate field `model`");
                auto text = model_text(value_id);
                if (!text) return Fail(std::move(text.error()));
                model = std::move(*text);
                continue;
            }
            bool is_count = false;
            for (std::size_t c = 0; c < 3; ++c) {
                if (*key != count_names[c]) continue;
                is_count = true;
                if (counts[c]) return Fail("duplicate field `" + std::string(count_names[c]) + "`");
                auto value = count(value_id, count_names[c]);
                if (!value) return Fail(std::move(value.error()));
                counts[c] = *value;
            }
            if (is_count) continue;

            std::string name(*key);
            auto value = decode_value(value_id, level, Mode::Extra, false);
            if (!value) return Fail(std::move(value.error()));
            if (!extra_keys.insert(name).second) return Fail("duplicate key `" + name + "` in params");
            params.extra.push_back(ExtraEntry{std::move(name), std::move(*value)});
        }

        if (!model) return Fail("missing field `model`");
        for (std::size_t c = 0; c < 3; ++c)
            if (!counts[c]) return Fail("missing field `" + std::string(count_names[c]) + "`");
        params.model = std::move(*model);
        params.channels = *counts[0];
        params.windows = *counts[1];
        params.samples = *counts[2];
        return params;
    }

    Result<std::vector<YamlEntry>> decode_registers(std::size_t id) {
        bool followed = false;
        auto found = follow(id, followed);
        if (!found) return Fail(std::move(found.error()));
        const Node& map = **found;
        // An empty plain value counts as no registers rather than as an error.
        if (is_empty_plain(map)) return std::vector<YamlEntry>{};
        if (map.kind != NodeKind::Mapping)
            return Fail(std::string("invalid type for `registers`: ") + std::string(kind_name(map.kind)) +
                        ", expected a mapping");
        // Only one copy of the mapping is made, however it was reached.
        return decode_entries(map, 2, Mode::Registers, false);
    }

    // `copied`: the node was reached through an alias, so decoding it
    // makes a further copy of it.
    Result<YamlValue> decode_value(std::size_t id, std::size_t parent_level, Mode mode, bool copied) {
        bool followed = false;
        auto found = follow(id, followed);
        if (!found) return Fail(std::move(found.error()));
        const Node& n = **found;
        // Once a node is reached through an alias, every descendant counts as copied too, since
        // decoding copies the whole subtree again.
        copied = copied || followed;
        if (copied) {
            copy_bytes_ += sizeof(YamlValue) + n.text.size() + n.tag.size();
            if (copy_bytes_ > kMaxAliasCopyBytes) return Fail("aliases expand to too large a value");
        }
        // Tags starting with '!' are local: under params they fail, and under registers "!reg
        // 0x10" becomes a Tagged value with text "!reg" whose one item is UInt 16, the content
        // being read as if untagged.
        if (n.tagged && n.tag.starts_with('!')) {
            if (mode == Mode::Extra) return Fail("local tag " + n.tag + " under params");
            if (n.tag.size() == 1) return Fail("empty tag");
            auto carried = decode_content(n, parent_level, mode, copied, false);
            if (!carried) return Fail(std::move(carried.error()));
            YamlValue tagged;
            tagged.kind = YamlValue::Kind::Tagged;
            tagged.text = n.tag;
            tagged.items.push_back(std::move(*carried));
            return tagged;
        }
        return decode_content(n, parent_level, mode, copied, true);
    }

    // The value of a scalar or collection node; `use_tag` false reads a
    // scalar as if it were untagged.
    Result<YamlValue> decode_content(const Node& n, std::size_t parent_level, Mode mode, bool copied,
                                     bool use_tag) {
        if (n.kind == NodeKind::Scalar) {
            if (use_tag && n.tagged) return resolve_standard_tag(n.tag, n.text);
            if (n.style == ScalarStyle::Plain) return resolve_plain(n.text);
            return YamlValue::of_string(n.text);
        }
        // Only collections count as levels: the root mapping is 1 and params and registers are 2,
        // so a collection nested 126 deep inside them reaches 128, the deepest level accepted.
        const std::size_t level = parent_level + 1;
        if (level > kMaxLevels) return Fail("nesting deeper than " + std::to_string(kMaxLevels) + " levels");
        YamlValue out;
        if (n.kind == NodeKind::Sequence) {
            out.kind = YamlValue::Kind::Sequence;
            for (const std::size_t child : n.children) {
                auto item = decode_value(child, level, mode, copied);
                if (!item) return Fail(std::move(item.error()));
                out.items.push_back(std::move(*item));
            }
            return out;
        }
        if (n.kind == NodeKind::Mapping) {
            auto entries = decode_entries(n, level, mode, copied);
            if (!entries) return Fail(std::move(entries.error()));
            out.kind = YamlValue::Kind::Mapping;
            out.entries = std::move(*entries);
            return out;
        }
        // follow has already resolved aliases, so no Alias node should arrive here; if one does,
        // this throws instead of returning an error.
        throw std::logic_error("alias left unresolved while decoding metadata");
    }

    Result<std::vector<YamlEntry>> decode_entries(const Node& map, std::size_t level, Mode mode, bool copied) {
        std::vector<YamlEntry> entries;
        KeySet keys(entries);
        for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
            // Keys go through full decoding, so a key may be a number, a tagged value or even a
            // collection, and duplicates are judged on those decoded values.
            auto key = decode_value(map.children[i], level, mode, copied);
            if (!key) return Fail(std::move(key.error()));
            auto value = decode_value(map.children[i + 1], level, mode, copied);
            if (!value) return Fail(std::move(value.error()));
            entries.push_back(YamlEntry{std::move(*key), std::move(*value)});
            if (!keys.add_last()) return Fail("duplicate mapping key");
        }
        return entries;
    }

    const yaml::Document& doc_;
    yaml::AliasFollower aliases_;
    std::uint64_t copy_bytes_ = 0;
};

}  // namespace

// Both the reader's and the decoder's failures become serialization errors that carry their
// message.
std::expected<Metadata, MetadataError> decode_metadata(std::string_view text) {
    auto document = yaml::read_document(text);
    if (!document) return std::unexpected(MetadataError::serialization(std::move(document.error())));
    Decoder decoder(*document);
    auto metadata = decoder.metadata();
    if (!metadata) return std::unexpected(MetadataError::serialization(std::move(metadata.error())));
    return std::move(*metadata);
}

std::expected<Metadata, MetadataError> read_metadata(const std::filesystem::path& folder) {
    auto text = read_metadata_text(folder);
    // A failed read reports only that the text was unreadable; decoding runs only on text that was
    // read.
    if (!text) return std::unexpected(MetadataError::unreadable());
    return decode_metadata(*text);
}

}  // namespace velkacq
