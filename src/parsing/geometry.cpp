/*
 * Maps an event's byte length to the channel and block counts that could produce it, then checks
 * and decodes the event's block area under the chosen layout. GeometryTable::fill calls reserve,
 * then add once per candidate, then finish. add chains each key's candidates in an open-addressed
 * slot array, and finish copies every chain into one shared vector sorted by channel count, so
 * candidates and select_geometry later read a key's list as one span. cut_blocks validates a
 * layout and counts packets per channel; check_blocks stops there, while decode_blocks uses those
 * counts to reserve before appending every sample.
 */
#include "parsing/geometry.hpp"

#include <algorithm>
#include <bit>

#include "forward_error.hpp"

namespace velkacq {

namespace {

// Size of the first slot allocation; each later size doubles it, keeping the power of two that
// slot_of's mask and shift rely on.
constexpr std::size_t first_slots = 32;

// Orders by descending channel count; under stable_sort, candidates with equal counts keep their
// insertion order (w outer, c inner).
bool more_channels(const GeometryCandidate& a, const GeometryCandidate& b) { return a.channels > b.channels; }

}  // namespace

// Linear probing from the home slot stops at the key's slot or at the first free one. It always
// ends because add keeps at least half the slots free, but it needs a nonempty array, so
// candidates checks used_ first.
std::size_t GeometryTable::slot_of(std::uint64_t key) const {
    // Fibonacci hashing spreads keys that differ by a common stride.
    const int bits = std::countr_zero(slots_.size());
    const std::size_t mask = slots_.size() - 1;
    // The home slot is the product's top log2(size) bits: with 32 slots, bits is 5 and the shift
    // is 59, giving an index from 0 to 31.
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask;
    return i;
}

void GeometryTable::grow() {
    // Whole slots move to new positions; nodes_ is not touched, so the chain indices the slots
    // hold stay valid.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? first_slots : 2 * old.size(), Slot{});
    for (const Slot& slot : old)
        if (slot.count != 0) slots_[slot_of(slot.key)] = slot;
}

// Picks the smallest power of two from 32 up that is at least twice the expected count, so 64
// candidates give 128 slots.
void GeometryTable::reserve(std::size_t candidates) {
    nodes_.reserve(candidates);
    std::size_t size = first_slots;
    while (size < 2 * candidates) size *= 2;
    slots_.assign(size, Slot{});
}

void GeometryTable::add(std::uint64_t key, GeometryCandidate candidate) {
    // Grows before more than half the slots could be used: with 32 slots the sixteenth key fits
    // (2*16 = 32), and the seventeenth doubles the array to 64.
    if (2 * (used_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[slot_of(key)];
    const std::size_t node = nodes_.size();
    nodes_.push_back({candidate, none});
    if (slot.count == 0) {
        slot.key = key;
        slot.first = node;
        ++used_;
    } else {
        // An existing key links the new node after its tail, so adding stays constant time and
        // keeps insertion order.
        nodes_[slot.last].next = node;
    }
    slot.last = node;
    ++slot.count;
}

// Last step of filling: each chain becomes a contiguous run in lists_, and slot.first changes
// meaning to that run's offset.
void GeometryTable::finish() {
    lists_.reserve(nodes_.size());
    for (Slot& slot : slots_) {
        if (slot.count == 0) continue;
        const std::size_t start = lists_.size();
        for (std::size_t n = slot.first; n != none; n = nodes_[n].next) lists_.push_back(nodes_[n].candidate);
        const auto begin = lists_.begin() + static_cast<std::ptrdiff_t>(start);
        // Lists already in descending order skip the sort.
        if (!std::is_sorted(begin, lists_.end(), more_channels))
            std::stable_sort(begin, lists_.end(), more_channels);
        slot.first = start;
        slot.last = none;
    }
    // Swapping with an empty vector releases the node storage, which clear would keep.
    std::vector<Node>().swap(nodes_);
}

std::span<const GeometryCandidate> GeometryTable::candidates(std::uint64_t key) const {
    if (used_ == 0) return {};
    const Slot& slot = slots_[slot_of(key)];
    if (slot.count == 0) return {};
    return {lists_.data() + slot.first, slot.count};
}

std::optional<GeometryCandidate> GeometryTable::select_geometry(std::uint64_t length,
                                                                std::uint64_t n_event_headers,
                                                                std::uint64_t words_per_channel,
                                                                std::uint64_t n_window_headers) const {
    const auto list = candidates(length);
    if (list.empty()) return std::nullopt;
    // A lone candidate is returned without any fit check.
    if (list.size() == 1) return list.front();
    // Lists are in descending channel order, so the largest channel count that fits is chosen.
    for (const GeometryCandidate& candidate : list) {
        // A size past 64 bits cannot fit in any event.
        const auto needed =
            (CheckedU64(2) * n_event_headers +
             CheckedU64(2) * (CheckedU64(candidate.channels) * words_per_channel + n_window_headers))
                .get();
        // needed is in bytes, because words are 16-bit. With 3 event headers, 2 channels, 5 words
        // per channel and 1 window header it is 6 + 2*11 = 28, so a 28-byte length accepts the
        // candidate.
        if (needed && length >= *needed) return candidate;
    }
    return std::nullopt;
}

namespace {

// Result of cut_blocks. area is a view of the caller's words, which must outlive it; counts is the
// tally decode_blocks reserves from.
struct BlockCut {
    std::span<const std::uint16_t> area;
    std::size_t blocks = 0;
    std::size_t block_words = 0;
    std::size_t packets = 0;          // per block
    std::vector<std::size_t> counts;  // packets per channel
};

std::size_t channel_of(std::uint16_t header, const PacketFields& fields) {
    return shift_right16(header & fields.chanmask, fields.chan_shift);
}

std::expected<BlockCut, ParsingError> cut_blocks(std::span<const std::uint16_t> words,
                                                 const BlockLayout& layout, const PacketFields& fields,
                                                 std::size_t channel_limit) {
    const std::uint64_t wpc = layout.words_per_channel;
    if (wpc == 0 || layout.channels == 0 || layout.area_begin > layout.area_end ||
        layout.area_end > words.size())
        return std::unexpected(ParsingError::UnexpectedLength);
    BlockCut cut;
    cut.area = words.subspan(layout.area_begin, layout.area_end - layout.area_begin);
    const auto area = cut.area;

    // Runs even when no whole block fits, so an area too short for the first block's headers fails
    // here.
    for (std::uint64_t i = 0; i < layout.channels; ++i) {
        const auto at = (CheckedU64(i) * wpc).get();
        if (!at || *at >= area.size()) return std::unexpected(ParsingError::UnexpectedLength);
        if (channel_of(area[*at], fields) >= channel_limit)
            return std::unexpected(ParsingError::InvalidChannel);
    }

    const auto block = (CheckedU64(layout.channels) * wpc + layout.n_window_headers).get();
    if (!block) return std::unexpected(ParsingError::UnexpectedLength);
    // Only whole blocks count. With 2 channels, 5 words per channel and 1 window header, a block
    // is 11 words, and a 25-word area gives 2 blocks with 3 words left unread.
    cut.blocks = *block <= area.size() ? area.size() / *block : 0;
    cut.block_words = cut.blocks != 0 ? *block : 0;
    // Packets per block is block_words divided by wpc, remainder dropped: 11 / 5 = 2 in that
    // example.
    cut.packets = cut.block_words / wpc;

    // Channel fields are 16-bit, so no channel from 65536 up is ever counted.
    cut.counts.assign(std::min<std::size_t>(channel_limit, 65536), 0);
    for (std::size_t b = 0; b < cut.blocks; ++b) {
        const std::size_t base = b * cut.block_words;
        for (std::size_t p = 0; p < cut.packets; ++p) {
            const std::size_t channel = channel_of(area[base + p * wpc], fields);
            if (channel >= channel_limit) return std::unexpected(ParsingError::InvalidChannel);
            ++cut.counts[channel];
        }
    }
    return cut;
}

}  // namespace

std::expected<void, ParsingError> check_blocks(std::span<const std::uint16_t> words, const BlockLayout& layout,
                                               const PacketFields& fields, std::size_t channel_limit) {
    const auto cut = cut_blocks(words, layout, fields, channel_limit);
    if (!cut) return forward_error(cut);
    return {};
}

std::expected<void, ParsingError> decode_blocks(std::span<const std::uint16_t> words, const BlockLayout& layout,
                                                const PacketFields& fields, DecodedEvent& event) {
    // Every header is checked and every vector sized before the first sample
    // is written.
    const auto cut = cut_blocks(words, layout, fields, event.data.size());
    if (!cut) return forward_error(cut);
    const std::size_t wpc = layout.words_per_channel;
    const std::size_t values = wpc - 1;
    for (std::size_t k = 0; k < cut->counts.size(); ++k) {
        if (cut->counts[k] == 0) continue;
        // Reserving on top of the existing sizes means the resizes below do not reallocate.
        event.data[k].reserve(event.data[k].size() + cut->counts[k] * values);
        event.window_labels[k].reserve(event.window_labels[k].size() + cut->counts[k]);
    }

    for (std::size_t b = 0; b < cut->blocks; ++b) {
        const std::size_t base = b * cut->block_words;
        for (std::size_t p = 0; p < cut->packets; ++p) {
            const std::uint16_t* packet = cut->area.data() + base + p * wpc;
            const std::size_t channel = channel_of(packet[0], fields);
            auto& data = event.data[channel];
            const std::size_t old = data.size();
            data.resize(old + values);
            float* out = data.data() + old;
            for (std::size_t s = 1; s <= values; ++s)
                out[s - 1] = static_cast<float>(shift_right16(packet[s] & fields.datamask, fields.n_last_bits));
            // With korrimv3's masks, header 0x0C06 names channel 0x0C00 >> 10 = 3 and carries
            // label (0x0006 & 0x03FE) >> 1 = 3.
            event.window_labels[channel].push_back(
                shift_right16(packet[0] & fields.windmask, fields.n_last_bits));
        }
    }
    return {};
}

}  // namespace velkacq
