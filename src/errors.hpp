// The closed error enumerations of the system and their fixed messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace velkacq {

// ---- AcquisitionError ------------------------------------------------------

enum class AcquisitionErrorKind : std::uint8_t {
    InvalidPath,
    ReadFailed,
    IndexOutOfBounds,
    NoSuchMiscData,
};

struct AcquisitionError {
    AcquisitionErrorKind kind;
    std::string text;  // only ReadFailed carries a text

    static AcquisitionError invalid_path() { return {AcquisitionErrorKind::InvalidPath, {}}; }
    static AcquisitionError read_failed(std::string text) {
        return {AcquisitionErrorKind::ReadFailed, std::move(text)};
    }
    static AcquisitionError index_out_of_bounds() { return {AcquisitionErrorKind::IndexOutOfBounds, {}}; }
    static AcquisitionError no_such_misc_data() { return {AcquisitionErrorKind::NoSuchMiscData, {}}; }

    std::string message() const;
    bool operator==(const AcquisitionError&) const = default;
};

// ---- MetadataTextError -----------------------------------------------------

// Why metadata.yml could not be had as text. Every kind shows the same
// message; the system's own error is dropped.
enum class MetadataTextError : std::uint8_t {
    Unreadable,  // missing, not permitted, a folder, or a read that failed
    NotUtf8,
};

std::string_view message(MetadataTextError kind);

// ---- MetadataError ---------------------------------------------------------

enum class MetadataErrorKind : std::uint8_t {
    Unreadable,
    Serialization,
};

struct MetadataError {
    MetadataErrorKind kind;
    std::string diagnostic;  // the YAML decoder's own words; never shown to users

    static MetadataError unreadable() { return {MetadataErrorKind::Unreadable, {}}; }
    static MetadataError serialization(std::string diagnostic) {
        return {MetadataErrorKind::Serialization, std::move(diagnostic)};
    }

    std::string_view message() const;
};

// ---- ParsingError ----------------------------------------------------------

enum class ParsingError : std::uint8_t {
    UnexpectedLength,
    InvalidChannel,
    MissingData,
    EmptyPackage,
    UnsupportedModel,
};

std::string_view message(ParsingError kind);

// ---- ExportError -----------------------------------------------------------

// What the CSV writer reports when a write or flush fails.
struct CsvError {
    std::string what;
};

enum class ExportErrorKind : std::uint8_t {
    InvalidPath,
    AccessDenied,
    Csv,
    Parsing,
    Metadata,
    Unknown,
    // A refusal whose text is its own: a folder path without a usable name,
    // a chunk size of zero, or an event the CSV rows cannot lay out.
    Refused,
};

struct ExportError {
    ExportErrorKind kind;
    // Csv carries a CsvError, Parsing a ParsingError, Metadata a MetadataError,
    // Refused its text; the others carry nothing.
    std::variant<std::monostate, CsvError, ParsingError, MetadataError, std::string> carried;

    static ExportError invalid_path() { return {ExportErrorKind::InvalidPath, {}}; }
    static ExportError access_denied() { return {ExportErrorKind::AccessDenied, {}}; }
    static ExportError csv(CsvError e) { return {ExportErrorKind::Csv, std::move(e)}; }
    static ExportError parsing(ParsingError e) { return {ExportErrorKind::Parsing, e}; }
    static ExportError metadata(MetadataError e) { return {ExportErrorKind::Metadata, std::move(e)}; }
    static ExportError unknown() { return {ExportErrorKind::Unknown, {}}; }
    static ExportError refused(std::string text) { return {ExportErrorKind::Refused, std::move(text)}; }

    std::string message() const;
};

// Classifies the system error of creating an export's CSV file.
ExportError export_error_from_io(std::error_code error);

}  // namespace velkacq
