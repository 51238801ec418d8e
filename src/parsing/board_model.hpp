// The board-model table: the fourteen model strings and the parser of each.
// The parsed-event dict and the CSV export both select through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "parsing/draxinv1.hpp"
#include "parsing/fintra96.hpp"
#include "parsing/hurnav1.hpp"
#include "parsing/korrimv3.hpp"
#include "parsing/osmet.hpp"
#include "parsing/tavelv3.hpp"
#include "parsing/tavelv3s.hpp"
#include "parsing/wenlo16.hpp"

namespace velkacq {

enum class BoardParser : std::uint8_t {
    Draxinv1,
    Wenlo16,
    Osmet,
    Brunev2,
    Tavelv3,
    Korrimv3,
    Tavelv3s,
    Hurnav1,
    Fintra96,
};

struct BoardModelRow {
    std::string_view model;
    BoardParser parser;
};

inline constexpr std::array<BoardModelRow, 14> kBoardModels{{
    {"draxin", BoardParser::Draxinv1},
    {"zarpa-8", BoardParser::Draxinv1},
    {"wenlo16", BoardParser::Wenlo16},
    {"osmet_brune", BoardParser::Osmet},
    {"osmet_tavel", BoardParser::Osmet},
    {"brunev2", BoardParser::Brunev2},
    {"tavelv3", BoardParser::Tavelv3},
    {"korrimv3", BoardParser::Korrimv3},
    {"tavelv3s", BoardParser::Tavelv3s},
    {"hurnav2_eval", BoardParser::Hurnav1},
    {"hurnav1_evalr2", BoardParser::Hurnav1},
    {"hurnav2_evalr1", BoardParser::Hurnav1},
    {"hurnav2_evalr2", BoardParser::Hurnav1},
    {"fintra96", BoardParser::Fintra96},
}};

// The parser of `model`, compared byte for byte; nullopt for any other string.
inline std::optional<BoardParser> find_board_parser(std::string_view model) {
    for (const auto& row : kBoardModels)
        if (row.model == model) return row.parser;
    return std::nullopt;
}

// Calls `visit` with the parser function of `parser`. Every parser takes
// (raw bytes, Params) and returns std::expected<Record, ParsingError>; the
// record type is DecodedEvent, Hurnav1Event or Fintra96Event. `visit` must
// return the same type for all of them.
template <class Visit>
decltype(auto) with_board_parser(BoardParser parser, Visit&& visit) {
    switch (parser) {
        case BoardParser::Draxinv1: return visit(&parse_draxinv1);
        case BoardParser::Wenlo16: return visit(&parse_wenlo16);
        case BoardParser::Osmet: return visit(&parse_osmet);
        case BoardParser::Brunev2: return visit(&parse_brunev2);
        case BoardParser::Tavelv3: return visit(&parse_tavelv3);
        case BoardParser::Korrimv3: return visit(&parse_korrimv3);
        case BoardParser::Tavelv3s: return visit(&parse_tavelv3s);
        case BoardParser::Hurnav1: return visit(&parse_hurnav1);
        case BoardParser::Fintra96: break;
    }
    return visit(&parse_fintra96);
}

}  // namespace velkacq
