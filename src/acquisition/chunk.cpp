#include "acquisition/chunk.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "forward_error.hpp"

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
ReadOutcome read_exact(const ReadOnlyFile& file, std::uint8_t* out, std::uint64_t size, std::uint64_t offset) {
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

// "{i}.bin" or "{i}.idx" without a heap allocation.
struct ChunkFileName {
    char text[32];
    ChunkFileName(std::uint64_t chunk_number, const char* suffix) {
        char* end = std::to_chars(text, text + 20, chunk_number).ptr;
        std::memcpy(end, suffix, 5);  // ".bin" or ".idx" and the NUL
    }
};

// An index record at or past this position lies beyond every file.
constexpr std::uint64_t kLastRecordPosition = (std::uint64_t{INT64_MAX} - kRecordSize) / kRecordSize;

}  // namespace

void Chunk::close() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Neighbouring descriptors (the usual case) go in one system call, the
    // lower one, {i}.bin, first. A kernel without it closes nothing here.
    if (bin.is_open() && idx.is_open() && idx.fd() == bin.fd() + 1 &&
        ::close_range(static_cast<unsigned>(bin.fd()), static_cast<unsigned>(idx.fd()), 0) == 0) {
        bin.release();
        idx.release();
        return;
    }
#endif
    bin.close();
    idx.close();
}

std::uint64_t Chunk::event_count_at_open() const { return idx.length_at_open() / kRecordSize; }

std::expected<Chunk, AcquisitionError> open_chunk(const ChunkFolder& folder, std::uint64_t chunk_number) {
    auto bin = folder.open_file(ChunkFileName(chunk_number, ".bin").text);
    if (!bin) return std::unexpected(AcquisitionError::invalid_path());
    auto idx = folder.open_file(ChunkFileName(chunk_number, ".idx").text);
    if (!idx) return std::unexpected(AcquisitionError::invalid_path());
    return Chunk{std::move(*bin), std::move(*idx)};
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> read_chunk_event(const Chunk& chunk,
                                                                            std::uint64_t n) {
    // A record that does not lie wholly inside the file as it is now reads short.
    if (n > kLastRecordPosition) return std::unexpected(AcquisitionError::index_out_of_bounds());
    std::uint8_t record[kRecordSize];
    const ReadOutcome got_record = read_exact(chunk.idx, record, kRecordSize, n * kRecordSize);
    if (got_record != ReadOutcome::Complete) return std::unexpected(error_of(got_record));
    const IndexEntry entry{load_le32(record), load_le32(record + 4)};

    auto bin_length = file_length(chunk.bin);
    if (!bin_length) return forward_error(bin_length);
    const std::uint64_t end = std::uint64_t{entry.offset} + entry.length;
    if (end > *bin_length) return std::unexpected(AcquisitionError::index_out_of_bounds());

    std::vector<std::uint8_t> event(entry.length);
    const ReadOutcome got_event = read_exact(chunk.bin, event.data(), entry.length, entry.offset);
    if (got_event != ReadOutcome::Complete) return std::unexpected(error_of(got_event));
    return event;
}

}  // namespace velkacq
