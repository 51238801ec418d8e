// Helpers shared by the export tests: a temporary output file and a capture
// of the process's standard output descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace export_support {

inline std::string read_fd_from_start(int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A file in the temporary folder, removed with the object. `take_fd()` hands
// out a writable descriptor for a writer to own; `contents()` reads it back.
class TempFile {
public:
    TempFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkacq-export-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = pattern;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int take_fd() const { return ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }
    std::string contents() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        std::string text = read_fd_from_start(fd);
        ::close(fd);
        return text;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Redirects descriptor 1 to a temporary file for the object's life.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        target_ = ::open(file_.path().c_str(), O_RDWR | O_CLOEXEC);
        ::dup2(target_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        ::close(target_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores descriptor 1 and returns what was written to it.
    std::string finish() {
        restore();
        return read_fd_from_start(target_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    TempFile file_;
    int saved_ = -1;
    int target_ = -1;
};

}  // namespace export_support
