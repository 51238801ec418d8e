// One parser family under the fuzzer: the input is the readout parameters
// (fuzz_input.hpp) followed by the raw event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fuzz_input.hpp"
#include "parser_keys.hpp"

namespace velkacq::fuzz {

template <class Record>
void check_record(const Record& event) {
    if constexpr (std::is_same_v<Record, Fintra96Event>) {
        require(event.ecc_errors.size() == 96, "fintra96 record has 96 error lists");
        for (const auto& errors : event.ecc_errors) require(errors.empty(), "fintra96 error lists are empty");
    }
}

inline int parse_one(const std::uint8_t* data, std::size_t size, Family family) {
    Input in(data, size);
    const FamilyRow& row = family_row(family);
    const Params params = read_params(in, row.keys);
    const auto raw = in.rest();
    with_board_parser(row.parser, [&](auto parse) {
        const auto decoded = parse(raw, params);
        if (decoded) check_record(*decoded);
        return 0;
    });
    return 0;
}

}  // namespace velkacq::fuzz
