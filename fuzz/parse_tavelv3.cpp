// The tavelv3 and brunev2 parsers (one format, two entry points) on fuzzed
// readout parameters and raw events; the first byte's low bit picks brunev2.
#include "parse_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkacq::fuzz::Family;
    if (size == 0) return 0;
    const Family family = (data[0] & 1) ? Family::Brunev2 : Family::Tavelv3;
    return velkacq::fuzz::parse_one(data + 1, size - 1, family);
}
