// The rows of one event in a CSV document.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "export/merge.hpp"
#include "export/number_format.hpp"  // round_to_tenth
#include "export/writer.hpp"
#include "parsing/records.hpp"

namespace velkacq {

// Whether the table of an event can be made: `rows` rows, and the columns of
// a channel list of `channels` channels (four columns each with `timing`).
bool event_table_fits(std::uint64_t rows, std::size_t channels, bool timing);

// The row count of an event's table, its merged window order times
// `samples`; nullopt past 64 bits.
std::optional<std::uint64_t> event_table_rows(std::span<const std::vector<std::uint16_t>> window_labels,
                                              std::uint64_t samples);

namespace rows_detail {
// `timing`: the record's timing vectors, or null for a record without them.
std::expected<void, ExportError> write_rows(CsvWriter& writer, WindowMerger& merger, std::uint64_t samples,
                                            const DecodedEvent& event,
                                            const std::vector<std::vector<std::uint32_t>>* timing,
                                            std::span<const std::size_t> channel_list, std::size_t n);
}  // namespace rows_detail

// Writes one row per sample slot of the event's merged window order (windows
// times params.samples rows): acq_num, evt_num `n`, then the columns of each
// channel of `channel_list`, with a fourth for the timing of each window
// where the record carries timing (RecordTraits).
// A channel whose samples do not fit the rows, that has samples but no
// window labels, or whose vectors disagree in length, is reported on
// standard output and left empty. An event whose table cannot be made
// (event_table_fits) is refused. `merger` lays out the window order.
template <class Record>
std::expected<void, ExportError> write_event_rows(CsvWriter& writer, WindowMerger& merger, const Params& params,
                                                  const Record& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n) {
    if constexpr (RecordTraits<Record>::kTiming)
        return rows_detail::write_rows(writer, merger, params.samples, event, &event.timing, channel_list, n);
    else
        return rows_detail::write_rows(writer, merger, params.samples, event, nullptr, channel_list, n);
}

}  // namespace velkacq
