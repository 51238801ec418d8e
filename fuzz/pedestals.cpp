// The pedestals file: gzip, the pickle inside it and the shape of its value,
// then the subtraction from a small event made to fit (or not) the loaded
// pedestals.
//
// Byte 0: bit 0 set: the payload is a pickle that is gzip-compressed here
// (level from bits 1-3), so that mutations reach the pickle and the shape
// checks; clear: the payload is the file as stored. Bit 4: bytes after the
// gzip member, which must not change the outcome. Bytes 1-3 shape the event.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/gzip_stream.hpp"
#include "calibration/pedestals.hpp"
#include "calibration/pickle_reader.hpp"
#include "fuzz_input.hpp"
#include "gzip_util.hpp"
#include "source_chunks.hpp"

namespace {

using velkacq::DecodedEvent;
using velkacq::Pedestals;
using velkacq::fuzz::require;

// What one input may ask; the loader's own ceiling (512 MiB) is far beyond
// what a fuzzer can afford on every input. The large files are measured by
// bench/bench_pedestals_memory.py.
//
// Pickle bytes inside the member: reading costs some 40 ns a byte, and a
// member may inflate a thousandfold, so a stored member that holds more is
// passed over. The input itself is no longer than this (run.sh's max_len).
constexpr std::size_t kMaxPickleBytes = std::size_t{256} << 10;
// Floats the loader copies into the table, a row counting as 32 (its
// vector costs about as much): memo references repeat one row or channel
// for two bytes each, so a short pickle can name far more than it holds.
// Some 50 ns a float, so about 50 ms a load; fintra96's table, the largest
// a board has, is 393,216 floats in 384 rows.
constexpr std::uint64_t kMaxTableValues = std::uint64_t{1} << 20;
constexpr std::uint64_t kRowValues = 32;

// The pickle inside a stored member, or nullopt when it holds more than
// kMaxPickleBytes.
std::optional<std::vector<std::uint8_t>> inflated(std::span<const std::uint8_t> file) {
    velkacq::GzipMemberStream stream(file);
    std::vector<std::uint8_t> out(kMaxPickleBytes + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = stream.read(std::span(out).subspan(got));
        if (!n || *n == 0) break;  // a broken member fails the load as well
        got += *n;
    }
    if (got > kMaxPickleBytes) return std::nullopt;
    out.resize(got);
    return out;
}

// Whether the loader's copy of the table stays within kMaxTableValues: the
// table is "data" of a dict or the first element of a sequence, as the
// loader finds it; anything else fails before a copy.
bool table_affordable(std::span<const std::uint8_t> pickle_bytes) {
    using velkacq::pickle::Kind;
    using velkacq::pickle::Value;
    velkacq::fuzz::PieceSource source(pickle_bytes, 0, false);
    velkacq::MemoryAllowance memory(std::uint64_t{512} << 20);
    velkacq::pickle::Reader reader(source, memory);
    const auto doc = reader.read();
    if (!doc) return true;
    std::optional<Value> top;
    const Value root = doc->root();
    const auto items = velkacq::pickle::is_sequence(root.kind) || root.kind == Kind::Dict
                           ? doc->items(root)
                           : std::span<const Value>{};
    if (root.kind == Kind::Dict) {
        for (std::size_t i = 0; i + 1 < items.size() && !top; i += 2)
            if ((items[i].kind == Kind::Str || items[i].kind == Kind::Bytes) &&
                doc->text_equals(items[i], "data"))
                top = items[i + 1];
    } else if (!items.empty()) {
        top = items.front();
    }
    if (!top || !velkacq::pickle::is_sequence(top->kind)) return true;
    std::uint64_t values = 0;
    for (const Value channel : doc->items(*top)) {
        if (!velkacq::pickle::is_sequence(channel.kind)) continue;
        for (const Value row : doc->items(channel)) {
            values += kRowValues + (velkacq::pickle::is_sequence(row.kind) ? doc->items(row).size() : 0);
            if (values > kMaxTableValues) return false;
        }
    }
    return true;
}

bool same(const Pedestals& a, const Pedestals& b) {
    if (a.data.size() != b.data.size()) return false;
    for (std::size_t c = 0; c < a.data.size(); ++c) {
        if (a.data[c].size() != b.data[c].size()) return false;
        for (std::size_t l = 0; l < a.data[c].size(); ++l) {
            const auto& x = a.data[c][l];
            const auto& y = b.data[c][l];
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k)
                if (std::bit_cast<std::uint32_t>(x[k]) != std::bit_cast<std::uint32_t>(y[k])) return false;
        }
    }
    return true;
}

// Channels around the pedestal count, a few windows each, labels that mostly
// fall inside the pedestal rows, sample counts that sometimes overrun.
void subtract(const Pedestals& pedestals, std::uint8_t shape, std::uint8_t samples, std::uint8_t seed) {
    velkacq::Params params;
    params.channels = pedestals.data.size() + (shape & 3);
    if (shape & 4) params.channels = params.channels > 0 ? params.channels - 1 : 0;
    params.samples = samples & 0x0F;
    const std::size_t channels = params.channels < 64 ? static_cast<std::size_t>(params.channels) : 64;
    DecodedEvent event = velkacq::make_decoded_event(channels + ((shape >> 3) & 1));
    for (std::size_t c = 0; c < event.data.size(); ++c) {
        const std::size_t rows = c < pedestals.data.size() ? pedestals.data[c].size() : 1;
        const std::size_t windows = (seed + c) % 4;
        for (std::size_t w = 0; w < windows; ++w)
            event.window_labels[c].push_back(static_cast<std::uint16_t>((seed * 31 + c * 7 + w) % (rows + 1)));
        std::size_t values = windows * params.samples;
        if ((shape & 0x10) && values > 0) {
            if (seed & 1)
                ++values;
            else
                --values;
        }
        for (std::size_t j = 0; j < values; ++j) event.data[c].push_back(static_cast<float>(j));
    }
    (void)velkacq::subtract_pedestals(pedestals, event, params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkacq::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::uint8_t shape = in.byte();
    const std::uint8_t samples = in.byte();
    const std::uint8_t seed = in.byte();
    std::vector<std::uint8_t> file;
    if (mode & 1) {
        if (in.rest().size() > kMaxPickleBytes || !table_affordable(in.rest())) return 0;
        file = velkacq::fuzz::gzip_compress(in.rest(), (mode >> 1) & 7);
        if (file.empty()) return 0;
    } else {
        file.assign(in.rest().begin(), in.rest().end());
        const auto pickle_bytes = inflated(file);
        if (!pickle_bytes || !table_affordable(*pickle_bytes)) return 0;
    }
    const auto loaded = velkacq::load_pedestals(file);
    if ((mode & 0x11) == 0x11) {
        // A second member, or any bytes after the first one, are never looked at.
        std::vector<std::uint8_t> longer = file;
        longer.insert(longer.end(), file.begin(), file.end());
        longer.push_back(mode);
        const auto again = velkacq::load_pedestals(longer);
        require(loaded.has_value() == again.has_value(), "bytes after the member do not change the outcome");
        if (loaded) require(same(*loaded, *again), "bytes after the member do not change the pedestals");
    }
    if (loaded) subtract(*loaded, shape, samples, seed);
    return 0;
}
