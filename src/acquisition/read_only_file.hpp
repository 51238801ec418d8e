// Regular files opened read-only, and the folder of a chunk walk held open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

namespace velkacq {

// A regular file opened read-only, closed when the owner goes away.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_), length_(other.length_) { other.fd_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() { close(); }

    // Opens `path` for reading only; on failure returns the errno value. The
    // open never waits (a FIFO or a device would hold the caller forever), and
    // anything but a regular file, links followed, is refused as a file that
    // cannot be opened: EISDIR for a folder, EINVAL for any other kind.
    static std::expected<ReadOnlyFile, int> open(const std::filesystem::path& path);
    // The same for `name` inside the folder open as `dir_fd` (or AT_FDCWD).
    static std::expected<ReadOnlyFile, int> open_at(int dir_fd, const char* name);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // The file's length when it was opened; 0 for an adopted descriptor.
    std::uint64_t length_at_open() const { return length_; }
    void close();
    // Gives up the descriptor without closing it.
    void release() { fd_ = -1; }

private:
    int fd_ = -1;
    std::uint64_t length_ = 0;
};

// The folder of a chunk walk, held open for the walk so that each chunk file
// is found from it rather than from the whole path again. Opening it needs no
// permission on the folder itself; where that is not available, or the path
// cannot name a folder, the chunk files are opened by their whole paths, with
// the same outcome.
class ChunkFolder {
public:
    explicit ChunkFolder(const std::filesystem::path& folder);
    ChunkFolder(ChunkFolder&& other) noexcept;
    ChunkFolder& operator=(ChunkFolder&& other) noexcept;
    ChunkFolder(const ChunkFolder&) = delete;
    ChunkFolder& operator=(const ChunkFolder&) = delete;
    ~ChunkFolder();

    // {name} in this folder, opened as by ReadOnlyFile::open.
    std::expected<ReadOnlyFile, int> open_file(const char* name) const;

private:
    std::filesystem::path path_;  // used when dir_fd_ is not open
    int dir_fd_ = -1;
    bool names_nothing_ = false;  // no chunk file opens here
};

}  // namespace velkacq
