// The readout parameters that each parser family reads from Params.extra,
// in the order a fuzzer input's presence mask names them; '$' marks a key
// whose value is a text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "parsing/board_model.hpp"

namespace velkacq::fuzz {

// Reordering or inserting keys in any of these arrays changes which value every stored corpus
// input gives to which key.
inline constexpr std::array<std::string_view, 10> kFintra96Keys{
    "num_chips", "n_chip_headers", "n_chip_footers", "n_window_headers", "n_window_footers",
    "data_mask", "chanmask",       "chan_shift",     "windmask",         "n_event_footers"};
inline constexpr std::array<std::string_view, 8> kWenlo16Keys{"data_mask",        "chanmask",
                                                              "chan_shift",       "windmask",
                                                              "n_chip_headers",   "n_chip_footers",
                                                              "n_window_headers", "n_window_footers"};
// Differs from kTavelv3Keys in names as well as order, such as datamask against databitmask and
// n_footer_words against n_footers.
inline constexpr std::array<std::string_view, 10> kTavelv3sKeys{
    "n_channel_headers", "n_event_headers", "n_footer_words", "n_window_headers", "n_window_footers",
    "chanmask",          "chan_shift",      "windmask",       "datamask",         "n_last_bits"};
inline constexpr std::array<std::string_view, 9> kKorrimv3Keys{
    "n_event_headers", "n_window_headers", "n_footer_words", "n_last_bits",      "chanmask",
    "chan_shift",      "windmask",         "datamask",       "n_channel_headers"};
// Shared by the brunev2 and tavelv3 rows in kFamilies, since both entries parse one format.
inline constexpr std::array<std::string_view, 8> kTavelv3Keys{"databitmask",     "chanmask",
                                                              "chan_shift",      "windmask",
                                                              "n_event_headers", "n_window_headers",
                                                              "n_footers",       "n_last_bits"};
inline constexpr std::array<std::string_view, 8> kOsmetKeys{"num_chips",      "databitmask",
                                                            "chanmask",       "chan_shift",
                                                            "windmask",       "chip_stop_word",
                                                            "n_chip_headers", "n_window_headers"};
// The only key in these tables with the '$' mark, so hurnav1 is the only family here whose input
// carries a text value.
inline constexpr std::array<std::string_view, 7> kHurnav1Keys{"chanmask",     "abs_wind_mask", "timing_mask",
                                                              "timing_shift", "packet_size",   "headers",
                                                              "$stop_word"};
// The shortest table: draxinv1 reads just three keys.
inline constexpr std::array<std::string_view, 3> kDraxinv1Keys{"n_window_headers", "n_event_headers",
                                                               "n_footer_words"};

// The families in a fixed order, so that a fuzzer input's family byte keeps
// its meaning in the corpus.
enum class Family : std::uint8_t {
    // Each enumerator's value, from Draxinv1 at 0 through Fintra96 at 8, is its row in kFamilies.
    Draxinv1,
    Wenlo16,
    Osmet,
    Brunev2,
    Tavelv3,
    Korrimv3,
    Tavelv3s,
    Hurnav1,
    Fintra96
};

// keys views one of the static arrays above, so the span never outlives its data.
struct FamilyRow {
    // The entry point that parse_one hands to with_board_parser, together with the values read for
    // keys.
    BoardParser parser;
    std::span<const std::string_view> keys;
};

// Rows follow Family's order, which family_row relies on: Family::Hurnav1 is 7, and the eighth row
// holds parse_hurnav1 with kHurnav1Keys.
inline const std::array<FamilyRow, 9> kFamilies{{
    {&parse_draxinv1, kDraxinv1Keys},
    {&parse_wenlo16, kWenlo16Keys},
    {&parse_osmet, kOsmetKeys},
    {&parse_brunev2, kTavelv3Keys},
    {&parse_tavelv3, kTavelv3Keys},
    {&parse_korrimv3, kKorrimv3Keys},
    {&parse_tavelv3s, kTavelv3sKeys},
    {&parse_hurnav1, kHurnav1Keys},
    {&parse_fintra96, kFintra96Keys},
}};

// Indexes the table by the enumerator's value; the nine enumerators map onto the nine rows.
inline const FamilyRow& family_row(Family family) { return kFamilies[static_cast<std::size_t>(family)]; }

}  // namespace velkacq::fuzz
