// Per-channel, per-window-label, per-sample offsets, their file
// pedestals_calibration (a gzip-compressed pickle), and their subtraction.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "acquisition/metadata.hpp"
#include "acquisition/read_only_file.hpp"
#include "calibration/gzip_stream.hpp"
#include "calibration/memory_allowance.hpp"
#include "calibration/pickle_reader.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct Pedestals {
    // data[channel][window label][sample]; the levels may be ragged.
    std::vector<std::vector<std::vector<float>>> data;
};

enum class PedestalsLoadErrorKind : std::uint8_t {
    Gzip,          // carries the GzipError
    Pickle,        // carries the pickle::Error
    TrailingData,  // bytes follow the pickle inside the gzip member
    NoPedestals,   // the pickled value is None
    Shape,         // the value is not pedestal data
    TooLarge,      // the table, its shared rows copied out, would pass the memory a load may hold
};

// Never shown to anyone; it only tells why a file was not taken.
struct PedestalsLoadError {
    PedestalsLoadErrorKind kind;
    std::variant<std::monostate, GzipError, pickle::Error> cause;
};

// Decodes the whole contents of a pedestals_calibration file.
std::expected<Pedestals, PedestalsLoadError> load_pedestals(std::span<const std::uint8_t> file);

// The same, reading the open file from its start in pieces as decoding needs
// them: nothing after the first gzip member is read, and memory follows the
// pedestals rather than the file's length.
std::expected<Pedestals, PedestalsLoadError> load_pedestals(const ReadOnlyFile& file);

// The pedestals of an acquisition folder, or none when the file is missing,
// unreadable or not valid pedestal data (however large it is).
std::optional<Pedestals> read_pedestals_calibration(const std::filesystem::path& folder);

enum class SubtractOutcome : std::uint8_t { Done, Mismatch };

// Subtracts pedestals[c][label][k] from every sample of the channels below
// params.channels, the label being that of the sample's window. Stops at the
// first sample that has no pedestal; corrections made before it stay.
SubtractOutcome subtract_pedestals(const Pedestals& pedestals, DecodedEvent& event, const Params& params);

// The outcome that subtract_pedestals would have, found without changing
// the event: it depends only on the vectors' lengths and the labels.
SubtractOutcome pedestals_outcome(const Pedestals& pedestals, const DecodedEvent& event, const Params& params);

}  // namespace velkacq
