// export_chunk with a call at each step of its first pass, for tests that
// change the chunk files between the events of an export chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "export/driver.hpp"

namespace velkacq {

// Runs before entry k of an export chunk's first pass is read, and once
// more with k = the number of entries before the check walk.
using EventHook = std::function<void(std::size_t k)>;

// export_chunk, calling `before_event` at those points.
template <class Record>
std::expected<void, ExportError> export_chunk_with_hook(
    const std::filesystem::path& path, const Params& decode_params, const ExportContext& context,
    std::span<const std::uint64_t> entries, std::filesystem::path file_path, EventParser<Record> parse,
    const EventHook& before_event);

#define VELKACQ_EXPORT_HOOK_TEMPLATES(Record)                                                              \
    extern template std::expected<void, ExportError> export_chunk_with_hook(                               \
        const std::filesystem::path&, const Params&, const ExportContext&, std::span<const std::uint64_t>, \
        std::filesystem::path, EventParser<Record>, const EventHook&);
VELKACQ_FOR_EACH_RECORD(VELKACQ_EXPORT_HOOK_TEMPLATES)
#undef VELKACQ_EXPORT_HOOK_TEMPLATES

}  // namespace velkacq
