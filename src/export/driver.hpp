// Writes chosen events of an acquisition to CSV files, one file per run of
// chunk_size consecutive indices: "{name} (chunk {n}).csv" in the output folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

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
// Events that cannot be read, decoded or pedestal-corrected are skipped
// silently. The first error ends the export; files already written stay.
std::expected<void, ExportError> export_events_csv(std::filesystem::path path,
                                                   std::vector<std::uint64_t> indices,
                                                   ExportContext context,
                                                   std::filesystem::path out_dir,
                                                   std::uint64_t chunk_size);

template <class Record>
using EventParser = std::expected<Record, ParsingError> (*)(std::span<const std::uint8_t>,
                                                            const Params&);

// The event source of one export chunk.
struct ChunkEventSource {
    ExportContext context;                  // this chunk's own copy
    std::span<const std::uint64_t> pending;  // entries not yet taken, in list order
    const std::filesystem::path& path;
    const Params& decode_params;
};

struct RejectedEvent {};  // its pedestal subtraction failed
struct EndOfChunk {};

template <class Record>
using ExportItem = std::variant<Record, RejectedEvent, EndOfChunk>;

// Takes pending entries until one yields an item; read and decoding failures
// are passed over.
template <class Record>
ExportItem<Record> next_export_event(ChunkEventSource& source, EventParser<Record> parse);

// Creates or truncates `file_path` before any event is read, reads and
// decodes every entry, then writes the document of the accepted events.
template <class Record>
std::expected<void, ExportError> export_chunk(const std::filesystem::path& path, const Params& decode_params,
                                              ExportContext context, std::span<const std::uint64_t> entries,
                                              std::filesystem::path file_path, EventParser<Record> parse);

#define VELKACQ_EXPORT_TEMPLATES(Record)                                                            \
    extern template ExportItem<Record> next_export_event(ChunkEventSource&, EventParser<Record>);   \
    extern template std::expected<void, ExportError> export_chunk(                                  \
        const std::filesystem::path&, const Params&, ExportContext, std::span<const std::uint64_t>, \
        std::filesystem::path, EventParser<Record>);
VELKACQ_FOR_EACH_RECORD(VELKACQ_EXPORT_TEMPLATES)
#undef VELKACQ_EXPORT_TEMPLATES

}  // namespace velkacq
