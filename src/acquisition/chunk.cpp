#include "acquisition/chunk.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velkacq {

namespace {

constexpr std::uint64_t kRecordSize = 8;

std::expected<std::uint64_t, AcquisitionError> file_length(const ReadOnlyFile& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) {
        return std::unexpected(AcquisitionError::invalid_path());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

enum class ReadOutcome { Complete, Short, Failed };

// Fills `size` bytes from `offset`; Short when the file ends first (it shrank
// since its length was taken).
ReadOutcome read_exact(const ReadOnlyFile& file, std::uint8_t* out, std::uint64_t size,
                       std::uint64_t offset) {
    while (size > 0) {
        // Linux moves at most about 2 GiB per call; stay well below that.
        const std::size_t step = size < (std::uint64_t{1} << 30) ? static_cast<std::size_t>(size)
                                                                  : std::size_t{1} << 30;
        const ssize_t n = ::pread(file.fd(), out, step, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::Failed;
        }
        if (n == 0) return ReadOutcome::Short;
        const auto got = static_cast<std::uint64_t>(n);
        out += got;
        size -= got;
        offset += got;
    }
    return ReadOutcome::Complete;
}

AcquisitionError error_of(ReadOutcome outcome) {
    return outcome == ReadOutcome::Short ? AcquisitionError::index_out_of_bounds()
                                         : AcquisitionError::invalid_path();
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::expected<ReadOnlyFile, AcquisitionError> open_chunk_file(const std::filesystem::path& path) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::unexpected(AcquisitionError::invalid_path());
    // A folder opens read-only on POSIX, but it is no chunk file.
    struct stat st {};
    if (::fstat(file->fd(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(AcquisitionError::invalid_path());
    }
    return std::move(*file);
}

}  // namespace

std::expected<Chunk, AcquisitionError> open_chunk(const std::filesystem::path& folder,
                                                  std::uint64_t chunk_number) {
    const std::string number = std::to_string(chunk_number);
    auto bin = open_chunk_file(folder / (number + ".bin"));
    if (!bin) return std::unexpected(bin.error());
    auto idx = open_chunk_file(folder / (number + ".idx"));
    if (!idx) return std::unexpected(idx.error());
    return Chunk{std::move(*bin), std::move(*idx)};
}

std::expected<std::uint64_t, AcquisitionError> chunk_event_count(const Chunk& chunk) {
    auto length = file_length(chunk.idx);
    if (!length) return std::unexpected(length.error());
    return *length / kRecordSize;
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> read_chunk_event(const Chunk& chunk,
                                                                            std::uint64_t n) {
    auto records = chunk_event_count(chunk);
    if (!records) return std::unexpected(records.error());
    if (n >= *records) return std::unexpected(AcquisitionError::index_out_of_bounds());

    std::uint8_t record[kRecordSize];
    const ReadOutcome got_record = read_exact(chunk.idx, record, kRecordSize, n * kRecordSize);
    if (got_record != ReadOutcome::Complete) return std::unexpected(error_of(got_record));
    const IndexEntry entry{load_le32(record), load_le32(record + 4)};

    auto bin_length = file_length(chunk.bin);
    if (!bin_length) return std::unexpected(bin_length.error());
    const std::uint64_t end = std::uint64_t{entry.offset} + entry.length;
    if (end > *bin_length) return std::unexpected(AcquisitionError::index_out_of_bounds());

    std::vector<std::uint8_t> event(entry.length);
    const ReadOutcome got_event = read_exact(chunk.bin, event.data(), entry.length, entry.offset);
    if (got_event != ReadOutcome::Complete) return std::unexpected(error_of(got_event));
    return event;
}

}  // namespace velkacq
