#include "calibration/pedestals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "acquisition/store.hpp"
#include "checked_u64.hpp"
#include "forward_error.hpp"

namespace velkacq {

namespace {

class GzipSource final : public pickle::ByteSource {
public:
    explicit GzipSource(GzipMemberStream& stream) : stream_(stream) {}

    std::optional<std::size_t> pull(std::span<std::uint8_t> out) override {
        auto got = stream_.read(out);
        if (!got) {
            error_ = got.error();
            return std::nullopt;
        }
        return *got;
    }

    GzipError error() const { return error_; }

private:
    GzipMemberStream& stream_;
    GzipError error_ = GzipError::Internal;
};

// The nearest 32-bit float; magnitudes beyond the largest float round to infinity.
float nearest_float(double value) {
    // Halfway between the largest float and 2^128: from there on the nearest is infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kMax = std::numeric_limits<float>::max();
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(value) >= kOverflow)
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    if (std::fabs(value) > kMax) return std::signbit(value) ? -kMax : kMax;
    return static_cast<float>(value);
}

// Converts directly: going through a double would round twice.
float nearest_float(std::int64_t value) { return static_cast<float>(value); }

using pickle::is_sequence;

std::unexpected<PedestalsLoadError> shape_error() {
    return std::unexpected(PedestalsLoadError{PedestalsLoadErrorKind::Shape, {}});
}

// The value that holds the data: "data" of a dict, or the first element of a sequence.
std::expected<pickle::Value, PedestalsLoadError> data_value(const pickle::Document& doc) {
    using pickle::Kind;
    const pickle::Value root = doc.root();
    if (root.kind == Kind::None)
        return std::unexpected(PedestalsLoadError{PedestalsLoadErrorKind::NoPedestals, {}});
    if (is_sequence(root.kind)) {
        const auto items = doc.items(root);
        if (items.empty()) return shape_error();
        return items.front();
    }
    if (root.kind != Kind::Dict) return shape_error();
    const auto pairs = doc.items(root);
    std::optional<pickle::Value> found;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const pickle::Value key = pairs[i];
        if (key.kind != Kind::Str && key.kind != Kind::Bytes) return shape_error();
        if (!doc.text_equals(key, "data")) continue;
        if (found) return shape_error();  // str and bytes "data", or one key set twice
        found = pairs[i + 1];
    }
    if (!found) return shape_error();
    return *found;
}

// The most memory one load may hold: the pickle's values and then, beside
// them, the table copied out of them. The largest table these boards use is
// fintra96's: 96 channels of 4096 cells (the windows x samples of one chip
// packet), 393,216 floats; the families that read the window label from a
// header field reach at most 512 labels (korrimv3's nine bits) on a few
// channels. Written value by value by Python's pickler, fintra96's table
// loads within 10 MiB, and even 128 channels x 512 windows x 96 samples, 16
// times as many floats, within 150 MiB. Far more is no board's table. The
// ceiling is each load's own: exports that run at once each load their own
// table, holding up to this much while they load it and the table until
// they end, so a process may hold this much several times over.
constexpr std::uint64_t kLoadCeiling = std::uint64_t{512} << 20;

using Row = std::vector<float>;
using Channel = std::vector<Row>;

// What copying `top` out would take from the heap. A memo reference names
// one row many times for a few bytes, so every reference is counted as the
// vector it becomes; the walk ends once it passes `allowed`, which bounds
// it too (every row reference costs at least its vector).
std::optional<std::uint64_t> table_size(const pickle::Document& doc, pickle::Value top, std::uint64_t allowed) {
    const auto channels = doc.items(top);
    std::uint64_t total = heap_block(saturating_mul(channels.size(), sizeof(Channel)));
    for (const pickle::Value channel : channels) {
        if (total > allowed) return std::nullopt;
        if (!is_sequence(channel.kind)) continue;  // refused when the table is made
        const auto rows = doc.items(channel);
        total = saturating_add(total, heap_block(saturating_mul(rows.size(), sizeof(Row))));
        for (const pickle::Value row : rows) {
            if (total > allowed) return std::nullopt;
            if (is_sequence(row.kind))
                total = saturating_add(total, heap_block(saturating_mul(doc.items(row).size(), sizeof(float))));
        }
    }
    if (total > allowed) return std::nullopt;
    return total;
}

// The table is made with room for exactly what it holds, so it takes from
// the heap what table_size counted.
std::expected<Pedestals, PedestalsLoadError> pedestals_from(const pickle::Document& doc,
                                                            MemoryAllowance& memory) {
    using pickle::Kind;
    auto top = data_value(doc);
    if (!top) return forward_error(top);
    if (!is_sequence(top->kind)) return shape_error();
    const auto size = table_size(doc, *top, memory.limit() - memory.used());
    if (!size || !memory.take(*size))
        return std::unexpected(PedestalsLoadError{PedestalsLoadErrorKind::TooLarge, {}});
    Pedestals pedestals;
    const auto channels = doc.items(*top);
    pedestals.data.reserve(channels.size());
    for (const pickle::Value channel : channels) {
        if (!is_sequence(channel.kind)) return shape_error();
        const auto rows = doc.items(channel);
        auto& table = pedestals.data.emplace_back();
        table.reserve(rows.size());
        for (const pickle::Value row : rows) {
            if (!is_sequence(row.kind)) return shape_error();
            const auto leaves = doc.items(row);
            auto& values = table.emplace_back();
            values.reserve(leaves.size());
            for (const pickle::Value leaf : leaves) {
                if (leaf.kind == Kind::Int)
                    values.push_back(nearest_float(leaf.as_int()));
                else if (leaf.kind == Kind::Float)
                    values.push_back(nearest_float(leaf.as_float()));
                else
                    return shape_error();
            }
        }
    }
    return pedestals;
}

std::expected<Pedestals, PedestalsLoadError> load_from(GzipMemberStream& stream) {
    GzipSource source(stream);
    MemoryAllowance memory(kLoadCeiling);
    pickle::Reader reader(source, memory);
    const auto source_error = [&](pickle::Error e) {
        if (e == pickle::Error::SourceFailed)
            return PedestalsLoadError{PedestalsLoadErrorKind::Gzip, source.error()};
        return PedestalsLoadError{PedestalsLoadErrorKind::Pickle, e};
    };
    auto doc = reader.read();
    if (!doc) return std::unexpected(source_error(doc.error()));
    // One more read: nothing may follow the pickle, and it makes zlib check the trailer.
    const auto end = reader.at_end();
    if (!end) return std::unexpected(source_error(end.error()));
    if (!*end) return std::unexpected(PedestalsLoadError{PedestalsLoadErrorKind::TrailingData, {}});
    return pedestals_from(*doc, memory);
}

}  // namespace

std::expected<Pedestals, PedestalsLoadError> load_pedestals(std::span<const std::uint8_t> file) {
    GzipMemberStream stream(file);
    return load_from(stream);
}

std::expected<Pedestals, PedestalsLoadError> load_pedestals(const ReadOnlyFile& file) {
    GzipMemberStream stream(GzipMemberStream::File{file.fd()});
    return load_from(stream);
}

std::optional<Pedestals> read_pedestals_calibration(const std::filesystem::path& folder) {
    // Running out of memory is one more way for the file not to load.
    try {
        auto file = open_misc_file(folder, MiscDataKind::PedestalsCalibration);
        if (!file) return std::nullopt;
        auto loaded = load_pedestals(*file);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

// One walk for both: kSubtract corrects the samples on the way.
template <bool kSubtract>
SubtractOutcome walk_pedestals(const Pedestals& pedestals,
                               std::conditional_t<kSubtract, DecodedEvent&, const DecodedEvent&> event,
                               const Params& params) {
    const std::uint64_t samples = params.samples;
    for (std::uint64_t c = 0; c < params.channels; ++c) {
        if (c >= event.window_labels.size()) return SubtractOutcome::Mismatch;
        const auto& labels = event.window_labels[c];
        if (labels.empty()) continue;
        if (c >= event.data.size()) return SubtractOutcome::Mismatch;
        auto& values = event.data[c];
        if (values.empty()) continue;
        if (samples == 0) return SubtractOutcome::Mismatch;
        if (c >= pedestals.data.size()) return SubtractOutcome::Mismatch;
        const auto& table = pedestals.data[c];
        // Window by window: the same corrections, in the same order, as sample by sample.
        std::size_t window = 0;
        for (std::size_t start = 0; start < values.size(); ++window) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(samples, values.size() - start));
            if (window >= labels.size()) return SubtractOutcome::Mismatch;
            const std::uint16_t label = labels[window];
            if (label >= table.size()) return SubtractOutcome::Mismatch;
            const auto& row = table[label];
            const std::size_t usable = std::min(count, row.size());
            if constexpr (kSubtract) {
                float* out = values.data() + start;
                for (std::size_t k = 0; k < usable; ++k) out[k] -= row[k];
            }
            if (usable < count) return SubtractOutcome::Mismatch;
            start += count;
        }
    }
    return SubtractOutcome::Done;
}

}  // namespace

SubtractOutcome subtract_pedestals(const Pedestals& pedestals, DecodedEvent& event, const Params& params) {
    return walk_pedestals<true>(pedestals, event, params);
}

SubtractOutcome pedestals_outcome(const Pedestals& pedestals, const DecodedEvent& event, const Params& params) {
    return walk_pedestals<false>(pedestals, event, params);
}

}  // namespace velkacq
