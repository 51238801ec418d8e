// Chunk files {i}.bin / {i}.idx and their 8-byte index records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace velkacq {

// A file descriptor opened read-only, closed when the owner goes away.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() { close(); }

    // Opens `path` for reading only; on failure returns the errno value.
    static std::expected<ReadOnlyFile, int> open(const std::filesystem::path& path);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

struct IndexEntry {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct Chunk {
    ReadOnlyFile bin;
    ReadOnlyFile idx;

    Chunk() = default;
    Chunk(ReadOnlyFile bin_file, ReadOnlyFile idx_file)
        : bin(std::move(bin_file)), idx(std::move(idx_file)) {}
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
    // Members would go in reverse order; keep {i}.bin before {i}.idx.
    ~Chunk() { close(); }

    // Closes {i}.bin first, then {i}.idx.
    void close() {
        bin.close();
        idx.close();
    }
};

std::expected<Chunk, AcquisitionError> open_chunk(const std::filesystem::path& folder,
                                                  std::uint64_t chunk_number);

// Number of whole index records in the chunk's {i}.idx, a trailing partial
// record ignored.
std::expected<std::uint64_t, AcquisitionError> chunk_event_count(const Chunk& chunk);

// Event n of an open chunk; the chunk's files stay open.
std::expected<std::vector<std::uint8_t>, AcquisitionError> read_chunk_event(const Chunk& chunk,
                                                                            std::uint64_t n);

}  // namespace velkacq
