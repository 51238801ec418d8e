// Small builders shared by the parser tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/metadata.hpp"

namespace velkacq::testing {

// Words written big-endian.
inline std::vector<std::uint8_t> be_bytes(const std::vector<std::uint16_t>& words) {
    // Each word goes out high byte first, so 0x1234 becomes 0x12 then 0x34, and the result is
    // twice as long as the input.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * words.size());
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return bytes;
}

// A key with its YAML value; the integer constructor wraps the number through YamlValue::of_uint,
// so a test can write a numbered entry without building the value itself.
struct Extra {
    std::string key;
    YamlValue value;
    Extra(std::string k, std::uint64_t v) : key(std::move(k)), value(YamlValue::of_uint(v)) {}
    Extra(std::string k, YamlValue v) : key(std::move(k)), value(std::move(v)) {}
};

inline Params make_params(std::string model, std::uint64_t channels, std::uint64_t windows,
                          std::uint64_t samples, std::vector<ExtraEntry> extra) {
    Params p;
    p.model = std::move(model);
    p.channels = channels;
    p.windows = windows;
    p.samples = samples;
    p.extra = std::move(extra);
    return p;
}

// Copies each Extra into an ExtraEntry in the same order and forwards to the overload above; with
// no fifth argument the Params get no extra entries.
inline Params make_params(std::string model, std::uint64_t channels, std::uint64_t windows,
                          std::uint64_t samples, const std::vector<Extra>& extra = {}) {
    std::vector<ExtraEntry> entries;
    for (const auto& e : extra) entries.push_back({e.key, e.value});
    return make_params(std::move(model), channels, windows, samples, std::move(entries));
}

}  // namespace velkacq::testing
