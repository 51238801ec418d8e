/*
 * Checks that each error kind renders its fixed message text and that I/O error codes map to
 * export error kinds. The message tests show which factories put their carried detail into the
 * text: read_failed appends it and refused uses it as the whole message, while serialization, csv,
 * parsing and metadata drop it. The classification test feeds both synthetic error codes and real
 * ones, taken from failed file creation inside a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.hpp"
#include "temp_folder.hpp"

using namespace velkacq;

TEST(ErrorMessages, AcquisitionError) {
    EXPECT_EQ(AcquisitionError::invalid_path().message(), "Invalid path");
    EXPECT_EQ(AcquisitionError::index_out_of_bounds().message(), "Index out of bounds");
    EXPECT_EQ(AcquisitionError::no_such_misc_data().message(), "No such misc data");
    EXPECT_EQ(AcquisitionError::read_failed("failed to read metadata").message(),
              "Could not read acquisition: failed to read metadata");
    // An empty detail still keeps the prefix and its trailing colon and space.
    EXPECT_EQ(AcquisitionError::read_failed("").message(), "Could not read acquisition: ");
}

TEST(ErrorMessages, MetadataTextErrorHasOneText) {
    // Both metadata text kinds share one message, so the text alone cannot tell them apart.
    for (auto kind : {MetadataTextError::Unreadable, MetadataTextError::NotUtf8})
        EXPECT_EQ(message(kind), "failed to read metadata");
}

TEST(ErrorMessages, MetadataError) {
    EXPECT_EQ(MetadataError::unreadable().message(), "invalid metadata format");
    // The carried detail "expected a mapping" does not appear in the message.
    EXPECT_EQ(MetadataError::serialization("expected a mapping").message(), "failed to serialized");
}

TEST(ErrorMessages, ParsingError) {
    const std::pair<ParsingError, const char*> cases[] = {
        {ParsingError::UnexpectedLength, "unexpected length of data"},
        {ParsingError::InvalidChannel, "invalid channel number"},
        {ParsingError::MissingData, "required data missing when parsing"},
        {ParsingError::EmptyPackage, "Encountered an empty Package which can't be parsed"},
        {ParsingError::UnsupportedModel, "data is from an unsupported board model"},
    };
    for (auto [kind, text] : cases) EXPECT_EQ(message(kind), text);
}

TEST(ErrorMessages, ExportErrorIgnoresWhatItCarries) {
    EXPECT_EQ(ExportError::invalid_path().message(), "invalid path");
    EXPECT_EQ(ExportError::access_denied().message(), "file access was denied");
    EXPECT_EQ(ExportError::csv(CsvError{"disk full"}).message(), "error occurred while exporting as csv");
    EXPECT_EQ(ExportError::parsing(ParsingError::UnsupportedModel).message(), "error occurred while parsing");
    EXPECT_EQ(ExportError::metadata(MetadataError::unreadable()).message(),
              "error occurred while accessing acquisition");
    EXPECT_EQ(ExportError::metadata(MetadataError::serialization("x")).message(),
              "error occurred while accessing acquisition");
    EXPECT_EQ(ExportError::unknown().message(), "unknown");
    EXPECT_EQ(ExportError::refused("could not get acquisition name").message(),
              "could not get acquisition name");
}

namespace {
// Returns an empty code on success, otherwise builds a generic-category code from errno as the
// failed open left it, so nothing may run between the open and the read of errno.
std::error_code create_file(const std::filesystem::path& path) {
    std::ofstream out(path);
    if (out) return {};
    return std::error_code(errno, std::generic_category());
}
}  // namespace

TEST(ExportErrorFromIo, ClassifiesByKind) {
    EXPECT_EQ(export_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory)).kind,
              ExportErrorKind::InvalidPath);
    EXPECT_EQ(export_error_from_io(std::make_error_code(std::errc::permission_denied)).kind,
              ExportErrorKind::AccessDenied);
    // A code outside the two mapped conditions falls to Unknown.
    EXPECT_EQ(export_error_from_io(std::make_error_code(std::errc::no_space_on_device)).kind,
              ExportErrorKind::Unknown);

    const testing_support::TempFolder dir("err");
    // The "missing" subfolder was never made, so the open fails with no such file or directory,
    // which maps to InvalidPath.
    auto missing = create_file(dir / "missing" / "x.csv");
    EXPECT_EQ(export_error_from_io(missing).kind, ExportErrorKind::InvalidPath);
    if (geteuid() != 0) {  // root ignores permission bits
        auto locked = dir / "locked";
        std::filesystem::create_directory(locked);
        // Mode 0500 leaves the owner read and search but no write, so creating x.csv inside fails
        // with permission denied.
        chmod(locked.c_str(), 0500);
        EXPECT_EQ(export_error_from_io(create_file(locked / "x.csv")).kind, ExportErrorKind::AccessDenied);
        // Restores owner write so removing the folder later is not blocked by its own permissions.
        chmod(locked.c_str(), 0700);
    }
}
