#include "export/driver.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "acquisition/store.hpp"
#include "export/csv.hpp"
#include "export/writer.hpp"
#include "parsing/board_model.hpp"

namespace velkacq {

namespace {

std::filesystem::path chunk_file_path(const std::filesystem::path& out_dir, const std::string& name,
                                      std::uint64_t n) {
    return out_dir / (name + " (chunk " + std::to_string(n) + ").csv");
}

// The system's file interfaces end a path at a NUL byte, so such a path
// would name another file.
bool names_no_file(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Others may still open, change or delete the file while it is written.
std::expected<int, ExportError> create_truncated(const std::filesystem::path& file_path) {
    if (names_no_file(file_path)) return std::unexpected(ExportError::invalid_path());
    for (;;) {
        const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        return std::unexpected(export_error_from_io(std::error_code(errno, std::generic_category())));
    }
}

template <class T>
void shrink_each(std::vector<std::vector<T>>& channels) {
    for (auto& values : channels) values.shrink_to_fit();
}

// An export chunk holds up to chunk_size events at once; the spare room that
// a parser made for its channels would otherwise stay with each of them.
template <class Record>
void release_spare_room(Record& event) {
    shrink_each(event.data);
    shrink_each(event.window_labels);
    shrink_each(event.time);
    if constexpr (std::is_same_v<Record, Hurnav1Event>) shrink_each(event.timing);
    if constexpr (std::is_same_v<Record, Fintra96Event>) shrink_each(event.ecc_errors);
}

}  // namespace

template <class Record>
ExportItem<Record> next_export_event(ChunkEventSource& source, EventParser<Record> parse) {
    while (!source.pending.empty()) {
        const std::uint64_t index = source.pending.front();
        source.pending = source.pending.subspan(1);

        std::expected<Record, ParsingError> decoded = std::unexpected(ParsingError::MissingData);
        {
            auto raw = read_raw_event(source.path, index);
            if (!raw) continue;
            decoded = parse(*raw, source.decode_params);
        }
        if (!decoded) continue;

        if (source.context.pedestals &&
            subtract_pedestals(*source.context.pedestals, *decoded, source.context.params) !=
                SubtractOutcome::Done)
            return RejectedEvent{};
        return std::move(*decoded);
    }
    return EndOfChunk{};
}

template <class Record>
std::expected<void, ExportError> export_chunk(const std::filesystem::path& path, const Params& decode_params,
                                              ExportContext context, std::span<const std::uint64_t> entries,
                                              std::filesystem::path file_path, EventParser<Record> parse) {
    auto fd = create_truncated(file_path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    BufferedFileWriter file(*fd);

    std::vector<Record> accepted;
    {
        ChunkEventSource source{std::move(context), entries, path, decode_params};
        for (;;) {
            ExportItem<Record> item = next_export_event(source, parse);
            if (std::holds_alternative<EndOfChunk>(item)) break;
            if (auto* event = std::get_if<Record>(&item)) {
                release_spare_room(*event);
                accepted.push_back(std::move(*event));
            }
        }
    }
    return write_events_csv(std::span<const Record>(accepted), std::move(file), decode_params);
}

#define VELKACQ_EXPORT_TEMPLATES(Record)                                                            \
    template ExportItem<Record> next_export_event(ChunkEventSource&, EventParser<Record>);          \
    template std::expected<void, ExportError> export_chunk(                                         \
        const std::filesystem::path&, const Params&, ExportContext, std::span<const std::uint64_t>, \
        std::filesystem::path, EventParser<Record>);
VELKACQ_FOR_EACH_RECORD(VELKACQ_EXPORT_TEMPLATES)
#undef VELKACQ_EXPORT_TEMPLATES

std::expected<void, ExportError> export_events_csv(std::filesystem::path path,
                                                   std::vector<std::uint64_t> indices,
                                                   ExportContext context,
                                                   std::filesystem::path out_dir,
                                                   std::uint64_t chunk_size) {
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
        if (!written) return written;
    }
    return {};
}

}  // namespace velkacq
