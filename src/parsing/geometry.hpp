// The lookup from an event's length to the readout geometries that give it,
// and the cut of a block area into blocks of channel packets, shared by the
// families whose events state neither their channel nor their window count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "checked_u64.hpp"
#include "errors.hpp"
#include "parsing/records.hpp"

namespace velkacq {

struct GeometryCandidate {
    std::uint64_t channels = 0;  // channel packets per block
    std::uint64_t windows = 0;   // blocks per event
    bool operator==(const GeometryCandidate&) const = default;
};

// The keys a table keeps. A parse looks up one length only, so it keeps just
// that key: a candidate of any other key could never be selected.
struct KeyRange {
    std::uint64_t lowest = 0;
    std::uint64_t highest = std::numeric_limits<std::uint64_t>::max();
};

class GeometryTable {
public:
    GeometryTable() = default;

    // Every (c, w) with w in 1 .. windows - 1 (outer) and c in 1 .. channels
    // (inner), under key(c, w), each list then stably sorted by channel count,
    // descending. `key` returns nullopt when its value passes 64 bits and must
    // not decrease as c or w grows: the largest key is then key(channels,
    // windows - 1), and the walk stops at the first key above keep.highest.
    // Returns nullopt when some key of the table would pass 64 bits.
    template <class KeyFormula>
    static std::optional<GeometryTable> fill(std::uint64_t channels, std::uint64_t windows,
                                             const KeyFormula& key, KeyRange keep);

    // The candidates of `key` in list order; empty when the table has no list for it.
    std::span<const GeometryCandidate> candidates(std::uint64_t key) const;

    // A lone candidate is taken as it is; of several, the first whose event
    // header and one whole block fit in `length` bytes.
    std::optional<GeometryCandidate> select_geometry(std::uint64_t length, std::uint64_t n_event_headers,
                                                     std::uint64_t words_per_channel,
                                                     std::uint64_t n_window_headers) const;

private:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    struct Slot {
        std::uint64_t key = 0;
        std::size_t first = none;  // while filling: head of the node chain; after: offset in lists_
        std::size_t last = none;   // while filling: tail of the node chain
        std::size_t count = 0;     // 0 marks a free slot
    };
    struct Node {
        GeometryCandidate candidate;
        std::size_t next = none;
    };

    void reserve(std::size_t candidates);
    void add(std::uint64_t key, GeometryCandidate candidate);
    void finish();
    std::size_t slot_of(std::uint64_t key) const;
    void grow();

    std::vector<Slot> slots_;  // open addressing, power-of-two size
    std::size_t used_ = 0;
    std::vector<Node> nodes_;               // only while filling
    std::vector<GeometryCandidate> lists_;  // every list, one after another
};

template <class KeyFormula>
std::optional<GeometryTable> GeometryTable::fill(std::uint64_t channels, std::uint64_t windows,
                                                 const KeyFormula& key, KeyRange keep) {
    GeometryTable table;
    if (windows < 2 || channels == 0) return table;
    if (!key(channels, windows - 1)) return std::nullopt;

    const auto all = (CheckedU64(channels) * (windows - 1)).get();
    table.reserve(all ? static_cast<std::size_t>(std::min<std::uint64_t>(*all, 64)) : 64);
    for (std::uint64_t w = 1; w < windows; ++w) {
        const auto smallest = key(1, w);
        if (!smallest || *smallest > keep.highest) break;
        for (std::uint64_t c = 1;; ++c) {
            const auto k = key(c, w);
            if (!k || *k > keep.highest) break;
            if (*k >= keep.lowest) table.add(*k, {c, w});
            if (c == channels) break;
        }
    }
    table.finish();
    return table;
}

// Where the blocks of one event lie, in words, and how they are cut.
struct BlockLayout {
    std::uint64_t area_begin = 0;  // first word of the block area
    std::uint64_t area_end = 0;    // one past its last word
    std::uint64_t channels = 0;    // packets per block, as selected
    std::uint64_t words_per_channel = 0;
    std::uint64_t n_window_headers = 0;
};

struct PacketFields {
    std::uint16_t chanmask = 0;
    std::uint16_t chan_shift = 0;
    std::uint16_t windmask = 0;
    std::uint16_t datamask = 0;
    std::uint16_t n_last_bits = 0;
};

// Reads each field under its own key; `fields` holds the family's defaults.
inline void read_packet_fields(const Params& params, PacketFields& fields) {
    read_param(params, "chanmask", fields.chanmask);
    read_param(params, "chan_shift", fields.chan_shift);
    read_param(params, "windmask", fields.windmask);
    read_param(params, "datamask", fields.datamask);
    read_param(params, "n_last_bits", fields.n_last_bits);
}

// Checks the headers of the first block's first `channels` packets, then
// those of every packet of every whole block. A channel field not below
// `channel_limit` is InvalidChannel; a layout that leaves the words, or an
// area too short for those first headers, is UnexpectedLength.
std::expected<void, ParsingError> check_blocks(std::span<const std::uint16_t> words, const BlockLayout& layout,
                                               const PacketFields& fields, std::size_t channel_limit);

// The checks of check_blocks with event.data.size() as the limit, then every
// packet of every whole block appended to the channel its header names.
std::expected<void, ParsingError> decode_blocks(std::span<const std::uint16_t> words, const BlockLayout& layout,
                                                const PacketFields& fields, DecodedEvent& event);

}  // namespace velkacq
