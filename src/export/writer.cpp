/*
 * Carries records from the CSV writer to the file in two stages. CsvWriter fills its fixed array,
 * either through write_record and put or directly through room_begin and spill, and hand_over or
 * spill passes full 8192-byte blocks to BufferedFileWriter::write. Because each block is larger
 * than the file writer's 5000-byte capacity, the file writer first flushes what it holds and then
 * sends the block straight through write_all, so byte order is kept. Failures come back as
 * CsvError values and are never thrown. CsvWriter::flush must run before the file writer's close,
 * or bytes still held by the CSV writer are never written.
 */
#include "export/writer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "forward_error.hpp"

namespace velkacq {

namespace {

// Produces text such as "write: " followed by the system's message for the errno value.
CsvError system_error(const char* what, int error) {
    return CsvError{std::string(what) + ": " + std::error_code(error, std::system_category()).message()};
}

// Writes all of `bytes`, or reports how far it got through `written`.
std::expected<void, CsvError> write_all(int fd, std::string_view bytes, std::size_t& written) {
    // Reset first, so a caller whose write fails before any progress sees zero bytes written.
    written = 0;
    if (fd < 0) return std::unexpected(system_error("write", EBADF));
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("write", errno));
        }
        // A write that returns 0 for a non-empty range would otherwise loop forever, so it counts
        // as a failure.
        if (n == 0) return std::unexpected(CsvError{"write: no progress"});
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Indexed by unsigned byte, so bytes of 128 and above never force quoting.
constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char ch : {',', '"', '\r', '\n'}) special[ch] = true;
    return special;
}();

bool needs_quotes(std::string_view field) {
    for (unsigned char ch : field)
        if (kSpecial[ch]) return true;
    return false;
}

}  // namespace

// The destructor does not run when the constructor throws, so the descriptor it already owns is
// closed here.
BufferedFileWriter::BufferedFileWriter(int fd) : fd_(fd) {
    try {
        buffer_ = std::make_unique_for_overwrite<char[]>(kCapacity);
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);
        throw;
    }
}

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

// The current descriptor is flushed and closed before the other's is taken; errors from that close
// are dropped.
BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

BufferedFileWriter::~BufferedFileWriter() { (void)close(); }

std::expected<void, CsvError> BufferedFileWriter::flush_buffer() {
    if (used_ == 0) return {};
    std::size_t written = 0;
    // Example: with used_ at 300, if 120 bytes go out before an error, the last 180 move to the
    // front and used_ becomes 180.
    auto result = write_all(fd_, std::string_view(buffer_.get(), used_), written);
    // Keep only what did not go out, so a later attempt neither repeats nor skips bytes.
    std::memmove(buffer_.get(), buffer_.get() + written, used_ - written);
    used_ -= written;
    return result;
}

std::expected<void, CsvError> BufferedFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(system_error("write", EBADF));
    if (bytes.size() > kCapacity - used_) {
        if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    // When this branch is reached the buffer is already empty, so these bytes cannot overtake
    // bytes it held.
    if (bytes.size() >= kCapacity) {
        std::size_t written = 0;
        return write_all(fd_, bytes, written);
    }
    if (!bytes.empty()) std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

std::expected<void, CsvError> BufferedFileWriter::flush() { return flush_buffer(); }

std::expected<void, CsvError> BufferedFileWriter::close() {
    if (fd_ < 0) return {};
    auto result = flush_buffer();
    // Bytes that a failed flush kept are discarded, since the descriptor is gone.
    used_ = 0;
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close is interrupted, so it is
    // never retried; an interruption is not taken as lost data.
    if (::close(fd) != 0 && errno != EINTR && result) result = std::unexpected(system_error("close", errno));
    return result;
}

std::expected<void, CsvError> CsvWriter::hand_over() {
    const std::size_t n = std::exchange(used_, 0);
    // Once handed over the bytes are the file writer's, whether or not it
    // manages to write them; keeping them here would write them twice.
    return file_.write(std::string_view(buffer_.data(), n));
}

std::expected<char*, CsvError> CsvWriter::spill(char* end) {
    commit(end);
    // Example: used_ at 8300 gives an excess of 108, so 8192 bytes go out, 108 move to the front,
    // and the returned end is buffer_+108.
    if (used_ <= kCapacity) return end;
    const std::size_t excess = used_ - kCapacity;
    used_ = 0;
    // A failed write drops the excess with the rest: byte by byte it would
    // never have reached the buffer.
    if (auto r = file_.write(std::string_view(buffer_.data(), kCapacity)); !r) return forward_error(r);
    std::memmove(buffer_.data(), buffer_.data() + kCapacity, excess);
    used_ = excess;
    return buffer_.data() + excess;
}

std::expected<void, CsvError> CsvWriter::put(std::string_view bytes) {
    while (!bytes.empty()) {
        // Hands over only when exactly full, so put never writes into the slack.
        if (used_ == kCapacity) {
            if (auto r = hand_over(); !r) return r;
        }
        const std::size_t n = std::min(bytes.size(), kCapacity - used_);
        std::memcpy(buffer_.data() + used_, bytes.data(), n);
        used_ += n;
        bytes.remove_prefix(n);
    }
    return {};
}

std::expected<void, CsvError> CsvWriter::put(char byte) {
    if (used_ == kCapacity) {
        if (auto r = hand_over(); !r) return r;
    }
    buffer_[used_++] = byte;
    return {};
}

std::expected<void, CsvError> CsvWriter::write_record(std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const bool quoted = needs_quotes(field);
        // The strict comparison leaves room for both the comma and the field, because used_+size+1
        // is at most kCapacity.
        if (!quoted && field.size() < kCapacity - used_) {
            if (i > 0) buffer_[used_++] = ',';
            if (!field.empty()) std::memcpy(buffer_.data() + used_, field.data(), field.size());
            used_ += field.size();
            continue;
        }
        if (i > 0) {
            if (auto r = put(','); !r) return r;
        }
        if (!quoted) {
            if (auto r = put(field); !r) return r;
            continue;
        }
        if (auto r = put('"'); !r) return r;
        for (char ch : field) {
            if (ch == '"') {
                if (auto r = put('"'); !r) return r;
            }
            if (auto r = put(ch); !r) return r;
        }
        if (auto r = put('"'); !r) return r;
    }
    return put('\n');
}

std::expected<void, CsvError> CsvWriter::flush() {
    // Handing over first means the file writer's flush also includes these bytes.
    if (used_ > 0) {
        if (auto r = hand_over(); !r) return r;
    }
    return file_.flush();
}

}  // namespace velkacq
