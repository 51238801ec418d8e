// The hurnav1 parser on fuzzed readout parameters and raw events.
#include "parse_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velkacq::fuzz::parse_one(data, size, velkacq::fuzz::Family::Hurnav1);
}
