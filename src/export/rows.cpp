#include "export/rows.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "export/merge.hpp"
#include "export/number_format.hpp"

namespace velkacq {

namespace {

ExportError inconsistent_lengths() {
    return ExportError::refused("event has channel vectors of inconsistent lengths");
}

ExportError table_too_large() { return ExportError::refused("event has too many rows to export"); }

// The line goes to the descriptor the process was given. Its failure must not
// end the process, so a write to a closed pipe is kept from raising SIGPIPE.
void write_to_stdout(std::string_view line) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool already_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;

    bool broken_pipe = false;
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_pipe = n < 0 && errno == EPIPE;
            break;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }

    if (blocked) {
        if (broken_pipe && !already_pending) {
            const timespec no_wait{};
            while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

void append_decimal(std::string& out, std::size_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void report_bad_channel(std::size_t channel, std::size_t n) {
    std::string line = "Bad channel ";
    append_decimal(line, channel);
    line += " at Event ";
    append_decimal(line, n);
    line += '\n';
    write_to_stdout(line);
}

// A column of `count` values, each repeated `per_value` times, fits a block
// of `length` rows when it fills it exactly or is one value for all rows.
bool column_fits(std::size_t count, std::uint64_t per_value, std::size_t length) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(count, per_value, &total)) return false;
    return total == length || total == 1;
}

bool fills_exactly(std::size_t count, std::uint64_t per_value, std::size_t length) {
    std::uint64_t total = 0;
    return !__builtin_mul_overflow(count, per_value, &total) && total == length;
}

// Where a channel's samples go: rows start .. start + length - 1.
struct Block {
    std::size_t start = 0;
    std::size_t length = 0;  // 0: the channel's cells stay empty
    const std::uint16_t* labels = nullptr;
    bool one_label = false;
    const float* data = nullptr;
    const std::uint16_t* time = nullptr;
    bool one_time = false;
    const std::uint32_t* timing = nullptr;
    bool one_timing = false;
};

// Where a block's row loop stands: the window of the current sample and the
// samples of it still to come.
struct BlockCursor {
    std::size_t window = 0;
    std::uint64_t left = 0;
};

// Streams the rows straight into the CSV writer's buffer. A row that would
// not surely fit the rest of the buffer goes on in a scratch row, which then
// passes through the writer like any record, so the bytes and the writes they
// cause are those of writing each row as one record.
template <bool kTiming>
std::expected<void, ExportError> write_table(CsvWriter& writer, std::uint64_t samples, std::uint64_t rows,
                                             std::span<const Block> blocks, std::size_t n) {
    constexpr std::size_t kPerChannel = kTiming ? 4 : 3;
    // Separators, a label and a time (8 bytes stored each), the data cell and
    // maybe a timing cell, each formatted into kMaxF32Chars of room.
    constexpr std::size_t kChannelRoom = kPerChannel + 16 + kMaxF32Chars * (kTiming ? 2 : 1);

    char prefix[2 + kMaxF32Chars] = {'0', ','};
    const std::size_t prefix_size =
        static_cast<std::size_t>(format_f32(static_cast<float>(n), prefix + 2) - prefix);
    std::vector<char> scratch(prefix_size + kChannelRoom * blocks.size() + 1);
    std::vector<BlockCursor> cursors(blocks.size());

    for (std::uint64_t r = 0; r < rows; ++r) {
        char* p = writer.room_begin();
        char* room_end = writer.room_end();
        bool direct = true;
        const auto make_room = [&](std::size_t need) {
            if (direct && static_cast<std::size_t>(room_end - p) < need) {
                writer.commit(p);
                direct = false;
                p = scratch.data();  // holds the rest of the row whatever it is
            }
        };

        make_room(prefix_size);
        std::memcpy(p, prefix, prefix_size);
        p += prefix_size;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            make_room(kChannelRoom);
            const Block& block = blocks[k];
            const std::uint64_t i = r - block.start;  // wraps above length before the block
            if (i >= block.length) {
                std::memcpy(p, ",,,,", 4);
                p += kPerChannel;
                continue;
            }
            BlockCursor& cursor = cursors[k];
            if (i == 0) cursor = {0, samples};
            *p++ = ',';
            // 16-bit integers print the same as the floats they convert to.
            p = format_small_uint(block.labels[block.one_label ? 0 : cursor.window], p);
            *p++ = ',';
            p = format_data_cell(block.data[i], p);
            *p++ = ',';
            p = format_small_uint(block.time[block.one_time ? 0 : i], p);
            if constexpr (kTiming) {
                *p++ = ',';
                const auto timing = block.timing[block.one_timing ? 0 : cursor.window];
                p = format_f32(static_cast<float>(timing), p);
            }
            if (--cursor.left == 0) {
                ++cursor.window;
                cursor.left = samples;
            }
        }
        make_room(1);
        *p++ = '\n';

        if (direct) {
            writer.commit(p);
            continue;
        }
        const std::string_view rest(scratch.data(), static_cast<std::size_t>(p - scratch.data()));
        if (auto written = writer.write_unquoted(rest); !written)
            return std::unexpected(ExportError::csv(std::move(written.error())));
    }
    return {};
}

template <class Record>
std::expected<void, ExportError> write_rows(CsvWriter& writer, std::uint64_t samples, const Record& event,
                                            std::span<const std::size_t> channels, std::size_t n) {
    constexpr bool kTiming = std::is_same_v<Record, Hurnav1Event>;
    constexpr std::size_t kPerChannel = kTiming ? 4 : 3;

    const std::vector<std::uint16_t> order = merge_window_order(event.window_labels);

    // The rows are streamed rather than held as a table, but a table too
    // large to exist is still refused.
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(order.size(), samples, &rows) ||
        __builtin_mul_overflow(channels.size(), kPerChannel, &columns) ||
        __builtin_add_overflow(columns, 2, &columns) || __builtin_mul_overflow(rows, columns, &cells) ||
        cells > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float) ||
        columns > static_cast<std::uint64_t>(PTRDIFF_MAX) / kMaxF32Chars)
        return std::unexpected(table_too_large());

    std::vector<Block> blocks(channels.size());
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const std::size_t c = channels[k];
        if (c >= event.data.size() || c >= event.time.size() || c >= event.window_labels.size()) continue;
        if constexpr (kTiming) {
            if (c >= event.timing.size()) continue;
        }
        const auto& data = event.data[c];
        if (data.empty()) continue;
        const auto& labels = event.window_labels[c];

        std::size_t start = 0;
        bool fits = !labels.empty();
        if (fits) {
            const auto first = std::find(order.begin(), order.end(), labels.front());
            if (first == order.end()) throw std::logic_error("window order lacks a label of its input");
            // Below rows, which did not overflow.
            start = static_cast<std::size_t>(first - order.begin()) * samples;
            fits = data.size() <= rows - start;
        }
        if (!fits) {
            report_bad_channel(c, n);
            continue;
        }

        const std::size_t length = data.size();
        const auto& time = event.time[c];
        bool lengths_ok = column_fits(labels.size(), samples, length) && column_fits(time.size(), 1, length);
        if constexpr (kTiming) lengths_ok = lengths_ok && column_fits(event.timing[c].size(), samples, length);
        if (!lengths_ok) return std::unexpected(inconsistent_lengths());

        Block& block = blocks[k];
        block.start = start;
        block.length = length;
        block.labels = labels.data();
        block.one_label = !fills_exactly(labels.size(), samples, length);
        block.data = data.data();
        block.time = time.data();
        block.one_time = time.size() != length;
        if constexpr (kTiming) {
            block.timing = event.timing[c].data();
            block.one_timing = !fills_exactly(event.timing[c].size(), samples, length);
        }
    }
    if (rows == 0) return {};
    return write_table<kTiming>(writer, samples, rows, blocks, n);
}

}  // namespace

std::expected<void, ExportError> write_event_rows(CsvWriter& writer, const Params& params,
                                                  const DecodedEvent& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n) {
    return write_rows(writer, params.samples, event, channel_list, n);
}

std::expected<void, ExportError> write_event_rows(CsvWriter& writer, const Params& params,
                                                  const Hurnav1Event& event,
                                                  std::span<const std::size_t> channel_list, std::size_t n) {
    return write_rows(writer, params.samples, event, channel_list, n);
}

}  // namespace velkacq
