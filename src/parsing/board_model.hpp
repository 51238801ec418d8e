// The board-model table: every supported model string, the parser of each
// and, where it has one, the parser's form that decodes into a kept record.
// The parsed-event dict and the CSV export both select through it, so a new
// parser needs one row here and nothing else in either of them.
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
template <class Placeholder, class... Records>
using AnyRecordParserInto = std::variant<RecordParserInto<Records>...>;
}  // namespace board_model_detail

// A parser of any record type; each alternative returns a different record.
#define VELKACQ_RECORD_AFTER_COMMA(Record) , Record
using BoardParser =
    board_model_detail::AnyRecordParser<void VELKACQ_FOR_EACH_RECORD(VELKACQ_RECORD_AFTER_COMMA)>;
using BoardParserInto =
    board_model_detail::AnyRecordParserInto<void VELKACQ_FOR_EACH_RECORD(VELKACQ_RECORD_AFTER_COMMA)>;
#undef VELKACQ_RECORD_AFTER_COMMA

struct BoardModelRow {
    std::string_view model;
    BoardParser parser;
    // The same decode into a record the caller keeps, for a caller that
    // decodes many events; null where the parser has no such form. Always of
    // the parser's record type.
    BoardParserInto parser_into;

    template <class Record>
    constexpr BoardModelRow(std::string_view model_string, RecordParser<Record> parse,
                            RecordParserInto<Record> parse_into = nullptr)
        : model(model_string),
          parser(parse),
          parser_into(std::in_place_type<RecordParserInto<Record>>, parse_into) {}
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
    {"fintra96", &parse_fintra96, &parse_fintra96_into},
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

// The row of `model`, compared byte for byte; null for any other string.
inline const BoardModelRow* find_board_model(std::string_view model) {
    for (const auto& row : kBoardModels)
        if (row.model == model) return &row;
    return nullptr;
}

// The parser of `model`; nullopt for a string without a row.
inline std::optional<BoardParser> find_board_parser(std::string_view model) {
    if (const BoardModelRow* row = find_board_model(model)) return row->parser;
    return std::nullopt;
}

// The parser of `model` that decodes into a kept record of type Record; null
// where the row has none, decodes another record type, or there is no row.
template <class Record>
RecordParserInto<Record> find_board_parser_into(std::string_view model) {
    const BoardModelRow* row = find_board_model(model);
    if (row == nullptr) return nullptr;
    const auto* parse_into = std::get_if<RecordParserInto<Record>>(&row->parser_into);
    return parse_into != nullptr ? *parse_into : nullptr;
}

// Calls `visit` with the parser function of `parser`, a RecordParser<Record>
// of its own record type. `visit` must return the same type for every record.
template <class Visit>
decltype(auto) with_board_parser(const BoardParser& parser, Visit&& visit) {
    return std::visit(std::forward<Visit>(visit), parser);
}

}  // namespace velkacq
