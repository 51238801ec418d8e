// Paths and descriptors at the system's file interfaces.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace velkacq {

// Whether `path` holds a NUL byte. The system's file interfaces end a path
// there, so it would name some other file; such a path names none.
bool names_no_file(const std::filesystem::path& path);

// openat(2) of `name` in the folder open as `dir_fd` (or AT_FDCWD), tried
// again when a signal interrupts it: the descriptor, never one of the three
// standard streams', or the errno value.
std::expected<int, int> open_descriptor_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

// The same for a whole path; one that names no file gives ENOENT.
std::expected<int, int> open_descriptor(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace velkacq
