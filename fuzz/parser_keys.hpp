// The readout parameters that each parser family reads from Params.extra,
// in the order a fuzzer input's presence mask names them; '$' marks a key
// whose value is a text.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "parsing/board_model.hpp"

namespace velkacq::fuzz {

inline constexpr std::array<std::string_view, 10> kFintra96Keys{
    "num_chips", "n_chip_headers", "n_chip_footers", "n_window_headers", "n_window_footers",
    "data_mask", "chanmask",       "chan_shift",     "windmask",         "n_event_footers"};
inline constexpr std::array<std::string_view, 8> kWenlo16Keys{
    "data_mask",      "chanmask",       "chan_shift",       "windmask",
    "n_chip_headers", "n_chip_footers", "n_window_headers", "n_window_footers"};
inline constexpr std::array<std::string_view, 10> kTavelv3sKeys{
    "n_channel_headers", "n_event_headers", "n_footer_words", "n_window_headers", "n_window_footers",
    "chanmask",          "chan_shift",      "windmask",       "datamask",         "n_last_bits"};
inline constexpr std::array<std::string_view, 9> kKorrimv3Keys{
    "n_event_headers", "n_window_headers", "n_footer_words", "n_last_bits",      "chanmask",
    "chan_shift",      "windmask",         "datamask",       "n_channel_headers"};
inline constexpr std::array<std::string_view, 8> kTavelv3Keys{
    "databitmask",     "chanmask",         "chan_shift", "windmask",
    "n_event_headers", "n_window_headers", "n_footers",  "n_last_bits"};
inline constexpr std::array<std::string_view, 8> kOsmetKeys{
    "num_chips",      "databitmask",    "chanmask",      "chan_shift",
    "windmask",       "chip_stop_word", "n_chip_headers", "n_window_headers"};
inline constexpr std::array<std::string_view, 7> kHurnav1Keys{
    "chanmask", "abs_wind_mask", "timing_mask", "timing_shift", "packet_size", "headers", "$stop_word"};
inline constexpr std::array<std::string_view, 3> kDraxinv1Keys{
    "n_window_headers", "n_event_headers", "n_footer_words"};

inline std::span<const std::string_view> keys_of(BoardParser parser) {
    switch (parser) {
        case BoardParser::Draxinv1: return kDraxinv1Keys;
        case BoardParser::Wenlo16: return kWenlo16Keys;
        case BoardParser::Osmet: return kOsmetKeys;
        case BoardParser::Brunev2:
        case BoardParser::Tavelv3: return kTavelv3Keys;
        case BoardParser::Korrimv3: return kKorrimv3Keys;
        case BoardParser::Tavelv3s: return kTavelv3sKeys;
        case BoardParser::Hurnav1: return kHurnav1Keys;
        case BoardParser::Fintra96: break;
    }
    return kFintra96Keys;
}

}  // namespace velkacq::fuzz
