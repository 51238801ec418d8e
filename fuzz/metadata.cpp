// The metadata.yml decoder on fuzzed text. The store hands it UTF-8 only, so
// other inputs are passed over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acquisition/metadata.hpp"
#include "acquisition/yaml_reader.hpp"
#include "fuzz_input.hpp"
#include "utf8.hpp"

namespace {

using velkacq::YamlValue;
using velkacq::fuzz::require;

// Nodes that decoding may make, aliases followed: the decoder's own limits
// (aliases followed 100 times the node events, 256 MiB copied) let a 14 KB
// text ask for over 2 million values, 3.5 s under the sanitizers. 2^16
// keeps the slowest input under 0.3 s, and a text of run.sh's max_len
// (64 KiB) holds fewer without aliases (some 35,000 at the densest).
constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 16;
// A level past the decoder's 128 levels of collections is refused.
constexpr std::size_t kMaxDepth = 130;

// Counts the nodes under `id` as decoding would reach them, giving up past
// kMaxNodes; aliases may form cycles, which the depth cuts.
VELKACQ_FUZZ_PLAIN bool count_nodes(const velkacq::yaml::Document& doc, std::size_t id, std::size_t depth,
                                    std::uint64_t& count) {
    const velkacq::yaml::Node* n = &doc.nodes[id];
    if (n->kind == velkacq::yaml::NodeKind::Alias) n = &doc.nodes[n->target];
    if (++count > kMaxNodes) return false;
    if (depth > kMaxDepth) return true;
    for (const std::size_t child : n->children)
        if (!count_nodes(doc, child, depth + 1, count)) return false;
    return true;
}

bool expansion_affordable(std::string_view text) {
    const auto doc = velkacq::yaml::read_document(text);
    if (!doc || doc->nodes.empty()) return true;  // the decoder fails as well
    std::uint64_t count = 0;
    return count_nodes(*doc, doc->root, 1, count);
}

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
    if (!velkacq::is_valid_utf8(text) || !expansion_affordable(text)) return 0;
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
