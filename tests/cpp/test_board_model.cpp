#include <gtest/gtest.h>

#include <type_traits>

#include "parsing/board_model.hpp"

using namespace velkacq;

TEST(BoardModel, FourteenStringsByteForByte) {
    const std::pair<const char*, BoardParser> rows[] = {
        {"draxin", BoardParser::Draxinv1},        {"zarpa-8", BoardParser::Draxinv1},
        {"wenlo16", BoardParser::Wenlo16},        {"osmet_brune", BoardParser::Osmet},
        {"osmet_tavel", BoardParser::Osmet},      {"brunev2", BoardParser::Brunev2},
        {"tavelv3", BoardParser::Tavelv3},        {"korrimv3", BoardParser::Korrimv3},
        {"tavelv3s", BoardParser::Tavelv3s},      {"hurnav2_eval", BoardParser::Hurnav1},
        {"hurnav1_evalr2", BoardParser::Hurnav1}, {"hurnav2_evalr1", BoardParser::Hurnav1},
        {"hurnav2_evalr2", BoardParser::Hurnav1}, {"fintra96", BoardParser::Fintra96},
    };
    for (auto [model, parser] : rows) EXPECT_EQ(find_board_parser(model), parser) << model;
    for (const char* other : {"", "Fintra96", "fintra96 ", " wenlo16", "hurnav1", "96", "draxinv1"})
        EXPECT_EQ(find_board_parser(other), std::nullopt) << other;
    EXPECT_EQ(find_board_parser(std::string_view("wenlo16\0", 8)), std::nullopt);
}

TEST(BoardModel, VisitHandsOverTheRecordType) {
    const auto record_kind = [](BoardParser p) {
        return with_board_parser(p, [](auto parse) {
            using Record = typename decltype(parse(std::span<const std::uint8_t>{}, Params{}))::value_type;
            if constexpr (std::is_same_v<Record, Hurnav1Event>) return 1;
            else if constexpr (std::is_same_v<Record, Fintra96Event>) return 2;
            else return 0;
        });
    };
    EXPECT_EQ(record_kind(BoardParser::Hurnav1), 1);
    EXPECT_EQ(record_kind(BoardParser::Fintra96), 2);
    EXPECT_EQ(record_kind(BoardParser::Osmet), 0);
}
