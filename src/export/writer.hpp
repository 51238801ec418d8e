// The two output buffers of a CSV document: a small CSV writer over a
// buffered writer that owns the file descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "errors.hpp"

namespace velkacq {

// Buffered writes to a file descriptor that it owns. Writes as large as the
// buffer bypass it once what it holds has gone out.
class BufferedFileWriter {
public:
    static constexpr std::size_t kCapacity = 5000;

    // Takes ownership of `fd`, which must be open for writing.
    explicit BufferedFileWriter(int fd);
    BufferedFileWriter(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter& operator=(BufferedFileWriter&& other) noexcept;
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
    // Best-effort flush, errors ignored, then the descriptor is closed.
    ~BufferedFileWriter();

    std::expected<void, CsvError> write(std::string_view bytes);
    std::expected<void, CsvError> flush();
    // Flushes and closes; the descriptor is released whatever the outcome, and
    // the first failure (of the flush or of the close) is reported.
    std::expected<void, CsvError> close();

    bool is_open() const { return fd_ >= 0; }

private:
    std::expected<void, CsvError> flush_buffer();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Comma-separated records ending in a line feed; a field is quoted only when
// it holds a comma, a double quote, a carriage return or a line feed.
class CsvWriter {
public:
    static constexpr std::size_t kCapacity = 8192;

    explicit CsvWriter(BufferedFileWriter& file) : file_(file) {}
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    std::expected<void, CsvError> write_record(std::span<const std::string_view> fields);

    // Records whose fields never need quotes (numbers and empty fields) may
    // be built straight in the buffer from room_begin() on. The buffer has
    // kSlack bytes beyond kCapacity: whatever begins before room_end() and
    // takes at most kSlack bytes (stores of fixed width included) may be
    // written there. Before writing from a point at or past room_end(), and
    // before giving control back, spill() moves the bytes beyond kCapacity
    // out.
    static constexpr std::size_t kSlack = 256;
    char* room_begin() { return buffer_.data() + used_; }
    char* room_end() { return buffer_.data() + kCapacity; }
    // Takes the bytes up to `end` as written; if they reach beyond kCapacity,
    // hands the first kCapacity bytes over and keeps the rest at the front.
    // The same bytes go out in the same writes as if each had been put on
    // its own. On failure the buffer is left empty. Returns the new end.
    std::expected<char*, CsvError> spill(char* end);
    // This writer's buffer into the file writer, then the file writer's into the file.
    std::expected<void, CsvError> flush();

private:
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
    std::expected<void, CsvError> put(std::string_view bytes);
    std::expected<void, CsvError> put(char byte);
    std::expected<void, CsvError> hand_over();

    BufferedFileWriter& file_;
    std::array<char, kCapacity + kSlack> buffer_;
    std::size_t used_ = 0;
};

}  // namespace velkacq
