/*
 * Reads a single YAML document with libyaml's event parser and builds a flat vector of nodes,
 * where each node's id is its index and each collection lists its children's ids. Builder keeps a
 * stack of open collections, so each new node attaches to the innermost one, and a map from anchor
 * names to ids, so an alias records the id of its target. read_document turns parser errors, an
 * empty stream, a second document, over-deep nesting and unknown anchors into short diagnostics.
 * AliasFollower then lets a decoder resolve aliases while counting them against a limit taken from
 * the document's node events.
 */
#include "acquisition/yaml_reader.hpp"

#include <limits>
#include <new>
#include <unordered_map>

#include <yaml.h>

namespace velkacq::yaml {

namespace {

using Fail = std::unexpected<std::string>;

// A failed initialise is reported as running out of memory; the destructor frees the parser on
// every return from read_document, early failures included.
struct ParserHandle {
    yaml_parser_t parser;
    ParserHandle() {
        if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    }
    ~ParserHandle() { yaml_parser_delete(&parser); }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
};

// Declared inside the parse loop, so each event is deleted at the end of its iteration, whether
// the loop breaks or returns.
struct EventHandle {
    yaml_event_t event;
    ~EventHandle() { yaml_event_delete(&event); }
};

std::string parser_problem(const yaml_parser_t& parser) {
    if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string out = parser.problem ? parser.problem : "invalid YAML";
    if (parser.context) {
        out += " (";
        out += parser.context;
        out += ")";
    }
    out += " at line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
           std::to_string(parser.problem_mark.column + 1);
    return out;
}

// Plain and any style libyaml reports beyond these four all become Plain.
ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

class Builder {
public:
    // Adds a node under the innermost open collection (or as the root).
    std::size_t add(Node node, const yaml_char_t* anchor) {
        // The id is taken before the push, so it is the node's index in doc_.nodes.
        const std::size_t id = doc_.nodes.size();
        doc_.nodes.push_back(std::move(node));
        ++doc_.node_events;
        // An anchor name used again overwrites this entry, so later aliases name the newer node.
        if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = id;
        if (open_.empty()) {
            doc_.root = id;
            has_root_ = true;
        } else {
            // Parents are held as ids, not references, because push_back may move the nodes.
            doc_.nodes[open_.back()].children.push_back(id);
        }
        return id;
    }

    std::expected<void, std::string> open(Node node, const yaml_char_t* anchor) {
        // The check comes before the add: with kMaxReaderDepth at 1000, opening a 1001st nested
        // collection fails.
        if (open_.size() >= kMaxReaderDepth)
            return Fail("nesting deeper than " + std::to_string(kMaxReaderDepth) + " levels");
        open_.push_back(add(std::move(node), anchor));
        return {};
    }

    void close() {
        // End events count as node events too, so each collection counts twice.
        ++doc_.node_events;
        if (!open_.empty()) open_.pop_back();
    }

    std::expected<void, std::string> alias(const yaml_char_t* anchor) {
        // A collection's anchor is registered when it opens, so an alias inside that collection
        // finds it and closes a cycle.
        const auto found = anchors_.find(reinterpret_cast<const char*>(anchor));
        if (found == anchors_.end())
            return Fail(std::string("unknown anchor ") + reinterpret_cast<const char*>(anchor));
        Node node;
        node.kind = NodeKind::Alias;
        node.target = found->second;
        add(std::move(node), nullptr);
        return {};
    }

    bool has_root() const { return has_root_; }
    Document take() { return std::move(doc_); }

private:
    Document doc_;
    std::vector<std::size_t> open_;
    std::unordered_map<std::string, std::size_t> anchors_;
    bool has_root_ = false;
};

// Only the kind and the tag are set; style and text keep their defaults.
Node collection(NodeKind kind, const yaml_char_t* tag) {
    Node node;
    node.kind = kind;
    if (tag) {
        node.tagged = true;
        node.tag = reinterpret_cast<const char*>(tag);
    }
    return node;
}

}  // namespace

std::expected<Document, std::string> read_document(std::string_view text) {
    // libyaml skips a byte-order mark only when it guesses the encoding,
    // which it must not do here.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // An empty view may carry a null data pointer, so libyaml gets this one-byte buffer instead,
    // with length 0.
    static const unsigned char empty[1] = {0};
    ParserHandle handle;
    yaml_parser_t& parser = handle.parser;
    const auto* input = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser, input, text.size());
    // Never guess UTF-16 from a byte-order mark: the file is UTF-8.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

    Builder builder;
    int documents = 0;
    for (;;) {
        EventHandle held;
        // The event is filled only on success, so a failure returns the parser's diagnostic
        // straight away.
        if (!yaml_parser_parse(&parser, &held.event)) return Fail(parser_problem(parser));
        const yaml_event_t& event = held.event;
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                // An empty text yields only the stream's start and end, so it fails here.
                if (documents == 0) return Fail("the stream holds no document");
                if (!builder.has_root()) return Fail("the document holds no node");
                return builder.take();
            case YAML_DOCUMENT_START_EVENT:
                // A second document is refused as soon as it starts, before any of it is parsed.
                if (++documents > 1) return Fail("the stream holds more than one document");
                break;
            case YAML_SCALAR_EVENT: {
                const auto& scalar = event.data.scalar;
                Node node;
                node.style = style_of(scalar.style);
                if (scalar.tag) {
                    node.tagged = true;
                    node.tag = reinterpret_cast<const char*>(scalar.tag);
                }
                // Copying by length keeps NUL bytes that a C-string copy would cut off.
                node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
                builder.add(std::move(node), scalar.anchor);
                break;
            }
            case YAML_SEQUENCE_START_EVENT: {
                const auto& start = event.data.sequence_start;
                auto opened = builder.open(collection(NodeKind::Sequence, start.tag), start.anchor);
                if (!opened) return Fail(std::move(opened.error()));
                break;
            }
            case YAML_MAPPING_START_EVENT: {
                const auto& start = event.data.mapping_start;
                auto opened = builder.open(collection(NodeKind::Mapping, start.tag), start.anchor);
                if (!opened) return Fail(std::move(opened.error()));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: builder.close(); break;
            case YAML_ALIAS_EVENT: {
                auto added = builder.alias(event.data.alias.anchor);
                if (!added) return Fail(std::move(added.error()));
                break;
            }
            // Stream start, document end and any other event carry no node.
            default: break;
        }
    }
}

// The limit saturates: 5 node events give 500, and counts above max / 100 give the largest uint64
// value instead of wrapping.
AliasFollower::AliasFollower(const Document& document)
    : document_(document),
      limit_(document.node_events > std::numeric_limits<std::uint64_t>::max() / 100
                 ? std::numeric_limits<std::uint64_t>::max()
                 : document.node_events * 100) {}

std::expected<std::size_t, std::string> AliasFollower::resolve(std::size_t id, bool& followed) {
    const Node& node = document_.nodes.at(id);
    if (node.kind != NodeKind::Alias) return id;
    // The count runs across every resolve call on this follower, so it bounds a decoder's total
    // expansion even through cycles: with a limit of 500, the 501st alias followed fails.
    if (++followed_ > limit_) return Fail("aliases followed more often than the expansion limit");
    followed = true;
    // An anchor always names a scalar or a collection, never another alias.
    return node.target;
}

}  // namespace velkacq::yaml
