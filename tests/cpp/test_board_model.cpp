#include <gtest/gtest.h>

#include <type_traits>

#include "parsing/board_model.hpp"

using namespace velkacq;

TEST(BoardModel, FourteenStringsByteForByte) {
    const std::pair<const char*, BoardParser> rows[] = {
        {"draxin", &parse_draxinv1},        {"zarpa-8", &parse_draxinv1},
        {"wenlo16", &parse_wenlo16},        {"osmet_brune", &parse_osmet},
        {"osmet_tavel", &parse_osmet},      {"brunev2", &parse_brunev2},
        {"tavelv3", &parse_tavelv3},        {"korrimv3", &parse_korrimv3},
        {"tavelv3s", &parse_tavelv3s},      {"hurnav2_eval", &parse_hurnav1},
        {"hurnav1_evalr2", &parse_hurnav1}, {"hurnav2_evalr1", &parse_hurnav1},
        {"hurnav2_evalr2", &parse_hurnav1}, {"fintra96", &parse_fintra96},
    };
    for (auto [model, parser] : rows) EXPECT_EQ(find_board_parser(model), parser) << model;
    for (const char* other : {"", "Fintra96", "fintra96 ", " wenlo16", "hurnav1", "96", "draxinv1"})
        EXPECT_EQ(find_board_parser(other), std::nullopt) << other;
    EXPECT_EQ(find_board_parser(std::string_view("wenlo16\0", 8)), std::nullopt);
}

TEST(BoardModel, VisitHandsOverTheRecordType) {
    const auto record_kind = [](const BoardParser& p) {
        return with_board_parser(p, [](auto parse) {
            using Record = typename decltype(parse(std::span<const std::uint8_t>{}, Params{}))::value_type;
            if constexpr (std::is_same_v<Record, Hurnav1Event>)
                return 1;
            else if constexpr (std::is_same_v<Record, Fintra96Event>)
                return 2;
            else
                return 0;
        });
    };
    EXPECT_EQ(record_kind(&parse_hurnav1), 1);
    EXPECT_EQ(record_kind(&parse_fintra96), 2);
    EXPECT_EQ(record_kind(&parse_osmet), 0);
}
