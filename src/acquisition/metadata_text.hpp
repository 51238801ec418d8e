// The text of an acquisition's metadata.yml.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "errors.hpp"

namespace velkacq {

// The whole of metadata.yml, checked to be UTF-8.
std::expected<std::string, MetadataTextError> read_metadata_text(const std::filesystem::path& folder);

}  // namespace velkacq
