#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "acquisition/chunk.hpp"
#include "acquisition/store.hpp"
#include "acquisition/utf8.hpp"

namespace velkacq {

std::expected<std::string, std::string> read_metadata_text(const std::filesystem::path& folder) {
    const auto fail = [] { return std::unexpected(std::string(kFailedToReadMetadata)); };
    // A folder, FIFO or device of that name does not open.
    auto file = ReadOnlyFile::open(folder / "metadata.yml");
    if (!file) return fail();
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return fail();
    return text;
}

}  // namespace velkacq
