/*
 * Compares two YamlValues structurally: kind first, then only the field that kind uses, recursing
 * through items and entries in order.
 */
#include "acquisition/yaml_value.hpp"

#include <cmath>

namespace velkacq {

bool YamlValue::equals(const YamlValue& other) const {
    // Different kinds never match, so UInt 1, Int and Float 1.0 all differ.
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Bool: return boolean == other.boolean;
        case Kind::UInt: return uint == other.uint;
        case Kind::Int: return sint == other.sint;
        case Kind::Float:
            if (std::isnan(real) && std::isnan(other.real)) return true;
            // Under ==, -0.0 equals 0.0.
            return real == other.real;
        case Kind::String: return text == other.text;
        case Kind::Tagged:
            // A Tagged value matches only on the same tag; its carried items are then compared
            // like a sequence.
            if (text != other.text) return false;
            [[fallthrough]];
        case Kind::Sequence:
            if (items.size() != other.items.size()) return false;
            for (std::size_t i = 0; i < items.size(); ++i)
                if (!items[i].equals(other.items[i])) return false;
            return true;
        case Kind::Mapping:
            if (entries.size() != other.entries.size()) return false;
            // Entries compare by position, so the same pairs in another order are unequal.
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (!entries[i].key.equals(other.entries[i].key) ||
                    !entries[i].value.equals(other.entries[i].value))
                    return false;
            return true;
    }
    return false;
}

}  // namespace velkacq
