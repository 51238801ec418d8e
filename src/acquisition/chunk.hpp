// Chunk files {i}.bin / {i}.idx and their 8-byte index records.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "acquisition/read_only_file.hpp"
#include "errors.hpp"

namespace velkacq {

struct IndexEntry {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// How a walk saw one chunk: its event count and its two files as they were
// when opened.
struct ChunkSeen {
    std::uint64_t events = 0;
    FileStamp bin;
    FileStamp idx;

    bool operator==(const ChunkSeen&) const = default;
};

struct Chunk {
    ReadOnlyFile bin;
    ReadOnlyFile idx;

    Chunk() = default;
    Chunk(ReadOnlyFile bin_file, ReadOnlyFile idx_file) : bin(std::move(bin_file)), idx(std::move(idx_file)) {}
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
    // Members would go in reverse order; keep {i}.bin before {i}.idx.
    ~Chunk() { close(); }

    // Closes {i}.bin first, then {i}.idx.
    void close();

    // Whole index records in {i}.idx when it was opened: the count of a walk,
    // which needs no second look at the file.
    std::uint64_t event_count_at_open() const;
    ChunkSeen seen_at_open() const { return {event_count_at_open(), bin.stamp_at_open(), idx.stamp_at_open()}; }
};

std::expected<Chunk, AcquisitionError> open_chunk(const ChunkFolder& folder, std::uint64_t chunk_number);

// Event n of an open chunk; the chunk's files stay open.
std::expected<std::vector<std::uint8_t>, AcquisitionError> read_chunk_event(const Chunk& chunk,
                                                                            std::uint64_t n);

}  // namespace velkacq
