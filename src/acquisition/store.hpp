// Read-only access to an acquisition folder: folder test, listing, events by
// global index, the acquisition name, the optional files (metadata text:
// acquisition/metadata_text.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/chunk.hpp"
#include "errors.hpp"

namespace velkacq {

bool is_acquisition_folder(const std::filesystem::path& folder);

// Hands `folder` back when it is an acquisition folder.
std::optional<std::filesystem::path> valid_acquisition(std::filesystem::path folder);

// The acquisition folders directly inside `root`, in listing order.
std::vector<std::filesystem::path> find_acquisition_dirs(const std::filesystem::path& root);

// The listing's filter: `root` joined with each name, kept when it is an acquisition.
std::vector<std::filesystem::path> keep_acquisition_dirs(const std::filesystem::path& root,
                                                         const std::vector<std::filesystem::path>& entry_names);

std::expected<std::vector<std::uint8_t>, AcquisitionError> read_raw_event(const std::filesystem::path& folder,
                                                                          std::uint64_t index);

// State of a chunk walk: chunks 0, 1, 2, ... until the first whose two
// files do not both open. The folder stays open until then.
struct ChunkWalk {
    explicit ChunkWalk(const std::filesystem::path& folder) : opened(std::in_place, folder) {}

    std::uint64_t next_chunk = 0;
    bool ended = false;
    std::optional<ChunkFolder> opened;  // until the end of the walk
};

// The next chunk of the walk, its two files open, or nullopt at the end of
// the walk.
std::optional<Chunk> next_chunk(ChunkWalk& walk);
// The next chunk as the walk saw it, its files closed again.
std::optional<ChunkSeen> next_chunk_seen(ChunkWalk& walk);
// The same, its event count alone.
std::optional<std::uint64_t> next_chunk_event_count(ChunkWalk& walk);

// The sum of the walk's event counts, at most 2^64 - 1.
std::uint64_t event_count(const std::filesystem::path& folder);

// Where a walk stops before the last chunk: after `chunks` chunks, or after
// the chunk that holds global index `through_index`, whichever comes first.
struct WalkLimit {
    std::uint64_t chunks = UINT64_MAX;
    std::uint64_t through_index = UINT64_MAX;
};

// The chunks of one walk in chunk order, up to `limit`; fewer when the walk
// ends sooner.
std::vector<ChunkSeen> walk_chunks(const std::filesystem::path& folder, WalkLimit limit = {});

// How many chunks the walk sees.
std::uint64_t chunk_count(const std::filesystem::path& folder);

enum class NameError : std::uint8_t {
    NoFinalComponent,  // "could not get acquisition name"
    NotUnicode,        // "invalid acquisition name"
};
std::string_view message(NameError error);

std::expected<std::string, NameError> acquisition_name(const std::filesystem::path& folder);

enum class MiscDataKind : std::uint8_t {
    ReadoutMetadata = 0,
    PedestalsCalibration = 1,
    TimingCalibration = 2,
    Adc2MvCalibration = 3,
};

// File name of an optional file.
std::string_view misc_file_name(MiscDataKind kind);

struct MiscData {
    std::vector<std::uint8_t> data;
    MiscDataKind kind;
};

std::expected<MiscData, AcquisitionError> read_misc_file(const std::filesystem::path& folder,
                                                         MiscDataKind kind);

// The optional file opened for reading, with the failures of read_misc_file,
// for a reader that takes it in pieces.
std::expected<ReadOnlyFile, AcquisitionError> open_misc_file(const std::filesystem::path& folder,
                                                             MiscDataKind kind);

}  // namespace velkacq
