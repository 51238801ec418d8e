// The pass behind export_chunk, with a call at each step of its first pass:
// tests (tests/cpp/export_chunk_hook.hpp) change the chunk files there
// between the events of an export chunk; export_chunk passes no call.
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

namespace driver_detail {

// export_chunk, calling `before_event` at those points unless it is null.
template <class Record>
std::expected<void, ExportError> run_export_chunk(const std::filesystem::path& path,
                                                  const Params& decode_params, const ExportContext& context,
                                                  std::span<const std::uint64_t> entries,
                                                  std::filesystem::path file_path, EventParser<Record> parse,
                                                  const EventHook* before_event);

#define VELKACQ_RUN_EXPORT_CHUNK_TEMPLATES(Record)                                                         \
    extern template std::expected<void, ExportError> run_export_chunk(                                     \
        const std::filesystem::path&, const Params&, const ExportContext&, std::span<const std::uint64_t>, \
        std::filesystem::path, EventParser<Record>, const EventHook*);
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_RUN_EXPORT_CHUNK_TEMPLATES);
#undef VELKACQ_RUN_EXPORT_CHUNK_TEMPLATES

}  // namespace driver_detail

}  // namespace velkacq
