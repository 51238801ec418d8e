// The rows of one event in a CSV document.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <span>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "export/number_format.hpp"  // round_to_tenth
#include "export/writer.hpp"
#include "parsing/records.hpp"

namespace velkacq {

// Writes one row per sample slot of the event's merged window order (windows
// times params.samples rows): acq_num, evt_num `n`, then the columns of each
// channel of `channel_list`.
// A channel whose samples do not fit the rows, or that has samples but no
// window labels, is reported on standard output and left empty. Fintra96Event
// is written as a DecodedEvent.
std::expected<void, ExportError> write_event_rows(CsvWriter& writer, const Params& params,
                                                  const DecodedEvent& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n);
// The same with a fourth column per channel for the timing of each window.
std::expected<void, ExportError> write_event_rows(CsvWriter& writer, const Params& params,
                                                  const Hurnav1Event& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n);

}  // namespace velkacq
