/*
 * Opens regular files read-only, taking a stamp from a single fstat, and holds a chunk folder open
 * as a directory descriptor so that names are opened relative to it. ChunkFolder::open_file goes
 * to ReadOnlyFile::open_at when the constructor got a descriptor, and otherwise to
 * ReadOnlyFile::open with the whole path it kept.
 */
#include "acquisition/read_only_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "forward_error.hpp"
#include "system_file.hpp"

namespace velkacq {

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // The held descriptor is closed first so assigning over an open file does not leak it; the
        // source then gives its descriptor up so only one owner closes it.
        close();
        fd_ = other.fd_;
        stamp_ = other.stamp_;
        other.fd_ = -1;
    }
    return *this;
}

std::expected<ReadOnlyFile, int> ReadOnlyFile::open(const std::filesystem::path& path) {
    if (names_no_file(path)) return std::unexpected(ENOENT);
    return open_at(AT_FDCWD, path.c_str());
}

std::expected<ReadOnlyFile, int> ReadOnlyFile::open_at(int dir_fd, const char* name) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; O_NOCTTY keeps a terminal from becoming ours on the way.
    const auto fd = open_descriptor_at(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!fd) return forward_error(fd);
    // Wrapping the descriptor before the fstat makes every early return below close it.
    ReadOnlyFile file(*fd);
    // One query gives the kind of file, its length and its stamp.
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    // Sockets, FIFOs and devices get EINVAL; a negative size is refused too, so the cast to an
    // unsigned size below cannot wrap.
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return std::unexpected(EINVAL);
    file.stamp_ = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_ctim.tv_sec),
                            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
    return file;
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ChunkFolder::ChunkFolder(const std::filesystem::path& folder) {
    if (names_no_file(folder)) {
        // From here on every open_file fails with ENOENT without touching the file system.
        names_nothing_ = true;
        return;
    }
#ifdef O_PATH
    // An empty path joins to names relative to the working folder, which the
    // whole-path fallback keeps.
    if (!folder.empty()) {
        if (const auto fd = open_descriptor(folder, O_PATH | O_DIRECTORY | O_CLOEXEC)) dir_fd_ = *fd;
    }
#endif
    // No descriptor (no O_PATH, an empty path, or a failed open) leaves the whole path for
    // open_file.
    if (dir_fd_ < 0) path_ = folder;
}

ChunkFolder::ChunkFolder(ChunkFolder&& other) noexcept
    : path_(std::move(other.path_)), dir_fd_(other.dir_fd_), names_nothing_(other.names_nothing_) {
    other.dir_fd_ = -1;
}

ChunkFolder& ChunkFolder::operator=(ChunkFolder&& other) noexcept {
    if (this != &other) {
        if (dir_fd_ >= 0) ::close(dir_fd_);
        path_ = std::move(other.path_);
        dir_fd_ = other.dir_fd_;
        names_nothing_ = other.names_nothing_;
        other.dir_fd_ = -1;
    }
    return *this;
}

ChunkFolder::~ChunkFolder() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::expected<ReadOnlyFile, int> ChunkFolder::open_file(const char* name) const {
    if (names_nothing_) return std::unexpected(ENOENT);
    if (dir_fd_ >= 0) return ReadOnlyFile::open_at(dir_fd_, name);
    return ReadOnlyFile::open(path_ / name);
}

}  // namespace velkacq
