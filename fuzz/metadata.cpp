// The metadata.yml decoder on fuzzed text. The store hands it UTF-8 only, so
// other inputs are passed over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acquisition/metadata.hpp"
#include "fuzz_input.hpp"
#include "utf8.hpp"

namespace {

using velkacq::YamlValue;
using velkacq::fuzz::require;

void check_untagged(const YamlValue& v, int depth) {
    require(v.kind != YamlValue::Kind::Tagged, "params.extra holds no tagged value");
    require(depth <= 256, "params.extra nests no deeper than the reader allows");
    for (const auto& item : v.items) check_untagged(item, depth + 1);
    for (const auto& entry : v.entries) {
        check_untagged(entry.key, depth + 1);
        check_untagged(entry.value, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!velkacq::is_valid_utf8(text)) return 0;
    const auto decoded = velkacq::decode_metadata(text);
    if (!decoded) return 0;
    const auto& extra = decoded->params.extra;
    // Quadratic, so only on inputs that are small anyway.
    if (extra.size() <= 256) {
        for (std::size_t i = 0; i < extra.size(); ++i)
            for (std::size_t j = i + 1; j < extra.size(); ++j)
                require(extra[i].key != extra[j].key, "params.extra keys are unique");
    }
    for (const auto& entry : extra) {
        check_untagged(entry.value, 1);
        require(entry.key != "model" && entry.key != "channels" && entry.key != "windows" &&
                    entry.key != "samples",
                "the four fixed keys never reach params.extra");
    }
    const auto& registers = decoded->registers;
    if (registers.size() <= 256) {
        for (std::size_t i = 0; i < registers.size(); ++i)
            for (std::size_t j = i + 1; j < registers.size(); ++j)
                require(!registers[i].key.equals(registers[j].key), "registers keys are unique");
    }
    return 0;
}
