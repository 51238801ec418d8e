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
#include <vector>

#include "checked_u64.hpp"
#include "export/merge.hpp"
#include "export/number_format.hpp"
#include "forward_error.hpp"

namespace velkacq {

namespace {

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
    const auto total = (CheckedU64(count) * per_value).get();
    return total && (*total == length || *total == 1);
}

bool fills_exactly(std::size_t count, std::uint64_t per_value, std::size_t length) {
    const auto total = (CheckedU64(count) * per_value).get();
    return total && *total == length;
}

// Element i of `base` into the cache; the address is only a hint, never read.
template <class T>
inline void prefetch_at(const T* base, std::uint64_t i) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) + i * sizeof(T)));
}

// The text of a window's timing cell, made once per window.
struct TimingText {
    char text[kMaxF32Chars];
    std::size_t size = 0;
};

// A channel's block of rows: where it begins and the columns it draws from.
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
};

// A channel's cells through one window. A block starts at a window and
// covers whole windows (or rows of one sample each), so within a window a
// channel has a cell in every row or in none.
struct WindowCells {
    const float* data = nullptr;  // null: the channel's cells stay empty
    const std::uint16_t* time = nullptr;
    std::size_t time_mask = 0;  // all ones to step through time, 0 for a lone index
    char lead[8] = {};          // ",label," as stored, at most seven bytes
    std::size_t lead_size = 0;
    TimingText timing{};
};

// Samples of the next window fetched on entering a window.
constexpr std::uint64_t kWindowAhead = 64;

template <bool kTiming>
void enter_window(const BlockWalk& walk, std::uint64_t first_row, std::uint64_t samples, WindowCells& cells) {
    const std::uint64_t offset = first_row - walk.start;
    if (walk.length == 0 || offset >= walk.length) {  // wraps above length before the block
        cells.data = nullptr;
        return;
    }
    const std::uint64_t window = offset / samples;
    // The next window's samples, which the hardware would not fetch in time
    // for a stream per channel.
    if (const std::uint64_t next = offset + samples; next < walk.length) {
        const std::uint64_t end = std::min<std::uint64_t>({walk.length, next + samples, next + kWindowAhead});
        for (std::uint64_t i = next; i < end; i += 16) prefetch_at(walk.data, i);
        if (walk.time_step != 0)
            for (std::uint64_t i = next; i < end; i += 32) prefetch_at(walk.time, i);
    }
    cells.data = walk.data + offset;
    cells.time = walk.time + offset * walk.time_step;
    cells.time_mask = walk.time_step != 0 ? ~std::size_t{0} : 0;
    const SmallUintText& label = kSmallUintTexts[walk.label[window * walk.label_step]];
    cells.lead[0] = ',';
    std::memcpy(cells.lead + 1, label.digits, 6);
    cells.lead[1 + label.size] = ',';
    cells.lead_size = 2 + label.size;
    if constexpr (kTiming) {
        const std::uint32_t timing = walk.timing[window * walk.timing_step];
        cells.timing.size = static_cast<std::size_t>(format_f32(static_cast<float>(timing), cells.timing.text) -
                                                     cells.timing.text);
    }
}

// Most bytes that one channel's cells take in a row, the fixed-width stores
// past their end included; the writer's slack must hold them.
constexpr std::size_t cells_room(bool timing) { return 8 + kMaxF32Chars + 1 + 8 + (timing ? 1 + 16 : 0); }
static_assert(cells_room(true) <= CsvWriter::kSlack);
static_assert(2 + kMaxF32Chars + 1 <= CsvWriter::kSlack);

// The rows of one window from `p` on. kAhead: the window is longer than
// what entering it fetched ahead, so each cell fetches further on itself.
template <bool kTiming, bool kAhead>
std::expected<void, CsvError> write_window(CsvWriter& writer, char*& cursor, const char* prefix,
                                           std::size_t prefix_size, std::span<const WindowCells> cells,
                                           std::uint64_t samples) {
    constexpr std::size_t kEmpty = kTiming ? 4 : 3;
    char* p = cursor;  // a local: the stores through it could not change it
    char* const limit = writer.room_end();
    for (std::uint64_t s = 0; s < samples; ++s) {
        if (p >= limit) {
            auto moved = writer.spill(p);
            if (!moved) return forward_error(moved);
            p = *moved;
        }
        std::memcpy(p, prefix, prefix_size);
        p += prefix_size;
        for (const WindowCells& c : cells) {
            if (p >= limit) [[unlikely]] {
                auto moved = writer.spill(p);
                if (!moved) return forward_error(moved);
                p = *moved;
            }
            if (c.data == nullptr) {
                std::memcpy(p, ",,,,", 4);
                p += kEmpty;
                continue;
            }
            if constexpr (kAhead) {
                prefetch_at(c.data, s + kWindowAhead);
                prefetch_at(c.time, (s + kWindowAhead) & c.time_mask);
            }
            std::memcpy(p, c.lead, 8);
            p += c.lead_size;
            p = format_data_cell(c.data[s], p);
            *p++ = ',';
            // 16-bit integers print the same as the floats they convert to.
            p = format_small_uint(c.time[s & c.time_mask], p);
            if constexpr (kTiming) {
                *p++ = ',';
                std::memcpy(p, c.timing.text, 16);
                p += c.timing.size;
            }
        }
        *p++ = '\n';
    }
    cursor = p;
    return {};
}

// Streams the rows straight into the CSV writer's buffer, window by window.
// Each channel's cells begin before the buffer's capacity and may run into
// its slack; the writer then moves that overflow out, so the bytes and the
// writes they cause are those of writing each row as one record.
template <bool kTiming>
std::expected<void, ExportError> write_table(CsvWriter& writer, std::uint64_t samples, std::uint64_t windows,
                                             std::span<const BlockWalk> walks, std::size_t n) {
    char prefix[2 + kMaxF32Chars] = {'0', ','};
    const std::size_t prefix_size =
        static_cast<std::size_t>(format_f32(static_cast<float>(n), prefix + 2) - prefix);
    std::vector<WindowCells> cells(walks.size());

    char* p = writer.room_begin();
    for (std::uint64_t w = 0; w < windows; ++w) {
        const std::uint64_t first_row = w * samples;
        for (std::size_t k = 0; k < walks.size(); ++k)
            enter_window<kTiming>(walks[k], first_row, samples, cells[k]);
        auto written = samples > kWindowAhead
                           ? write_window<kTiming, true>(writer, p, prefix, prefix_size, cells, samples)
                           : write_window<kTiming, false>(writer, p, prefix, prefix_size, cells, samples);
        if (!written) return std::unexpected(ExportError::csv(std::move(written.error())));
    }
    auto moved = writer.spill(p);
    if (!moved) return std::unexpected(ExportError::csv(std::move(moved.error())));
    return {};
}

template <bool kTiming>
std::expected<void, ExportError> lay_out_and_write(CsvWriter& writer, WindowMerger& merger,
                                                   std::uint64_t samples, const DecodedEvent& event,
                                                   const std::vector<std::vector<std::uint32_t>>* timing,
                                                   std::span<const std::size_t> channels, std::size_t n) {
    const std::vector<std::uint16_t> order = merger.merge(event.window_labels);

    const auto row_count = (CheckedU64(order.size()) * samples).get();
    if (!row_count || !event_table_fits(*row_count, channels.size(), kTiming))
        return std::unexpected(table_too_large());
    const std::uint64_t rows = *row_count;

    std::vector<BlockWalk> walks(channels.size());
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const std::size_t c = channels[k];
        if (c >= event.data.size() || c >= event.time.size() || c >= event.window_labels.size()) continue;
        if constexpr (kTiming) {
            if (c >= timing->size()) continue;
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
        const std::size_t length = data.size();
        const auto& time = event.time[c];
        // A channel whose vectors disagree in length (a hurnav1 channel read
        // across the wrap of its timing counter has no time indices) fits
        // its block no better than one that runs past the last row.
        if (fits) {
            fits = column_fits(labels.size(), samples, length) && column_fits(time.size(), 1, length);
            if constexpr (kTiming) fits = fits && column_fits((*timing)[c].size(), samples, length);
        }
        if (!fits) {
            report_bad_channel(c, n);
            continue;
        }

        BlockWalk& walk = walks[k];
        walk.start = start;
        walk.length = length;
        walk.data = data.data();
        walk.time = time.data();
        walk.time_step = time.size() == length ? 1 : 0;
        walk.label = labels.data();
        walk.label_step = fills_exactly(labels.size(), samples, length) ? 1 : 0;
        if constexpr (kTiming) {
            walk.timing = (*timing)[c].data();
            walk.timing_step = fills_exactly((*timing)[c].size(), samples, length) ? 1 : 0;
        }
    }
    if (rows == 0) return {};
    return write_table<kTiming>(writer, samples, order.size(), walks, n);
}

}  // namespace

// The rows are streamed rather than held as a table, but a table too large
// to exist is still refused.
bool event_table_fits(std::uint64_t rows, std::size_t channels, bool timing) {
    const auto columns = (CheckedU64(channels) * (timing ? 4 : 3) + 2).get();
    const auto cells = columns ? (CheckedU64(rows) * *columns).get() : std::nullopt;
    return cells && *cells <= static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float) &&
           *columns <= static_cast<std::uint64_t>(PTRDIFF_MAX) / kMaxF32Chars;
}

std::optional<std::uint64_t> event_table_rows(std::span<const std::vector<std::uint16_t>> window_labels,
                                              std::uint64_t samples) {
    return (CheckedU64(merge_window_order(window_labels).size()) * samples).get();
}

namespace rows_detail {

std::expected<void, ExportError> write_rows(CsvWriter& writer, WindowMerger& merger, std::uint64_t samples,
                                            const DecodedEvent& event,
                                            const std::vector<std::vector<std::uint32_t>>* timing,
                                            std::span<const std::size_t> channel_list, std::size_t n) {
    if (timing != nullptr)
        return lay_out_and_write<true>(writer, merger, samples, event, timing, channel_list, n);
    return lay_out_and_write<false>(writer, merger, samples, event, nullptr, channel_list, n);
}

}  // namespace rows_detail

}  // namespace velkacq
