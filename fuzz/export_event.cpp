// One event through the export: decoded by a parser chosen by the first
// byte, or built directly from a short pattern (thousands of channels and
// labels from a few bytes), optionally pedestal-corrected, then the
// window-order merge and the header and rows written into a CSV buffer.
//
// Byte 0: bits 0-3 the source (0-8 a parser in fuzz::Family order, 9-15 a
// built event), bit 4 pedestal subtraction, bit 5 a built event with timing
// (hurnav1 rows), bit 6 built channels whose data overruns their windows.
// Byte 1: the event number.
// Parser source: readout parameters (fuzz_input.hpp), then the numbers
// repeat, head and tail; the rest is the raw event, its middle (after head
// bytes, before tail bytes) repeated `repeat` more times.
// Built source: the numbers channels, labels, windows, samples, stride, then
// up to 64 pattern bytes (fuzz_input.hpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calibration/pedestals.hpp"
#include "export/csv.hpp"
#include "export/merge.hpp"
#include "export/rows.hpp"
#include "export/writer.hpp"
#include "fuzz_input.hpp"
#include "parser_keys.hpp"
#include "reference_merge.hpp"

namespace {

using velkacq::DecodedEvent;
using velkacq::Hurnav1Event;
using velkacq::Params;
using velkacq::fuzz::Input;
using velkacq::fuzz::require;

// What one input may ask, so that any input runs well under a second under
// the sanitizers on a loaded core (the costs are measured on those builds).
// Larger events are measured at full size in bench/bench_merge.py, which
// runs the merge at 2^20 labels.
//
// Raw event bytes, the repeated middle included, as the parser targets'
// max_len: a full-size fintra96 event (787 KB; its parser takes some 20 ms
// a MiB), 256 KiB for the other families (the slowest parser, tavelv3s,
// takes some 0.18 s a MiB).
constexpr std::uint64_t kMaxFintra96Bytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxRawBytes = std::uint64_t{256} << 10;
// Window labels of one event, all channels together (channels x labels of
// a built event). The merge makes a pass per label, each up to the 1024
// words of the label range at worst; the slowest shape found (one channel
// flipping between rising and wrapped while 250 heads wait) takes about
// 2 us a label, so 2^16 labels keep a merge near 0.15 s.
constexpr std::uint64_t kMaxLabels = std::uint64_t{1} << 16;
// Sample values of a built event: filled by plain loops, some 10 ns each.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 20;
// Cells of the CSV table (rows x columns, counted from above): some 25 ns
// each to format and write, so 2^20 cells cost about 25 ms.
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 20;
// The pass-by-pass merge costs up to lists + lists x longest list a pass,
// one pass per label, some 13 ns a step: 2^23 steps keep it near 0.1 s
// (merge-flipping, 465 labels on 42 lists, counts 6.7 million).
constexpr std::uint64_t kMaxReferenceSteps = std::uint64_t{1} << 23;
// Pedestal values plus 8 a row (each row is a vector): some 25 ns each.
constexpr std::uint64_t kMaxPedestalValues = std::uint64_t{1} << 20;

int csv_fd = -1;

VELKACQ_FUZZ_PLAIN std::uint64_t total_labels(const DecodedEvent& event) {
    std::uint64_t n = 0;
    for (const auto& l : event.window_labels) n += l.size();
    return n;
}

// An upper bound on the steps of the pass-by-pass merge: at most one pass a
// label, each looking at every list and, for each wrapped head, through
// the first rising list.
VELKACQ_FUZZ_PLAIN bool reference_affordable(const DecodedEvent& event) {
    std::uint64_t lists = 0, longest = 0;
    for (const auto& l : event.window_labels) {
        lists += l.empty() ? 0 : 1;
        longest = std::max<std::uint64_t>(longest, l.size());
    }
    std::uint64_t steps = 0;
    return !__builtin_mul_overflow(total_labels(event), lists, &steps) &&
           !__builtin_mul_overflow(steps, longest + 1, &steps) && steps <= kMaxReferenceSteps;
}

// The properties every window order has, whatever its input.
VELKACQ_FUZZ_PLAIN void check_order(std::span<const std::vector<std::uint16_t>> lists,
                                    const std::vector<std::uint16_t>& order) {
    std::vector<bool> in_order(65536);
    for (std::size_t i = 0; i < order.size(); ++i) {
        in_order[order[i]] = true;
        require(i == 0 || order[i] != order[i - 1], "no two neighbouring labels of the order are equal");
    }
    bool all_empty = true;
    for (const auto& list : lists) {
        all_empty = all_empty && list.empty();
        for (auto l : list) require(in_order[l], "every label of every list is in the order");
    }
    require(order.empty() == all_empty, "the order is empty exactly when every list is");
}

void merge_and_check(const DecodedEvent& event) {
    const auto order = velkacq::merge_window_order(event.window_labels);
    check_order(event.window_labels, order);
    if (reference_affordable(event))
        require(order == velkacq::testing::reference_merge(event.window_labels),
                "the merge gives the order of the pass-by-pass merge");
}

VELKACQ_FUZZ_PLAIN std::uint64_t count_lines() {
    if (lseek(csv_fd, 0, SEEK_SET) != 0) return 0;
    std::uint64_t lines = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(csv_fd, buffer, sizeof buffer);
        if (got <= 0) return lines;
        lines += static_cast<std::uint64_t>(std::count(buffer, buffer + got, '\n'));
    }
}

// The document goes to a memory file the way the export writes it, the
// event at position n after n events without labels; the table is bounded
// so that output stays in proportion to the input's cost.
template <class Record>
void write_rows(const Record& event, const Params& params, std::size_t n) {
    std::vector<bool> active;
    velkacq::insert_active_channels(std::span<const Record>(&event, 1), active);
    const std::vector<std::size_t> channels = velkacq::marked_channels(active);
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(total_labels(event), params.samples, &cells) ||
        __builtin_mul_overflow(cells, 4 * channels.size() + 2, &cells) || cells > kMaxCells) {
        merge_and_check(event);
        return;
    }
    if (ftruncate(csv_fd, 0) != 0 || lseek(csv_fd, 0, SEEK_SET) != 0) return;
    const int fd = dup(csv_fd);
    if (fd < 0) return;
    velkacq::BufferedFileWriter file(fd);
    const Record no_rows{};
    const auto written = velkacq::write_document_csv<Record>(
        file, params, channels, n + 1,
        [&](std::size_t k) -> std::expected<const Record*, velkacq::ExportError> {
            return k == n ? &event : &no_rows;
        });
    if (!reference_affordable(event)) return;
    merge_and_check(event);
    if (written) {
        // The header, then one row per sample slot of the window order.
        const auto order = velkacq::merge_window_order(event.window_labels);
        require(count_lines() == 1 + order.size() * params.samples, "one row per window and sample");
    }
}

// Pedestals that cover the event's labels and samples, except where the
// pattern leaves a row or a value out.
velkacq::Pedestals pedestals_for(const DecodedEvent& event, const Params& params, std::uint8_t pattern) {
    velkacq::Pedestals p;
    std::uint64_t budget = kMaxPedestalValues;
    const std::size_t channels = std::min<std::size_t>(event.window_labels.size(), 4096);
    const std::size_t samples = static_cast<std::size_t>(std::min<std::uint64_t>(params.samples, 256));
    for (std::size_t c = 0; c < channels; ++c) {
        if (c % 7 == 6 && (pattern & 1)) break;  // fewer pedestal channels than the event's
        std::uint16_t top = 0;
        for (auto l : event.window_labels[c]) top = std::max(top, l);
        auto& table = p.data.emplace_back();
        if (event.window_labels[c].empty()) continue;
        const std::size_t rows = std::size_t{top} + ((pattern & 2) ? 0 : 1);
        // A row costs its vector as well as its values.
        const std::uint64_t cost = rows * (samples + 8);
        if (cost > budget) break;
        budget -= cost;
        table.resize(rows);
        for (std::size_t l = 0; l < rows; ++l)
            table[l].assign(samples - ((pattern & 4) && l == top / 2 && samples > 0 ? 1 : 0),
                            static_cast<float>((l * 3 + c) % 17) * 0.25f);
    }
    return p;
}

template <class Record>
void export_one(Record& event, const Params& params, bool subtract, std::uint8_t pattern, std::size_t n) {
    // A parsed event's labels grow with its bytes, not with a number of the
    // input: the same bound as for built events.
    if (total_labels(event) > kMaxLabels) return;
    if (subtract) {
        const velkacq::Pedestals pedestals = pedestals_for(event, params, pattern);
        // A mismatched event is dropped by the export.
        if (velkacq::subtract_pedestals(pedestals, event, params) != velkacq::SubtractOutcome::Done) return;
    }
    write_rows(event, params, n);
}

void from_parser(Input& in, velkacq::fuzz::Family family, bool subtract, std::size_t n) {
    const velkacq::fuzz::FamilyRow& row = velkacq::fuzz::family_row(family);
    const Params params = velkacq::fuzz::read_params(in, row.keys);
    const std::uint64_t repeat = in.number();
    const std::uint64_t head_len = in.number();
    const std::uint64_t tail_len = in.number();
    const auto payload = in.rest();
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(head_len, payload.size()));
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(tail_len, payload.size() - head));
    const auto body = payload.subspan(head, payload.size() - head - tail);
    std::uint64_t copies = repeat;
    const std::uint64_t max_raw = family == velkacq::fuzz::Family::Fintra96 ? kMaxFintra96Bytes : kMaxRawBytes;
    if (!body.empty()) copies = std::min<std::uint64_t>(copies, max_raw / body.size());
    std::vector<std::uint8_t> raw(payload.begin(),
                                  payload.begin() + static_cast<std::ptrdiff_t>(head + body.size()));
    for (std::uint64_t k = 0; k < copies && !body.empty(); ++k) raw.insert(raw.end(), body.begin(), body.end());
    raw.insert(raw.end(), payload.end() - static_cast<std::ptrdiff_t>(tail), payload.end());

    velkacq::with_board_parser(row.parser, [&](auto parse) {
        auto decoded = parse(raw, params);
        if (decoded) export_one(*decoded, params, subtract, 0, n);
        return 0;
    });
}

template <class Record>
void fill_channels(Record& event, const std::vector<std::uint8_t>& pattern, std::uint8_t mode,
                   std::uint64_t labels, std::uint64_t samples, std::uint64_t stride, std::uint64_t modulus);

template <class Record>
void from_pattern(Input& in, std::uint8_t mode, bool subtract, std::size_t n) {
    const std::uint64_t channels = std::min<std::uint64_t>(in.number(), 1 << 16);
    std::uint64_t labels = in.number();
    const std::uint64_t windows_in = in.number();
    std::uint64_t samples = in.number();
    const std::uint64_t stride = in.number();
    const auto pattern_bytes = in.take(64);
    const std::vector<std::uint8_t> pattern =
        pattern_bytes.empty() ? std::vector<std::uint8_t>{1}
                              : std::vector<std::uint8_t>(pattern_bytes.begin(), pattern_bytes.end());
    if (channels == 0)
        labels = 0;
    else
        labels = std::min<std::uint64_t>(labels, kMaxLabels / channels);
    const std::uint64_t modulus = windows_in % 65536 == 0 ? 65536 : windows_in % 65536;
    const std::uint64_t all_labels = channels * labels;
    if (all_labels > 0) samples = std::min<std::uint64_t>(samples, kMaxSamples / all_labels);
    samples = std::min<std::uint64_t>(samples, 1 << 12);

    Params params;
    params.channels = channels;
    params.windows = windows_in;
    params.samples = samples;
    Record event;
    event.data.resize(channels);
    event.window_labels.resize(channels);
    event.time.resize(channels);
    if constexpr (velkacq::RecordTraits<Record>::kTiming) event.timing.resize(channels);
    fill_channels(event, pattern, mode, labels, samples, stride, modulus);
    export_one(event, params, subtract, pattern.front(), n);
}

template <class Record>
VELKACQ_FUZZ_PLAIN void fill_channels(Record& event, const std::vector<std::uint8_t>& pattern,
                                      std::uint8_t mode, std::uint64_t labels, std::uint64_t samples,
                                      std::uint64_t stride, std::uint64_t modulus) {
    for (std::size_t c = 0; c < event.data.size(); ++c) {
        const std::uint8_t p = pattern[c % pattern.size()];
        const std::size_t count = static_cast<std::size_t>(labels >> (p >> 5));
        auto& l = event.window_labels[c];
        l.resize(count);
        std::uint64_t label = (c * stride) % modulus;
        for (std::size_t i = 0; i < count; ++i) {
            l[i] = static_cast<std::uint16_t>(label);
            label = (label + (pattern[(c + i) % pattern.size()] & 0x1F)) % modulus;
        }
        std::size_t values = count * samples;
        if ((mode & 0x40) && (p & 1) && values > 0) values += (p & 2) ? 1 : samples;
        auto& d = event.data[c];
        d.resize(values);
        for (std::size_t j = 0; j < values; ++j) d[j] = static_cast<float>((j * 37 + c) % 4096) * 0.1f;
        auto& t = event.time[c];
        t.resize(values);
        for (std::size_t j = 0; j < values; ++j) t[j] = static_cast<std::uint16_t>(j);
        if constexpr (velkacq::RecordTraits<Record>::kTiming) {
            event.timing[c].resize(count);
            for (std::size_t i = 0; i < count; ++i)
                event.timing[c][i] = static_cast<std::uint32_t>(c * 1000 + i);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Bad channel" lines would drown the fuzzer's own output.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    csv_fd = memfd_create("velkacq-fuzz-csv", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::size_t n = in.byte();
    const bool subtract = (mode & 0x10) != 0;
    const unsigned source = mode & 0x0F;
    if (source <= static_cast<unsigned>(velkacq::fuzz::Family::Fintra96))
        from_parser(in, static_cast<velkacq::fuzz::Family>(source), subtract, n);
    else if (mode & 0x20)
        from_pattern<Hurnav1Event>(in, mode, subtract, n);
    else
        from_pattern<DecodedEvent>(in, mode, subtract, n);
    return 0;
}
