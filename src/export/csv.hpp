// One export chunk as one CSV document: the header naming each channel's
// columns, then the rows of every event.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "acquisition/metadata.hpp"
#include "errors.hpp"
#include "export/rows.hpp"
#include "export/writer.hpp"
#include "forward_error.hpp"
#include "parsing/records.hpp"

namespace velkacq {

// Marks in `active` (indexed by channel) every channel whose data is
// non-empty in at least one event.
template <class Record>
void insert_active_channels(std::span<const Record> events, std::vector<bool>& active) {
    for (const Record& event : events) {
        for (std::size_t c = 0; c < event.data.size(); ++c) {
            if (event.data[c].empty()) continue;
            if (c >= active.size()) active.resize(c + 1);
            active[c] = true;
        }
    }
}

// The channels marked in `active`, in ascending order.
inline std::vector<std::size_t> marked_channels(const std::vector<bool>& active) {
    std::vector<std::size_t> channels;
    for (std::size_t c = 0; c < active.size(); ++c)
        if (active[c]) channels.push_back(c);
    return channels;
}

// The header record; records with timing get a fourth column per channel.
template <class Record>
std::expected<void, ExportError> write_header(CsvWriter& writer, std::span<const Record> events,
                                              std::span<const std::size_t> channel_list);

#define VELKACQ_CSV_TEMPLATES(Record)                                                                  \
    extern template std::expected<void, ExportError> write_header(CsvWriter&, std::span<const Record>, \
                                                                  std::span<const std::size_t>);
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_CSV_TEMPLATES);
#undef VELKACQ_CSV_TEMPLATES

// Writes the document of `count` events with the columns of `channels` into
// `file` from its start and closes the file whatever the outcome.
// `event_at(n)` gives event n (a const Record*) or the error that ends the
// document there. Only `params.samples` is used. A failed write or flush is
// ExportError::Csv; an event too large to lay out (event_table_fits), which
// the driver drops before, ends the document with ExportError::Refused.
template <class Record, class EventAt>
std::expected<void, ExportError> write_document_csv(BufferedFileWriter& file, const Params& params,
                                                    std::span<const std::size_t> channels, std::size_t count,
                                                    EventAt&& event_at) {
    CsvWriter writer(file);
    WindowMerger merger;
    auto written = [&]() -> std::expected<void, ExportError> {
        if (auto header = write_header(writer, std::span<const Record>(), channels); !header) return header;
        for (std::size_t n = 0; n < count; ++n) {
            std::expected<const Record*, ExportError> event = event_at(n);
            if (!event) return forward_error(event);
            if (auto rows = write_event_rows(writer, merger, params, **event, channels, n); !rows) return rows;
        }
        if (auto flushed = writer.flush(); !flushed)
            return std::unexpected(ExportError::csv(std::move(flushed.error())));
        return {};
    }();
    if (!written) {
        // What the buffers still hold goes out if it can; the error that
        // ended the document is the one reported.
        (void)writer.flush();
        (void)file.close();
        return written;
    }
    if (auto closed = file.close(); !closed)
        return std::unexpected(ExportError::csv(std::move(closed.error())));
    return {};
}

}  // namespace velkacq
