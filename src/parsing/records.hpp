// Records that the parsers return, and the helpers they share: word
// conversion, the time axis and the readout-parameter rule.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "acquisition/metadata.hpp"
#include "errors.hpp"

namespace velkacq {

struct DecodedEvent {
    std::vector<std::vector<float>> data;
    std::vector<std::vector<std::uint16_t>> window_labels;
    std::vector<std::vector<std::uint16_t>> time;
};

struct Hurnav1Event : DecodedEvent {
    std::vector<std::vector<std::uint32_t>> timing;  // one value per window
};

struct EccErrorEntry {
    std::uint64_t offset_in_channel = 0;
    std::uint64_t offset_in_buffer = 0;
    std::uint16_t raw_word = 0;
    std::uint16_t corrected_word = 0;
    std::uint16_t bit = 0;
};

struct Fintra96Event : DecodedEvent {
    std::vector<std::vector<EccErrorEntry>> ecc_errors;  // 96 lists, left empty
};

// Calls X(Record) for every record type a parser returns. Code that is
// instantiated once per record type (the parser variant of the board-model
// table, the export's templates) expands this list rather than naming them.
#define VELKACQ_FOR_EACH_RECORD(X) X(DecodedEvent) X(Hurnav1Event) X(Fintra96Event)

// The same at namespace scope, for X that expands to declarations; the call
// ends with `;` like any declaration, so tools read it as one.
#define VELKACQ_DECLARE_FOR_EACH_RECORD(X) VELKACQ_FOR_EACH_RECORD(X) static_assert(true)

// What a record type carries beyond the three fields of DecodedEvent, one
// row per type: `timing` (a fourth CSV column per channel, the dict's
// "timing") and the word-code lists `ecc_errors` (the dict's "ecc_errors";
// never written to CSV). The CSV document and the parsed-event dict read
// these rows rather than naming record types.
template <class Record>
struct RecordTraits;

template <>
struct RecordTraits<DecodedEvent> {
    static constexpr bool kTiming = false;
    static constexpr bool kEccErrors = false;
};

template <>
struct RecordTraits<Hurnav1Event> {
    static constexpr bool kTiming = true;
    static constexpr bool kEccErrors = false;
};

template <>
struct RecordTraits<Fintra96Event> {
    static constexpr bool kTiming = false;
    static constexpr bool kEccErrors = true;
};

// A row that left out a field of its record would drop it from every output.
template <class Record>
constexpr bool traits_match_fields() {
    constexpr bool timing = requires(const Record& r) { r.timing; };
    constexpr bool ecc_errors = requires(const Record& r) { r.ecc_errors; };
    return std::derived_from<Record, DecodedEvent> && RecordTraits<Record>::kTiming == timing &&
           RecordTraits<Record>::kEccErrors == ecc_errors;
}

#define VELKACQ_CHECK_RECORD_TRAITS(Record) \
    static_assert(traits_match_fields<Record>(), "RecordTraits<" #Record "> disagrees with its fields");
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_CHECK_RECORD_TRAITS);
#undef VELKACQ_CHECK_RECORD_TRAITS

// The shape of every parser: the raw event's bytes, read in place, and the
// acquisition's Params give the record or the kind of the failure.
template <class Record>
using RecordParser = std::expected<Record, ParsingError> (*)(std::span<const std::uint8_t>, const Params&);

// A parser that decodes into a record the caller keeps, whose vectors keep
// their room from one event to the next; on failure the record holds nothing
// meaningful.
template <class Record>
using RecordParserInto = std::expected<void, ParsingError> (*)(std::span<const std::uint8_t>, const Params&,
                                                               Record&);

// A DecodedEvent with `channels` empty channels.
DecodedEvent make_decoded_event(std::size_t channels);

// floor(len / 2) words; a trailing odd byte is ignored.
std::vector<std::uint16_t> bytes_to_words_be(std::span<const std::uint8_t> bytes);

// Time indices for every channel below params.channels that has labels.
std::expected<void, ParsingError> fill_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                                 const std::vector<std::vector<std::uint16_t>>& window_labels,
                                                 const Params& params);

// Appends (r * samples + s) mod 65536 for each label, r taken relative to `first`
// with a single wrap by `windows`.
void extend_time_axis(std::vector<std::uint16_t>& time, std::span<const std::uint16_t> labels,
                      std::uint16_t first, std::uint64_t windows, std::uint64_t samples);

// Readout parameters: only a non-negative YAML integer counts; anything else
// gives the default.
std::uint64_t param_u64(const Params& params, std::string_view key, std::uint64_t fallback);
std::uint16_t param_u16(const Params& params, std::string_view key, std::uint16_t fallback);

// Overwrites `field` with the readout parameter `key` where one applies, so
// the field's initial value is the default. The field's type says which
// width is kept: every <family>_params builds its struct this way, from the
// defaults written in the struct.
inline void read_param(const Params& params, std::string_view key, std::uint64_t& field) {
    field = param_u64(params, key, field);
}
inline void read_param(const Params& params, std::string_view key, std::uint16_t& field) {
    field = param_u16(params, key, field);
}

// A 16-bit word shifted right by a parameter uses its low four bits.
inline std::uint16_t shift_right16(std::uint16_t word, std::uint16_t amount) {
    return static_cast<std::uint16_t>(word >> (amount & 0xF));
}

}  // namespace velkacq
