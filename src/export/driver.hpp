// Writes chosen events of an acquisition to CSV files, one file per run of
// chunk_size consecutive indices: "{name} (chunk {n}).csv" in the output folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "acquisition/chunk.hpp"
#include "acquisition/metadata.hpp"
#include "calibration/pedestals.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct ExportContext {
    Params params;  // the caller's read; serves the pedestal subtraction only
    std::optional<Pedestals> pedestals;
};

// Reads metadata.yml itself (its Params select the parser and go to the
// parser and to the CSV document), then writes the export chunks in order.
// Events that cannot be read, decoded or pedestal-corrected, or whose table
// of rows cannot be made, are skipped silently. The first error ends the export; files already written stay.
std::expected<void, ExportError> export_events_csv(std::filesystem::path path,
                                                   std::vector<std::uint64_t> indices, ExportContext context,
                                                   std::filesystem::path out_dir, std::uint64_t chunk_size);

template <class Record>
using EventParser = RecordParser<Record>;

// Where each chunk's events begin in the global numbering, as one walk saw
// the chunks, so that an event is found without walking again.
class ChunkTable {
public:
    explicit ChunkTable(std::vector<ChunkSeen> chunks);

    // The chunk and the position in it of global `index`, or nullopt beyond
    // the chunks of the walk.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> locate(std::uint64_t index) const;
    // Chunks 0 .. n-1 as the walk saw them.
    std::span<const ChunkSeen> seen(std::uint64_t n) const {
        return std::span(chunks_).first(std::min<std::size_t>(n, chunks_.size()));
    }

private:
    std::vector<ChunkSeen> chunks_;
    std::vector<std::uint64_t> first_index_;  // one more entry: the events of all of them
};

// Creates or truncates `file_path` before any event is read, reads and
// decodes every entry, then writes the document of the accepted events.
// `parse` is the parser of decode_params.model's board-model row.
template <class Record>
std::expected<void, ExportError> export_chunk(const std::filesystem::path& path, const Params& decode_params,
                                              const ExportContext& context,
                                              std::span<const std::uint64_t> entries,
                                              std::filesystem::path file_path, EventParser<Record> parse);

#define VELKACQ_EXPORT_TEMPLATES(Record)                                                                       \
    extern template std::expected<void, ExportError> export_chunk(const std::filesystem::path&, const Params&, \
                                                                  const ExportContext&,                        \
                                                                  std::span<const std::uint64_t>,              \
                                                                  std::filesystem::path, EventParser<Record>);
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_EXPORT_TEMPLATES);
#undef VELKACQ_EXPORT_TEMPLATES

}  // namespace velkacq
