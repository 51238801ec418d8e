/*
 * Turns each error kind into the fixed text users see, where only ReadFailed and Refused add the
 * text they carry, and maps the system error of creating an export file onto an export kind. Each
 * switch covers every enumerator, so the return after it is reached only by a value outside the
 * enumeration.
 */
#include "errors.hpp"

#include <cerrno>

namespace velkacq {

std::string AcquisitionError::message() const {
    switch (kind) {
        case AcquisitionErrorKind::InvalidPath: return "Invalid path";
        // The carried text follows the fixed prefix, so a text of "short read" gives "Could not
        // read acquisition: short read".
        case AcquisitionErrorKind::ReadFailed: return "Could not read acquisition: " + text;
        case AcquisitionErrorKind::IndexOutOfBounds: return "Index out of bounds";
        case AcquisitionErrorKind::NoSuchMiscData: return "No such misc data";
    }
    return "Invalid path";
}

// The decoder's diagnostic never enters the message, so every Serialization error reads the same
// whatever went wrong.
std::string_view MetadataError::message() const {
    switch (kind) {
        case MetadataErrorKind::Unreadable: return "invalid metadata format";
        case MetadataErrorKind::Serialization: return "failed to serialized";
    }
    return "failed to serialized";
}

std::string_view message(MetadataTextError) { return "failed to read metadata"; }

std::string_view message(ParsingError kind) {
    switch (kind) {
        case ParsingError::UnexpectedLength: return "unexpected length of data";
        case ParsingError::InvalidChannel: return "invalid channel number";
        case ParsingError::MissingData: return "required data missing when parsing";
        case ParsingError::EmptyPackage: return "Encountered an empty Package which can't be parsed";
        case ParsingError::UnsupportedModel: return "data is from an unsupported board model";
    }
    return "unexpected length of data";
}

std::string ExportError::message() const {
    switch (kind) {
        case ExportErrorKind::InvalidPath: return "invalid path";
        case ExportErrorKind::AccessDenied: return "file access was denied";
        case ExportErrorKind::Csv: return "error occurred while exporting as csv";
        case ExportErrorKind::Parsing: return "error occurred while parsing";
        case ExportErrorKind::Metadata: return "error occurred while accessing acquisition";
        case ExportErrorKind::Unknown: return "unknown";
        case ExportErrorKind::Refused:
            // Refused shows its own string; if the variant holds anything else, the text falls
            // back to "unknown".
            if (const auto* text = std::get_if<std::string>(&carried)) return *text;
            return "unknown";
    }
    return "unknown";
}

ExportError export_error_from_io(std::error_code error) {
    // Comparing with std::errc matches by generic meaning, so ENOENT gives invalid_path, EACCES or
    // EPERM give access_denied, and anything else, such as ENXIO from a FIFO with no reader, gives
    // unknown.
    if (error == std::errc::no_such_file_or_directory) return ExportError::invalid_path();
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return ExportError::access_denied();
    return ExportError::unknown();
}

}  // namespace velkacq
