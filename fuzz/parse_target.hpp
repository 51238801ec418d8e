// One parser family under the fuzzer: the input is the readout parameters
// (fuzz_input.hpp) followed by the raw event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "parser_keys.hpp"

namespace velkacq::fuzz {

template <class Record>
void check_record(const Record& event, Family family) {
    if (family == Family::Fintra96) require(event.data.size() == 96, "fintra96 record has 96 channels");
    if constexpr (RecordTraits<Record>::kEccErrors) {
        require(event.ecc_errors.size() == event.data.size(), "one word-code error list per channel");
        for (const auto& errors : event.ecc_errors) require(errors.empty(), "word-code error lists are empty");
    }
}

// The work is bounded by the input's length (run.sh's max_len): each parser
// is one pass over the event's words, some 20 ms a MiB under the sanitizers,
// and its record's channel count is bounded by the words
// (max_record_channels): 2^20 empty osmet channels, the most a short input
// can ask, cost about 80 ms.
inline int parse_one(const std::uint8_t* data, std::size_t size, Family family) {
    Input in(data, size);
    const FamilyRow& row = family_row(family);
    const Params params = read_params(in, row.keys);
    const auto raw = in.rest();
    with_board_parser(row.parser, [&](auto parse) {
        const auto decoded = parse(raw, params);
        if (decoded) check_record(*decoded, family);
        return 0;
    });
    return 0;
}

}  // namespace velkacq::fuzz
