// Regular files opened read-only, and the folder of a chunk walk held open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

namespace velkacq {

// What the fstat at opening tells of a file: which file it is (device and
// inode), its length and its last change of content or attributes. Two equal
// stamps of a name mean that it was not rewritten, truncated or replaced in
// between, as far as the file system's clock can tell: changes within one
// tick of a coarse clock keep the change time, and then only another size or
// inode shows them (a file removed before its replacement is made may hand
// its inode number on). The modification time would add nothing: whatever
// moves it moves the change time too.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

// A regular file opened read-only, closed when the owner goes away.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_), stamp_(other.stamp_) { other.fd_ = -1; }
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
    std::uint64_t length_at_open() const { return stamp_.size; }
    // The file as it was when opened; all zero for an adopted descriptor.
    const FileStamp& stamp_at_open() const { return stamp_; }
    void close();
    // Gives up the descriptor without closing it.
    void release() { fd_ = -1; }

private:
    int fd_ = -1;
    FileStamp stamp_;
};

// The folder of the chunk files, held open while chunk after chunk is opened
// (a walk, an export pass) so that each chunk file is found from it rather
// than from the whole path again. Opening it needs no permission on the
// folder itself; where that is not available, or the path cannot name a
// folder, the chunk files are opened by their whole paths, with the same
// outcome.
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
