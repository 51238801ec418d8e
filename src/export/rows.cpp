#include "export/rows.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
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

// Most bytes one channel's cells of a row may take: separators, a label and
// a time (8 bytes stored each), the data cell and, with timing, its cell.
constexpr std::size_t channel_room(bool timing) { return timing ? 4 + 16 + 2 * kMaxF32Chars : 3 + 16 + kMaxF32Chars; }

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

// A line's worth ahead of `p`; the address is only a hint, never read.
template <class T>
inline void prefetch_ahead(const T* p) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + 64));
}

// The text of a window's timing cell, made once per window.
struct TimingText {
    char text[kMaxF32Chars];
    std::size_t size = 0;
};

// A block as the row loop walks it: the next values of its columns and the
// text of its current window's label (and timing), kept from row to row.
struct BlockWalk {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // 0: the channel's cells stay empty
    const float* data = nullptr;
    const std::uint16_t* time = nullptr;
    std::size_t time_step = 0;  // 0 for a lone time index
    const std::uint16_t* label = nullptr;
    std::size_t label_step = 0;  // 0 for a lone label
    const std::uint32_t* timing = nullptr;
    std::size_t timing_step = 0;
    std::uint64_t left = 0;  // samples of the current window still to come
    SmallUintText label_text{};
    TimingText timing_text{};
};

template <bool kTiming>
void take_window(BlockWalk& walk) {
    walk.label_text = kSmallUintTexts[*walk.label];
    if constexpr (kTiming) {
        walk.timing_text.size = static_cast<std::size_t>(
            format_f32(static_cast<float>(*walk.timing), walk.timing_text.text) - walk.timing_text.text);
    }
}

// One row's cells from `p` on. kChecked: the row may not fit the room left
// before `room_end`; before each channel it makes sure of that channel's room,
// moving on into `scratch` (which holds any row) when the buffer runs short.
template <bool kTiming, bool kChecked>
char* write_row(char* p, std::uint64_t r, std::uint64_t samples, std::span<BlockWalk> walks, CsvWriter& writer,
                char* room_end, char* scratch, bool& direct) {
    constexpr std::size_t kPerChannel = kTiming ? 4 : 3;
    for (BlockWalk& walk : walks) {
        if constexpr (kChecked) {
            if (direct && static_cast<std::size_t>(room_end - p) < channel_room(kTiming)) {
                writer.commit(p);
                direct = false;
                p = scratch;
            }
        }
        if (r - walk.start >= walk.length) {  // wraps above length before the block
            std::memcpy(p, ",,,,", 4);
            p += kPerChannel;
            continue;
        }
        prefetch_ahead(walk.data);
        prefetch_ahead(walk.time);
        *p++ = ',';
        // 16-bit integers print the same as the floats they convert to.
        std::memcpy(p, &walk.label_text, sizeof walk.label_text);
        p += walk.label_text.size;
        *p++ = ',';
        p = format_data_cell(*walk.data++, p);
        *p++ = ',';
        p = format_small_uint(*walk.time, p);
        walk.time += walk.time_step;
        if constexpr (kTiming) {
            *p++ = ',';
            std::memcpy(p, walk.timing_text.text, 16);
            p += walk.timing_text.size;
        }
        if (--walk.left == 0) {
            walk.left = samples;
            if (r + 1 - walk.start < walk.length) {  // another window follows
                walk.label += walk.label_step;
                if constexpr (kTiming) walk.timing += walk.timing_step;
                take_window<kTiming>(walk);
            }
        }
    }
    return p;
}

// Streams the rows straight into the CSV writer's buffer. A row that would
// not surely fit the rest of the buffer goes on in a scratch row, which then
// passes through the writer like any record, so the bytes and the writes they
// cause are those of writing each row as one record.
template <bool kTiming>
std::expected<void, ExportError> write_table(CsvWriter& writer, std::uint64_t samples, std::uint64_t rows,
                                             std::span<BlockWalk> walks, std::size_t n) {
    char prefix[2 + kMaxF32Chars] = {'0', ','};
    const std::size_t prefix_size =
        static_cast<std::size_t>(format_f32(static_cast<float>(n), prefix + 2) - prefix);
    const std::size_t row_room = prefix_size + channel_room(kTiming) * walks.size() + 1;
    std::vector<char> scratch(row_room);

    for (std::uint64_t r = 0; r < rows; ++r) {
        char* p = writer.room_begin();
        char* room_end = writer.room_end();
        bool direct = true;
        if (static_cast<std::size_t>(room_end - p) >= row_room) {
            std::memcpy(p, prefix, prefix_size);
            p = write_row<kTiming, false>(p + prefix_size, r, samples, walks, writer, room_end, nullptr, direct);
        } else {
            if (static_cast<std::size_t>(room_end - p) < prefix_size + 1) {
                direct = false;
                p = scratch.data();
            }
            std::memcpy(p, prefix, prefix_size);
            p = write_row<kTiming, true>(p + prefix_size, r, samples, walks, writer, room_end, scratch.data(),
                                         direct);
            if (direct && p == room_end) {
                writer.commit(p);
                direct = false;
                p = scratch.data();
            }
        }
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

    std::vector<BlockWalk> walks(channels.size());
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

        BlockWalk& walk = walks[k];
        walk.start = start;
        walk.length = length;
        walk.data = data.data();
        walk.time = time.data();
        walk.time_step = time.size() == length ? 1 : 0;
        walk.label = labels.data();
        walk.label_step = fills_exactly(labels.size(), samples, length) ? 1 : 0;
        if constexpr (kTiming) {
            walk.timing = event.timing[c].data();
            walk.timing_step = fills_exactly(event.timing[c].size(), samples, length) ? 1 : 0;
        }
        walk.left = samples;
        take_window<kTiming>(walk);
    }
    if (rows == 0) return {};
    return write_table<kTiming>(writer, samples, rows, walks, n);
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
