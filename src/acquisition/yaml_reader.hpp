// A YAML document as a node graph, read with libyaml's event parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkacq::yaml {

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
    NodeKind kind = NodeKind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;  // scalars only
    bool tagged = false;
    std::string tag;   // with tag handles resolved ("!!int" is "tag:yaml.org,2002:int")
    std::string text;  // scalars only, after unquoting and escapes
    // Sequence items, or mapping keys and values alternately, in document order.
    std::vector<std::size_t> children;
    std::size_t target = 0;  // aliases only: the node its anchor names
};

// Nesting deeper than this anywhere in a document is refused while reading:
// libyaml's cost per token grows with the depth of open flow collections.
inline constexpr std::size_t kMaxReaderDepth = 1000;

struct Document {
    std::vector<Node> nodes;
    std::size_t root = 0;
    // Scalars, aliases, and starts and ends of sequences and mappings.
    std::uint64_t node_events = 0;
};

// Reads a stream holding exactly one document. Anchors may be named by
// aliases inside their own node, so the graph can have cycles; decoders
// bound their walk themselves. The error is a short diagnostic.
std::expected<Document, std::string> read_document(std::string_view text);

// Follows aliases for a decoder, refusing once they have been followed more
// often than 100 times the document's node events.
class AliasFollower {
public:
    explicit AliasFollower(const Document& document);

    // The node that `id` stands for: itself, or the node its alias names.
    // Sets `followed` when an alias was followed.
    std::expected<std::size_t, std::string> resolve(std::size_t id, bool& followed);

private:
    const Document& document_;
    std::uint64_t limit_;
    std::uint64_t followed_ = 0;
};

}  // namespace velkacq::yaml
