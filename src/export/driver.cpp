#include "export/driver.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "acquisition/store.hpp"
#include "checked_u64.hpp"
#include "export/csv.hpp"
#include "export/driver_pass.hpp"
#include "export/rows.hpp"
#include "export/writer.hpp"
#include "forward_error.hpp"
#include "parsing/board_model.hpp"
#include "system_file.hpp"

namespace velkacq {

namespace {

std::filesystem::path chunk_file_path(const std::filesystem::path& out_dir, const std::string& name,
                                      std::uint64_t n) {
    return out_dir / (name + " (chunk " + std::to_string(n) + ").csv");
}

// Others may still open, change or delete the file while it is written.
//
// A FIFO under the file's name would make a blocking open wait for a reader
// without end (and past every signal); opened without blocking it fails at
// once when nobody reads (ENXIO, so "unknown"). Whatever did open is then
// written to in the usual blocking way, so a pipe with a reader still works.
std::expected<int, ExportError> create_truncated(const std::filesystem::path& file_path) {
    if (names_no_file(file_path)) return std::unexpected(ExportError::invalid_path());
    const auto fd = open_descriptor(file_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (!fd) return std::unexpected(export_error_from_io(std::error_code(fd.error(), std::generic_category())));
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        ::close(*fd);
        return std::unexpected(export_error_from_io(std::error_code(error, std::generic_category())));
    }
    return *fd;
}

// An export chunk of large events leaves hundreds of MB free but still held
// by the allocator; a program that exported once should not keep them. A
// few MB (about what the allocator keeps on its own) stay: handing them back
// would only make the next export fault every page of them in again.
constexpr std::size_t kKeptFreeBytes = std::size_t{32} << 20;

void give_back_free_memory() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    if (::mallinfo2().fordblks > kKeptFreeBytes) ::malloc_trim(0);
#elif defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Events found through one walk's table, each from its own chunk only,
// opened from the folder held open for the pass.
struct TableLookup {
    TableLookup(const ChunkTable& chunk_table, const std::filesystem::path& path)
        : table(chunk_table), folder(path) {}

    const ChunkTable& table;
    ChunkFolder folder;
};

// The event source of one pass over an export chunk's entries; every pass
// starts from a new one.
struct ChunkEventSource {
    ChunkEventSource(const ExportContext& export_context, std::span<const std::uint64_t> entries,
                     const std::filesystem::path& folder, const Params& params, const ChunkTable* table)
        : context(export_context), pending(entries), path(folder), decode_params(params) {
        if (table != nullptr) lookup.emplace(*table, folder);
    }

    const ExportContext& context;
    std::span<const std::uint64_t> pending;  // entries not yet taken, in list order
    const std::filesystem::path& path;
    const Params& decode_params;
    // Without it, or past its table, each event is looked up by its own walk
    // from chunk 0.
    std::optional<TableLookup> lookup;
    std::optional<std::uint64_t> last_chunk_read;  // through `lookup`
};

// An index beyond what the walk saw, or no longer where it was, is looked
// up afresh.
std::expected<std::vector<std::uint8_t>, AcquisitionError> read_export_event(ChunkEventSource& source,
                                                                             std::uint64_t index) {
    if (source.lookup) {
        if (const auto place = source.lookup->table.locate(index)) {
            if (auto chunk = open_chunk(source.lookup->folder, place->first)) {
                if (auto raw = read_chunk_event(*chunk, place->second)) {
                    source.last_chunk_read = std::max(source.last_chunk_read.value_or(0), place->first);
                    return raw;
                }
            }
        }
    }
    return read_raw_event(source.path, index);
}

// The export chunk's parser, the parser of the row of the driver's model,
// with that row's in-place form where it has one: then every decode reuses
// the record's vectors, so an export allocates for its first event only.
template <class Record>
struct Decoder {
    EventParser<Record> parse;
    RecordParserInto<Record> parse_into;

    Decoder(EventParser<Record> parser, const Params& params)
        : parse(parser), parse_into(find_board_parser_into<Record>(params.model)) {}

    std::expected<void, ParsingError> operator()(std::span<const std::uint8_t> raw, const Params& params,
                                                 Record& record) const {
        if (parse_into != nullptr) return parse_into(raw, params, record);
        auto decoded = parse(raw, params);
        if (!decoded) return forward_error(decoded);
        record = std::move(*decoded);
        return {};
    }
};

// Decoding is deterministic: an accepted event decodes and corrects the
// same way again.
template <class Record>
std::expected<void, ExportError> decode_again(std::span<const std::uint8_t> raw, const ExportContext& context,
                                              const Params& decode_params, const Decoder<Record>& decode,
                                              Record& record) {
    if (auto decoded = decode(raw, decode_params, record); !decoded)
        return std::unexpected(ExportError::parsing(decoded.error()));
    if (context.pedestals &&
        subtract_pedestals(*context.pedestals, record, context.params) != SubtractOutcome::Done)
        return std::unexpected(ExportError::parsing(ParsingError::MissingData));
    return {};
}

}  // namespace

ChunkTable::ChunkTable(std::vector<ChunkSeen> chunks) : chunks_(std::move(chunks)) {
    std::uint64_t total = 0;
    first_index_.reserve(chunks_.size() + 1);
    first_index_.push_back(0);
    for (const ChunkSeen& chunk : chunks_) {
        // Chunks past a total of 2^64 events are left to lookups afresh.
        if (chunk.events > std::numeric_limits<std::uint64_t>::max() - total) break;
        total += chunk.events;
        first_index_.push_back(total);
    }
    chunks_.resize(first_index_.size() - 1);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ChunkTable::locate(std::uint64_t index) const {
    if (index >= first_index_.back()) return std::nullopt;
    // The last chunk that begins at or before `index`; empty chunks before it begin there too.
    const auto after = std::upper_bound(first_index_.begin(), first_index_.end(), index);
    const auto chunk = static_cast<std::uint64_t>(after - first_index_.begin() - 1);
    return std::pair{chunk, index - first_index_[chunk]};
}

namespace {

// The raw bytes of the event at `index` if it is read, decoded and passes
// the pedestals, its decode left in `record`. The pedestals only decide here
// whether the event is taken: its samples stay as decoded, as a first pass
// keeps the raw bytes alone.
template <class Record>
std::optional<std::vector<std::uint8_t>> accepted_event(ChunkEventSource& source, std::uint64_t index,
                                                        const Decoder<Record>& decode, Record& record) {
    auto read = read_export_event(source, index);
    if (!read) return std::nullopt;
    if (!decode(std::span<const std::uint8_t>(*read), source.decode_params, record)) return std::nullopt;
    if (source.context.pedestals &&
        pedestals_outcome(*source.context.pedestals, record, source.context.params) != SubtractOutcome::Done)
        return std::nullopt;
    return std::move(*read);
}

// What a first pass keeps of an export chunk.
struct AcceptedEvents {
    std::vector<std::vector<std::uint8_t>> held;   // raw bytes, in the order taken
    std::vector<bool> active;                      // channels with data in some accepted event
    std::optional<std::uint64_t> last_chunk_read;  // through the walk's table
    std::vector<std::uint64_t> row_bounds;         // of each held event, table_rows_bound
};

// No fewer than the rows of the event's table: its merged window order has
// no more entries than the event has labels.
std::uint64_t table_rows_bound(const DecodedEvent& event, std::uint64_t samples) {
    std::uint64_t labels = 0;
    for (const auto& list : event.window_labels) labels = saturating_add(labels, list.size());
    return saturating_mul(labels, samples);
}

// Events whose table cannot be made with the columns of all accepted
// events' channels are dropped as events that fail to decode are: they take
// no row, no event number and no column. The bound settles all but absurd
// events; those are decoded again for their window order. Dropping only
// narrows the channel list, so the events kept still fit.
template <class Record>
void drop_unmakeable_tables(AcceptedEvents& accepted, const Params& decode_params,
                            const Decoder<Record>& decode, Record& record) {
    constexpr bool kTiming = RecordTraits<Record>::kTiming;
    const auto channels = static_cast<std::size_t>(std::ranges::count(accepted.active, true));
    const auto fits = [&](std::size_t i) {
        if (event_table_fits(accepted.row_bounds[i], channels, kTiming)) return true;
        if (!decode(std::span<const std::uint8_t>(accepted.held[i]), decode_params, record)) return false;
        const auto rows = event_table_rows(record.window_labels, decode_params.samples);
        return rows && event_table_fits(*rows, channels, kTiming);
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < accepted.held.size(); ++i) {
        if (!fits(i)) continue;
        if (kept != i) {
            accepted.held[kept] = std::move(accepted.held[i]);
            accepted.row_bounds[kept] = accepted.row_bounds[i];
        }
        ++kept;
    }
    if (kept == accepted.held.size()) return;
    accepted.held.resize(kept);
    accepted.row_bounds.resize(kept);
    accepted.active.clear();
    for (const auto& raw : accepted.held)
        if (decode(std::span<const std::uint8_t>(raw), decode_params, record))
            insert_active_channels(std::span<const Record>(&record, 1), accepted.active);
}

}  // namespace

template <class Record>
struct driver_detail::ChunkExport<Record>::State {
    State(const std::filesystem::path& folder, const Params& params, const ExportContext& export_context,
          std::span<const std::uint64_t> chunk_entries, EventParser<Record> parse)
        : path(folder),
          decode_params(params),
          context(export_context),
          entries(chunk_entries),
          decode(parse, params) {}

    const std::filesystem::path& path;
    const Params& decode_params;
    const ExportContext& context;
    std::span<const std::uint64_t> entries;
    const Decoder<Record> decode;
    Record record;  // every decode of the chunk goes here
    std::optional<BufferedFileWriter> file;
    std::optional<ChunkTable> table;
    std::optional<ChunkEventSource> source;  // while a pass has entries left
    AcceptedEvents accepted;

    void end_pass() {
        accepted.last_chunk_read = source->last_chunk_read;
        source.reset();
    }
};

template <class Record>
driver_detail::ChunkExport<Record>::ChunkExport(const std::filesystem::path& path, const Params& decode_params,
                                                const ExportContext& context,
                                                std::span<const std::uint64_t> entries,
                                                EventParser<Record> parse)
    : state_(std::make_unique<State>(path, decode_params, context, entries, parse)) {}

template <class Record>
driver_detail::ChunkExport<Record>::~ChunkExport() = default;

template <class Record>
std::expected<void, ExportError> driver_detail::ChunkExport<Record>::create(std::filesystem::path file_path) {
    State& s = *state_;
    auto fd = create_truncated(file_path);
    if (!fd) return forward_error(fd);
    s.file.emplace(*fd);
    if (!s.entries.empty())
        s.table.emplace(
            walk_chunks(s.path, {.through_index = *std::max_element(s.entries.begin(), s.entries.end())}));
    return {};
}

template <class Record>
void driver_detail::ChunkExport<Record>::start_pass(bool through_table) {
    State& s = *state_;
    s.accepted = {};  // the bytes of a pass before go before this one holds its own
    s.source.emplace(s.context, s.entries, s.path, s.decode_params,
                     through_table && s.table ? &*s.table : nullptr);
    if (s.source->pending.empty()) s.end_pass();
}

template <class Record>
bool driver_detail::ChunkExport<Record>::pending() const {
    return state_->source.has_value();
}

template <class Record>
void driver_detail::ChunkExport<Record>::take_next() {
    State& s = *state_;
    ChunkEventSource& source = *s.source;
    const std::uint64_t index = source.pending.front();
    source.pending = source.pending.subspan(1);
    if (auto raw = accepted_event(source, index, s.decode, s.record)) {
        insert_active_channels(std::span<const Record>(&s.record, 1), s.accepted.active);
        s.accepted.row_bounds.push_back(table_rows_bound(s.record, s.decode_params.samples));
        s.accepted.held.push_back(std::move(*raw));
    }
    if (source.pending.empty()) s.end_pass();
}

template <class Record>
bool driver_detail::ChunkExport<Record>::earlier_chunks_changed() const {
    const State& s = *state_;
    const auto last = s.accepted.last_chunk_read;
    return s.table && last && *last > 0 &&
           !std::ranges::equal(walk_chunks(s.path, {.chunks = *last}), s.table->seen(*last));
}

template <class Record>
std::expected<void, ExportError> driver_detail::ChunkExport<Record>::write() {
    State& s = *state_;
    drop_unmakeable_tables(s.accepted, s.decode_params, s.decode, s.record);
    const std::vector<std::size_t> channels = marked_channels(s.accepted.active);
    return write_document_csv<Record>(*s.file, s.decode_params, channels, s.accepted.held.size(),
                                      [&](std::size_t n) -> std::expected<const Record*, ExportError> {
                                          auto event =
                                              decode_again(std::span<const std::uint8_t>(s.accepted.held[n]),
                                                           s.context, s.decode_params, s.decode, s.record);
                                          std::vector<std::uint8_t>().swap(s.accepted.held[n]);
                                          if (!event) return forward_error(event);
                                          return &s.record;
                                      });
}

template <class Record>
std::expected<void, ExportError> export_chunk(const std::filesystem::path& path, const Params& decode_params,
                                              const ExportContext& context,
                                              std::span<const std::uint64_t> entries,
                                              std::filesystem::path file_path, EventParser<Record> parse) {
    return driver_detail::run_export_chunk(path, decode_params, context, entries, std::move(file_path), parse,
                                           [](std::size_t) {});
}

#define VELKACQ_EXPORT_TEMPLATES(Record)                                                                \
    template class driver_detail::ChunkExport<Record>;                                                  \
    template std::expected<void, ExportError> export_chunk(const std::filesystem::path&, const Params&, \
                                                           const ExportContext&,                        \
                                                           std::span<const std::uint64_t>,              \
                                                           std::filesystem::path, EventParser<Record>);
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_EXPORT_TEMPLATES);
#undef VELKACQ_EXPORT_TEMPLATES

std::expected<void, ExportError> export_events_csv(std::filesystem::path path,
                                                   std::vector<std::uint64_t> indices, ExportContext context,
                                                   std::filesystem::path out_dir, std::uint64_t chunk_size) {
    Params decode_params;
    {
        if (names_no_file(path)) return std::unexpected(ExportError::metadata(MetadataError::unreadable()));
        auto metadata = read_metadata(path);
        if (!metadata) return std::unexpected(ExportError::metadata(std::move(metadata.error())));
        decode_params = std::move(metadata->params);
    }

    if (chunk_size == 0) return std::unexpected(ExportError::refused("chunk size must be non-zero"));

    std::span<const std::uint64_t> remaining(indices);
    for (std::uint64_t n = 0; !remaining.empty(); ++n) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining.size()));
        const std::span<const std::uint64_t> entries = remaining.first(count);
        remaining = remaining.subspan(count);

        auto name = acquisition_name(path);
        if (!name) return std::unexpected(ExportError::refused(std::string(message(name.error()))));
        std::filesystem::path file_path = chunk_file_path(out_dir, *name, n);

        const auto parser = find_board_parser(decode_params.model);
        if (!parser) return std::unexpected(ExportError::parsing(ParsingError::UnsupportedModel));

        auto written = with_board_parser(*parser, [&](auto parse) {
            return export_chunk(path, decode_params, context, entries, std::move(file_path), parse);
        });
        give_back_free_memory();
        if (!written) return written;
    }
    return {};
}

}  // namespace velkacq
