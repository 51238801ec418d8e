// export_chunk with a call at each step of its first pass, for tests that
// change the chunk files between the events of an export chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "export/driver_hooks.hpp"

namespace velkacq {

template <class Record>
std::expected<void, ExportError> export_chunk_with_hook(
    const std::filesystem::path& path, const Params& decode_params, const ExportContext& context,
    std::span<const std::uint64_t> entries, std::filesystem::path file_path, EventParser<Record> parse,
    const EventHook& before_event) {
    return driver_detail::run_export_chunk(path, decode_params, context, entries, std::move(file_path), parse,
                                           &before_event);
}

}  // namespace velkacq
