// The tavelv3 and brunev2 parsers (one format, two entry points) on fuzzed
// readout parameters and raw events; the first byte's low bit picks brunev2.
#include "parse_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkacq::BoardParser;
    if (size == 0) return 0;
    const BoardParser parser = (data[0] & 1) ? BoardParser::Brunev2 : BoardParser::Tavelv3;
    return velkacq::fuzz::parse_one(data + 1, size - 1, parser);
}
