// The restricted pickle reader alone, on raw pickle bytes. The first byte
// sets how the source hands out the rest: its low four bits the piece size,
// bit 4 a source failure at the end instead of a clean end.
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "calibration/pickle_reader.hpp"
#include "fuzz_input.hpp"
#include "source_chunks.hpp"

namespace {

using velkacq::pickle::Document;
using velkacq::pickle::Kind;
using velkacq::pickle::Value;

bool has_object(Kind kind) {
    return kind == Kind::Str || kind == Kind::Bytes || kind == Kind::Dict || velkacq::pickle::is_sequence(kind);
}

// Visits every object once: the memo lets a short pickle build a graph with
// exponentially many paths.
void walk(const Document& doc) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<Value> stack{doc.root()};
    while (!stack.empty()) {
        const Value v = stack.back();
        stack.pop_back();
        if (!has_object(v.kind) || !seen.insert(v.bits).second) continue;
        if (v.kind == Kind::Str || v.kind == Kind::Bytes) {
            // As the pedestals loader asks of a key, long or short.
            (void)doc.text_equals(v, "data");
            continue;
        }
        const auto items = doc.items(v);
        if (v.kind == Kind::Dict)
            velkacq::fuzz::require(items.size() % 2 == 0, "a dict holds key, value pairs");
        stack.insert(stack.end(), items.begin(), items.end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkacq::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    velkacq::fuzz::PieceSource source(in.rest(), velkacq::fuzz::piece_limit(mode), (mode & 0x10) != 0);
    // Far below the fuzzer's own memory limit: passing it must end a read
    // cleanly. It also bounds the work: an object costs some 1.5 us to read
    // and walk under the sanitizers, and 16 MiB hold about 100,000 (a
    // one-byte opcode each), some 0.15 s.
    velkacq::MemoryAllowance memory(std::uint64_t{16} << 20);
    velkacq::pickle::Reader reader(source, memory);
    // A stream of pickles, as pickle.load would read them one after another.
    for (int k = 0; k < 4; ++k) {
        const auto doc = reader.read();
        if (!doc) break;
        walk(*doc);
        const auto end = reader.at_end();
        if (!end || *end) break;
    }
    return 0;
}
