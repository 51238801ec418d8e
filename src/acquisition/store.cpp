/*
 * Finds acquisition folders, meaning directories holding a metadata.yml, derives an acquisition's
 * name from its path, and reads its misc data files. Event lookups and counts walk the chunks
 * through a ChunkWalk: next_chunk opens chunk after chunk until one fails to open, and the
 * counting helpers built on it use only the event count taken when each chunk was opened. Sums of
 * counts saturate instead of wrapping.
 */
#include "acquisition/store.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checked_u64.hpp"
#include "forward_error.hpp"
#include "system_file.hpp"
#include "utf8.hpp"

namespace velkacq {

namespace {

// The system's text for an errno value, as "<message> (os error <n>)".
// strerror_r comes in a GNU and an XSI flavour; accept either.
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
    // For the XSI flavour rc is 0 when the message was written into buffer; any other value gives
    // the fixed fallback text.
    return rc == 0 ? buffer : "Unknown error";
}
// For the GNU flavour the returned pointer is the message itself, whether or not it points into
// buffer.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

std::string os_error_text(int error) {
    char buffer[256] = {};
    std::string text = strerror_text(::strerror_r(error, buffer, sizeof buffer), buffer);
    text += " (os error ";
    text += std::to_string(error);
    text += ')';
    return text;
}

}  // namespace

bool is_acquisition_folder(const std::filesystem::path& folder) {
    if (names_no_file(folder)) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::filesystem::path metadata = folder / "metadata.yml";
    // Only the presence of metadata.yml is checked, following links, so a folder or any other kind
    // of entry under that name also counts.
    return ::stat(metadata.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> valid_acquisition(std::filesystem::path folder) {
    if (!is_acquisition_folder(folder)) return std::nullopt;
    return folder;
}

std::vector<std::filesystem::path> find_acquisition_dirs(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> names;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return {};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        // A failing readdir leaves no position to resume from: keep what was gathered.
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        // Skipping these keeps the root and its parent from being tested as acquisitions.
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // Folders are kept in the order readdir returned them, which need not be sorted.
    return keep_acquisition_dirs(root, names);
}

std::vector<std::filesystem::path> keep_acquisition_dirs(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& entry_names) {
    std::vector<std::filesystem::path> kept;
    for (const auto& name : entry_names) {
        std::filesystem::path candidate = root / name;
        if (is_acquisition_folder(candidate)) kept.push_back(std::move(candidate));
    }
    return kept;
}

// The length taken when {i}.idx was opened serves as the walk's count: the
// files are not looked at again until an event is read, and the chunk that
// holds the index is read while the walk still has it open.
std::expected<std::vector<std::uint8_t>, AcquisitionError> read_raw_event(const std::filesystem::path& folder,
                                                                          std::uint64_t index) {
    ChunkWalk walk{folder};
    // Example: chunks holding 5 and 3 events; index 6 is not below 5, so remaining becomes 1,
    // which is below 3 and reads event 1 of the second chunk. Index 8 runs past both and is out of
    // bounds.
    std::uint64_t remaining = index;
    while (const auto chunk = next_chunk(walk)) {
        const std::uint64_t count = chunk->event_count_at_open();
        if (remaining < count) return read_chunk_event(*chunk, remaining);
        remaining -= count;
    }
    return std::unexpected(AcquisitionError::index_out_of_bounds());
}

std::optional<Chunk> next_chunk(ChunkWalk& walk) {
    if (walk.ended) return std::nullopt;
    // The counter advances even when the open fails, and a failure ends the walk for good: the
    // held folder is released and later calls return nothing without trying again.
    auto chunk = open_chunk(*walk.opened, walk.next_chunk);
    ++walk.next_chunk;
    if (!chunk) {
        walk.ended = true;
        walk.opened.reset();
        return std::nullopt;
    }
    return std::move(*chunk);
}

std::optional<ChunkSeen> next_chunk_seen(ChunkWalk& walk) {
    const auto chunk = next_chunk(walk);
    if (!chunk) return std::nullopt;
    return chunk->seen_at_open();
}

std::optional<std::uint64_t> next_chunk_event_count(ChunkWalk& walk) {
    const auto seen = next_chunk_seen(walk);
    if (!seen) return std::nullopt;
    return seen->events;
}

std::uint64_t event_count(const std::filesystem::path& folder) {
    ChunkWalk walk{folder};
    std::uint64_t total = 0;
    // Sparse index files can claim more than 2^64 events between them.
    while (const auto events = next_chunk_event_count(walk)) total = saturating_add(total, *events);
    return total;
}

std::vector<ChunkSeen> walk_chunks(const std::filesystem::path& folder, WalkLimit limit) {
    ChunkWalk walk{folder};
    std::vector<ChunkSeen> seen;
    // Saturates: past 2^64 events no index lies further on.
    std::uint64_t total = 0;
    // Example: through_index 6 and chunks of 5 and 3 events; after the first the total is 5, not
    // past 6, so the second is taken, the total becomes 8 and the loop stops with the chunk
    // holding index 6 included.
    while (seen.size() < limit.chunks && total <= limit.through_index) {
        auto chunk = next_chunk_seen(walk);
        if (!chunk) break;
        total = saturating_add(total, chunk->events);
        seen.push_back(*chunk);
    }
    return seen;
}

std::uint64_t chunk_count(const std::filesystem::path& folder) {
    ChunkWalk walk{folder};
    std::uint64_t count = 0;
    while (next_chunk_seen(walk)) ++count;
    return count;
}

std::string_view message(NameError error) {
    switch (error) {
        case NameError::NoFinalComponent: return "could not get acquisition name";
        case NameError::NotUnicode: return "invalid acquisition name";
    }
    // Reached only for a value outside the named enumerators.
    return "could not get acquisition name";
}

std::expected<std::string, NameError> acquisition_name(const std::filesystem::path& folder) {
    // Separators and "." components are not components; what is left last is
    // the name unless it is "..". A root alone leaves nothing.
    const std::string& bytes = folder.native();
    std::string_view last;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Only '/' separates. Example: "/data/run1/." gives pieces "", "data", "run1", "." and
        // leaves "run1"; "/data/.." leaves ".." and fails; "run1/" stops once pos reaches the end.
        const std::size_t slash = bytes.find('/', pos);
        const std::size_t end = slash == std::string::npos ? bytes.size() : slash;
        const std::string_view piece(bytes.data() + pos, end - pos);
        if (!piece.empty() && piece != ".") last = piece;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return std::unexpected(NameError::NoFinalComponent);
    if (!is_valid_utf8(last)) return std::unexpected(NameError::NotUnicode);
    return std::string(last);
}

std::string_view misc_file_name(MiscDataKind kind) {
    switch (kind) {
        case MiscDataKind::ReadoutMetadata: return "readout_metadata";
        case MiscDataKind::PedestalsCalibration: return "pedestals_calibration";
        case MiscDataKind::TimingCalibration: return "timing_calibration";
        case MiscDataKind::Adc2MvCalibration: return "adc2mv_calibration";
    }
    // Reached only for a value outside the named enumerators.
    return "readout_metadata";
}

std::expected<ReadOnlyFile, AcquisitionError> open_misc_file(const std::filesystem::path& folder,
                                                             MiscDataKind kind) {
    auto file = ReadOnlyFile::open(folder / misc_file_name(kind));
    if (!file) {
        // A missing file means no such misc data; any other errno, including EISDIR or EINVAL for
        // a file that is not regular, becomes a read failure with the system's text.
        if (file.error() == ENOENT) return std::unexpected(AcquisitionError::no_such_misc_data());
        return std::unexpected(AcquisitionError::read_failed(os_error_text(file.error())));
    }
    return std::move(*file);
}

std::expected<MiscData, AcquisitionError> read_misc_file(const std::filesystem::path& folder,
                                                         MiscDataKind kind) {
    auto file = open_misc_file(folder, kind);
    if (!file) return forward_error(file);
    MiscData result{{}, kind};
    // The length at opening only sizes the reservation; reading runs to end of file, so a file
    // that grew or shrank since is still read whole.
    result.data.reserve(static_cast<std::size_t>(file->length_at_open()));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is retried rather than failing the whole read.
            if (errno == EINTR) continue;
            return std::unexpected(AcquisitionError::read_failed(os_error_text(errno)));
        }
        if (n == 0) break;
        result.data.insert(result.data.end(), buffer, buffer + n);
    }
    return result;
}

}  // namespace velkacq
