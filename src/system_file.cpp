#include "system_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velkacq {

bool names_no_file(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

namespace {

// Where the process has closed its standard streams, a file we open would
// take their place, and whatever anyone writes to standard output (the
// export's "Bad channel" line) would land in it. Such a descriptor moves up.
std::expected<int, int> off_standard_streams(int fd, int flags) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(error);
    return moved;
}

}  // namespace

std::expected<int, int> open_descriptor_at(int dir_fd, const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dir_fd, name, flags, mode);
        if (fd >= 0) return off_standard_streams(fd, flags);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<int, int> open_descriptor(const std::filesystem::path& path, int flags, mode_t mode) {
    if (names_no_file(path)) return std::unexpected(ENOENT);
    return open_descriptor_at(AT_FDCWD, path.c_str(), flags, mode);
}

}  // namespace velkacq
