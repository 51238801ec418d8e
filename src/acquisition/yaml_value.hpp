// In-memory form of the YAML values of metadata.yml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkacq {

struct YamlEntry;

struct YamlValue {
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        UInt,  // a non-negative integer
        Int,   // a negative integer
        Float,
        String,
        Sequence,
        Mapping,
        Tagged,  // registers only: `text` is the tag, `items[0]` the carried value
    };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0.0;
    std::string text;
    std::vector<YamlValue> items;
    std::vector<YamlEntry> entries;  // in document order, keys unique

    // Defined below, once YamlEntry is complete: a body here would destroy a
    // std::vector<YamlEntry> of an incomplete type, which clang rejects.
    static YamlValue null();
    static YamlValue of_bool(bool b);
    static YamlValue of_uint(std::uint64_t u);
    static YamlValue of_int(std::int64_t i);
    static YamlValue of_float(double d);
    static YamlValue of_string(std::string s);

    // Structural equality, used to find repeated mapping keys. Floats compare
    // by value except that NaN equals NaN (a key .nan twice is a repeat).
    bool equals(const YamlValue& other) const;
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
};

inline YamlValue YamlValue::null() { return {}; }
inline YamlValue YamlValue::of_bool(bool b) {
    YamlValue v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
inline YamlValue YamlValue::of_uint(std::uint64_t u) {
    YamlValue v;
    v.kind = Kind::UInt;
    v.uint = u;
    return v;
}
inline YamlValue YamlValue::of_int(std::int64_t i) {
    YamlValue v;
    v.kind = Kind::Int;
    v.sint = i;
    return v;
}
inline YamlValue YamlValue::of_float(double d) {
    YamlValue v;
    v.kind = Kind::Float;
    v.real = d;
    return v;
}
inline YamlValue YamlValue::of_string(std::string s) {
    YamlValue v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

}  // namespace velkacq
