/*
 * Checks the board-model table against the fourteen rows in kRows: each model string finds its
 * parser, near-miss strings find none, each parser's record type carries the expected extra
 * fields, and only the row marked in_place offers a decoder into a kept record. carries_of and the
 * in-place test pass a generic lambda to with_board_parser and take the record type from the
 * unevaluated parse call's return type, so nothing is parsed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "parsing/board_model.hpp"

using namespace velkacq;

namespace {

// What a parser's record carries beyond the three common fields, as its
// RecordTraits row says.
struct Carries {
    bool timing;
    bool ecc_errors;
    bool operator==(const Carries&) const = default;
};

// The parse call sits inside decltype and is never run; the value_type of its return type is taken
// as the record type, whose RecordTraits flags fill the Carries.
Carries carries_of(const BoardParser& parser) {
    return with_board_parser(parser, [](auto parse) {
        using Record = typename decltype(parse(std::span<const std::uint8_t>{}, Params{}))::value_type;
        return Carries{RecordTraits<Record>::kTiming, RecordTraits<Record>::kEccErrors};
    });
}

constexpr Carries kPlain{false, false};
constexpr Carries kTimed{true, false};
constexpr Carries kWithEcc{false, true};

struct Row {
    const char* model;
    BoardParser parser;
    Carries carries;
    bool in_place;  // also decodes into a kept record
};

// Several strings share one parser, two for draxinv1, two for osmet and four for hurnav1; the row
// count must equal kBoardModels.size(), which the first test asserts before anything else.
const Row kRows[] = {
    {"draxin", &parse_draxinv1, kPlain, false},        {"zarpa-8", &parse_draxinv1, kPlain, false},
    {"wenlo16", &parse_wenlo16, kPlain, false},        {"osmet_brune", &parse_osmet, kPlain, false},
    {"osmet_tavel", &parse_osmet, kPlain, false},      {"brunev2", &parse_brunev2, kPlain, false},
    {"tavelv3", &parse_tavelv3, kPlain, false},        {"korrimv3", &parse_korrimv3, kPlain, false},
    {"tavelv3s", &parse_tavelv3s, kPlain, false},      {"hurnav2_eval", &parse_hurnav1, kTimed, false},
    {"hurnav1_evalr2", &parse_hurnav1, kTimed, false}, {"hurnav2_evalr1", &parse_hurnav1, kTimed, false},
    {"hurnav2_evalr2", &parse_hurnav1, kTimed, false}, {"fintra96", &parse_fintra96, kWithEcc, true},
};

}  // namespace

TEST(BoardModel, FourteenStringsByteForByte) {
    ASSERT_EQ(std::size(kRows), kBoardModels.size());
    for (const Row& row : kRows) EXPECT_EQ(find_board_parser(row.model), row.parser) << row.model;
    // Each near miss differs from a model by case, a leading or trailing space, a parser name, a
    // fragment or a prefix, and must match neither lookup.
    for (const char* other : {"", "Fintra96", "fintra96 ", " wenlo16", "hurnav1", "96", "draxinv1"}) {
        EXPECT_EQ(find_board_parser(other), std::nullopt) << other;
        EXPECT_EQ(find_board_model(other), nullptr) << other;
    }
    // The view spans 8 bytes including the trailing NUL, so a lookup that stopped at the NUL would
    // match "wenlo16".
    EXPECT_EQ(find_board_parser(std::string_view("wenlo16\0", 8)), std::nullopt);
}

TEST(BoardModel, EachParserHandsOverItsRecordType) {
    for (const Row& row : kRows) {
        const auto parser = find_board_parser(row.model);
        ASSERT_TRUE(parser) << row.model;
        EXPECT_EQ(carries_of(*parser), row.carries) << row.model;
    }
}

TEST(BoardModel, InPlaceFormOnlyWhereTheRowHasOne) {
    for (const Row& row : kRows) {
        const BoardModelRow* found = find_board_model(row.model);
        ASSERT_NE(found, nullptr) << row.model;
        // Both variants must hold the same alternative, so the in-place form decodes into the same
        // record type as the plain parser.
        EXPECT_EQ(found->parser_into.index(), found->parser.index()) << row.model;
        // Asks for the in-place parser of the row's own record type; a non-null result marks the
        // row as having one.
        const bool in_place = with_board_parser(found->parser, [&](auto parse) {
            using Record = typename decltype(parse(std::span<const std::uint8_t>{}, Params{}))::value_type;
            return find_board_parser_into<Record>(row.model) != nullptr;
        });
        EXPECT_EQ(in_place, row.in_place) << row.model;
    }
    EXPECT_EQ(find_board_parser_into<Fintra96Event>("fintra96"), &parse_fintra96_into);
    // Asked for another record type, or a model without a row: none.
    EXPECT_EQ(find_board_parser_into<DecodedEvent>("fintra96"), nullptr);
    EXPECT_EQ(find_board_parser_into<Fintra96Event>("Fintra96"), nullptr);
}
