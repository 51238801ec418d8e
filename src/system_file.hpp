// Paths and descriptors at the system's file interfaces.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace velkacq {

// Whether `path` holds a NUL byte. The system's file interfaces end a path
// there, so it would name some other file; such a path names none.
bool names_no_file(const std::filesystem::path& path);

// open(2), tried again when a signal interrupts it: the descriptor, or the
// errno value. A path that names no file gives ENOENT.
std::expected<int, int> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace velkacq
