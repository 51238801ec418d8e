// The board-model table: every supported model string and the parser of
// each. The parsed-event dict and the CSV export both select through it, so a
// new parser needs one row here and nothing else in either of them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "parsing/draxinv1.hpp"
#include "parsing/fintra96.hpp"
#include "parsing/hurnav1.hpp"
#include "parsing/korrimv3.hpp"
#include "parsing/osmet.hpp"
#include "parsing/records.hpp"
#include "parsing/tavelv3.hpp"
#include "parsing/tavelv3s.hpp"
#include "parsing/wenlo16.hpp"

namespace velkacq {

namespace board_model_detail {
// The leading placeholder lets the record list be pasted in with a comma
// before each entry.
template <class Placeholder, class... Records>
using AnyRecordParser = std::variant<RecordParser<Records>...>;
}  // namespace board_model_detail

// A parser of any record type; each alternative returns a different record.
#define VELKACQ_RECORD_AFTER_COMMA(Record) , Record
using BoardParser =
    board_model_detail::AnyRecordParser<void VELKACQ_FOR_EACH_RECORD(VELKACQ_RECORD_AFTER_COMMA)>;
#undef VELKACQ_RECORD_AFTER_COMMA

struct BoardModelRow {
    std::string_view model;
    BoardParser parser;
};

// Several models may share a parser; a model string appears once.
inline constexpr auto kBoardModels = std::to_array<BoardModelRow>({
    {"draxin", &parse_draxinv1},
    {"zarpa-8", &parse_draxinv1},
    {"wenlo16", &parse_wenlo16},
    {"osmet_brune", &parse_osmet},
    {"osmet_tavel", &parse_osmet},
    {"brunev2", &parse_brunev2},
    {"tavelv3", &parse_tavelv3},
    {"korrimv3", &parse_korrimv3},
    {"tavelv3s", &parse_tavelv3s},
    {"hurnav2_eval", &parse_hurnav1},
    {"hurnav1_evalr2", &parse_hurnav1},
    {"hurnav2_evalr1", &parse_hurnav1},
    {"hurnav2_evalr2", &parse_hurnav1},
    {"fintra96", &parse_fintra96},
});

namespace board_model_detail {
constexpr bool models_are_unique() {
    for (std::size_t i = 0; i < kBoardModels.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (kBoardModels[i].model == kBoardModels[j].model) return false;
    return true;
}
}  // namespace board_model_detail
static_assert(board_model_detail::models_are_unique(), "a model string has two rows");

// The parser of `model`, compared byte for byte; nullopt for any other string.
inline std::optional<BoardParser> find_board_parser(std::string_view model) {
    for (const auto& row : kBoardModels)
        if (row.model == model) return row.parser;
    return std::nullopt;
}

// Calls `visit` with the parser function of `parser`, a RecordParser<Record>
// of its own record type. `visit` must return the same type for every record.
template <class Visit>
decltype(auto) with_board_parser(const BoardParser& parser, Visit&& visit) {
    return std::visit(std::forward<Visit>(visit), parser);
}

}  // namespace velkacq
