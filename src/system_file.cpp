#include "system_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace velkacq {

bool names_no_file(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

std::expected<int, int> open_descriptor_at(int dir_fd, const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dir_fd, name, flags, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<int, int> open_descriptor(const std::filesystem::path& path, int flags, mode_t mode) {
    if (names_no_file(path)) return std::unexpected(ENOENT);
    return open_descriptor_at(AT_FDCWD, path.c_str(), flags, mode);
}

}  // namespace velkacq
