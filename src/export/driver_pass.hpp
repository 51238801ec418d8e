// The passes behind export_chunk, with a call before each entry of the
// first pass: export_chunk's call does nothing, and a test's may change the
// chunk files between the events of an export chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "export/driver.hpp"

namespace velkacq::driver_detail {

// One export chunk: its file, the passes over its entries and its document.
template <class Record>
class ChunkExport {
public:
    ChunkExport(const std::filesystem::path& path, const Params& decode_params, const ExportContext& context,
                std::span<const std::uint64_t> entries, EventParser<Record> parse);
    ~ChunkExport();
    ChunkExport(const ChunkExport&) = delete;
    ChunkExport& operator=(const ChunkExport&) = delete;

    // Creates or truncates the file, then walks the chunks for the first pass.
    std::expected<void, ExportError> create(std::filesystem::path file_path);
    // Starts a pass over all entries, dropping what an earlier pass kept:
    // through the walk's table, or with a walk per event.
    void start_pass(bool through_table);
    // Whether the pass has entries left to take.
    bool pending() const;
    // Reads and decodes the pass's next entry, keeping it if it is accepted.
    void take_next();
    // Whether a chunk before the last one the ended pass read through the
    // table has changed or gone since the walk.
    bool earlier_chunks_changed() const;
    // Writes the document of the accepted events.
    std::expected<void, ExportError> write();

private:
    struct State;
    std::unique_ptr<State> state_;
};

#define VELKACQ_CHUNK_EXPORT_TEMPLATES(Record) extern template class ChunkExport<Record>;
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_CHUNK_EXPORT_TEMPLATES);
#undef VELKACQ_CHUNK_EXPORT_TEMPLATES

// Every event is read and decoded before anything is written, but only the
// accepted events' raw bytes are held: each is decoded again as its rows are
// written, which costs far less than holding its samples.
//
// The first pass finds events through one walk's chunk table. That reads
// what a walk per event would read as long as no chunk before the event's
// own changed meanwhile; a second walk before writing checks the chunks
// before the last one read, and if any changed or is gone, the pass is done
// again with a walk per event.
//
// The check compares the files' stamps, not only the counts: an .idx cut
// short and written back to its old length in between has its old count,
// but while it was short every later event stood elsewhere. A walk per event
// takes from an earlier chunk only that both files open and the length of
// the .idx; the .bin's stamp is compared as well, since a .bin that was gone
// for a while (removed and put back) ended those walks short. A content
// change of an earlier .bin then costs a needless second pass; a writer that
// changes it changes its .idx too. The event's own chunk is read as it is at
// that moment and needs no check.
//
// The pass opens each event's chunk from the folder that it opened at its
// start; the check walk goes by the path, so another folder put in its place
// meanwhile shows in other stamps once the pass has read past chunk 0.
//
// `before_entry(k)` runs before entry k of the first pass is read, and once
// more with k = the number of entries before the check walk.
template <class Record, class BeforeEntry>
std::expected<void, ExportError> run_export_chunk(const std::filesystem::path& path,
                                                  const Params& decode_params, const ExportContext& context,
                                                  std::span<const std::uint64_t> entries,
                                                  std::filesystem::path file_path, EventParser<Record> parse,
                                                  BeforeEntry&& before_entry) {
    ChunkExport<Record> chunk(path, decode_params, context, entries, parse);
    if (auto created = chunk.create(std::move(file_path)); !created) return created;
    chunk.start_pass(true);
    for (std::size_t k = 0; chunk.pending(); ++k) {
        before_entry(k);
        chunk.take_next();
    }
    before_entry(entries.size());
    if (chunk.earlier_chunks_changed()) {
        chunk.start_pass(false);
        while (chunk.pending()) chunk.take_next();
    }
    return chunk.write();
}

}  // namespace velkacq::driver_detail
