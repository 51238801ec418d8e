// The error-correcting code inside each 16-bit sample word of the fintra96
// board: four syndrome bits over fixed groups of bits, and an overall parity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace velkacq::ecc {

// Bits of the word that enter S0..S3; w14 and w15 enter none.
inline constexpr std::array<std::uint16_t, 4> syndrome_masks = {
    (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10),
    (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 9) | (1u << 11),
    (1u << 1) | (1u << 2) | (1u << 3) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 12),
    (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 13),
};

// Bit to invert for syndrome s, at index s - 1.
inline constexpr std::array<std::uint8_t, 15> correction_table = {
    10, 11, 0, 12, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 15,
};

// A word with odd parity and a zero syndrome has its error in w14 or w15.
// Inverting w15 restores even parity and touches no bit a syndrome covers.
inline constexpr std::uint8_t parity_only_bit = 15;

constexpr std::uint8_t parity16(std::uint16_t word) {
    unsigned x = word;
    x ^= x >> 8;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return static_cast<std::uint8_t>(x & 1u);
}

// S0, S1, S2, S3, each 0 or 1.
constexpr std::array<std::uint8_t, 4> syndrome_bits(std::uint16_t word) {
    std::array<std::uint8_t, 4> s{};
    for (std::size_t i = 0; i < 4; ++i) s[i] = parity16(static_cast<std::uint16_t>(word & syndrome_masks[i]));
    return s;
}

constexpr std::uint8_t syndrome_value(std::uint16_t word) {
    const auto s = syndrome_bits(word);
    return static_cast<std::uint8_t>(s[0] | s[1] << 1 | s[2] << 2 | s[3] << 3);
}

constexpr std::uint8_t global_parity(std::uint16_t word) {
    return parity16(static_cast<std::uint16_t>((word & 0xFF) ^ (word >> 8)));
}

// The bit named by four syndrome bytes taken at their full value (so the sum
// may pass 15); nothing for 0 or anything above 15.
constexpr std::optional<std::uint8_t> syndrome_to_index(const std::array<std::uint8_t, 4>& s) {
    const unsigned idx = s[0] + 2u * s[1] + 4u * s[2] + 8u * s[3];
    if (idx >= 1 && idx <= 15) return correction_table[idx - 1];
    return std::nullopt;
}

// A word's syndrome in bits 0-3 and its parity in bit 4; 0 for an intact word.
constexpr std::uint8_t word_check(std::uint16_t word) {
    return static_cast<std::uint8_t>(syndrome_value(word) | global_parity(word) << 4);
}

}  // namespace velkacq::ecc
