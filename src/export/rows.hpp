// The rows of one event in a CSV document.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "export/number_format.hpp"  // round_to_tenth
#include "export/writer.hpp"
#include "parsing/records.hpp"

namespace velkacq {

namespace rows_detail {
// `timing`: the record's timing vectors, or null for a record without them.
std::expected<void, ExportError> write_rows(CsvWriter& writer, std::uint64_t samples, const DecodedEvent& event,
                                            const std::vector<std::vector<std::uint32_t>>* timing,
                                            std::span<const std::size_t> channel_list, std::size_t n);
}  // namespace rows_detail

// Writes one row per sample slot of the event's merged window order (windows
// times params.samples rows): acq_num, evt_num `n`, then the columns of each
// channel of `channel_list`, with a fourth for the timing of each window
// where the record carries timing (RecordTraits).
// A channel whose samples do not fit the rows, or that has samples but no
// window labels, is reported on standard output and left empty.
template <class Record>
std::expected<void, ExportError> write_event_rows(CsvWriter& writer, const Params& params, const Record& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n) {
    if constexpr (RecordTraits<Record>::kTiming)
        return rows_detail::write_rows(writer, params.samples, event, &event.timing, channel_list, n);
    else
        return rows_detail::write_rows(writer, params.samples, event, nullptr, channel_list, n);
}

}  // namespace velkacq
