#include "system_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace velkacq {

bool names_no_file(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

std::expected<int, int> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    if (names_no_file(path)) return std::unexpected(ENOENT);
    for (;;) {
        const int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace velkacq
