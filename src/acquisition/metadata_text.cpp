/*
 * Reads the whole metadata.yml of an acquisition folder through ReadOnlyFile, appending it in
 * buffer-sized pieces until end of file, then refuses it unless it is valid UTF-8.
 */
#include "acquisition/metadata_text.hpp"

#include <cerrno>
#include <unistd.h>

#include "acquisition/read_only_file.hpp"
#include "utf8.hpp"

namespace velkacq {

std::expected<std::string, MetadataTextError> read_metadata_text(const std::filesystem::path& folder) {
    // A folder, FIFO or device of that name does not open.
    auto file = ReadOnlyFile::open(folder / "metadata.yml");
    // Every open failure, whatever its errno, becomes Unreadable.
    if (!file) return std::unexpected(MetadataTextError::Unreadable);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
        if (n < 0) {
            // A read cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            return std::unexpected(MetadataTextError::Unreadable);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::unexpected(MetadataTextError::NotUtf8);
    return text;
}

}  // namespace velkacq
