#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "acquisition/chunk.hpp"

namespace velkacq {

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::expected<ReadOnlyFile, int> ReadOnlyFile::open(const std::filesystem::path& path) {
    // open() would stop at a NUL byte and read some other file; no file has
    // such a name.
    if (path.native().find('\0') != std::string::npos) return std::unexpected(ENOENT);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return ReadOnlyFile(fd);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace velkacq
