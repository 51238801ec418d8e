// metadata.yml decoded into Metadata and Params.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/yaml_value.hpp"
#include "errors.hpp"

namespace velkacq {

struct ExtraEntry {
    std::string key;
    YamlValue value;  // never Tagged
};

struct Params {
    std::string model;
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
    std::vector<ExtraEntry> extra;  // document order, keys unique

    // The value stored under `key`, compared byte for byte; null when absent.
    const YamlValue* find_extra(std::string_view key) const {
        for (const auto& entry : extra)
            if (entry.key == key) return &entry.value;
        return nullptr;
    }
};

struct Metadata {
    Params params;
    std::vector<YamlEntry> registers;  // document order, keys unique
};

// Decodes metadata.yml text (already known to be UTF-8).
std::expected<Metadata, MetadataError> decode_metadata(std::string_view text);

// Reads and decodes the metadata.yml of an acquisition folder.
std::expected<Metadata, MetadataError> read_metadata(const std::filesystem::path& folder);

}  // namespace velkacq
