#include "export/merge.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace velkacq {

namespace {

// A set of integers below a fixed bound, as a tree of 64-bit words, so that
// the smallest member from a given value up is found in a few word steps.
class BitTree {
public:
    explicit BitTree(std::size_t size) {
        std::size_t n = size;
        do {
            n = (n + 63) / 64;
            levels_.emplace_back(n, 0);
        } while (n > 1);
    }

    void insert(std::size_t x) {
        for (auto& level : levels_) {
            std::uint64_t& word = level[x >> 6];
            const bool had_any = word != 0;
            word |= std::uint64_t{1} << (x & 63);
            if (had_any) return;
            x >>= 6;
        }
    }

    void erase(std::size_t x) {
        for (auto& level : levels_) {
            std::uint64_t& word = level[x >> 6];
            word &= ~(std::uint64_t{1} << (x & 63));
            if (word != 0) return;
            x >>= 6;
        }
    }

    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    // Smallest member >= x, or none.
    std::size_t next(std::size_t x) const {
        std::size_t level = 0;
        for (;;) {
            if (level == levels_.size()) return none;
            const auto& words = levels_[level];
            const std::size_t w = x >> 6;
            if (w >= words.size()) return none;
            const std::uint64_t bits = (x & 63) == 0 ? words[w] : words[w] & (~std::uint64_t{0} << (x & 63));
            if (bits != 0) {
                x = (w << 6) | static_cast<std::size_t>(std::countr_zero(bits));
                break;
            }
            // Nothing left in this word: look for the next word up one level.
            x = w + 1;
            ++level;
        }
        while (level > 0) {
            --level;
            x = (x << 6) | static_cast<std::size_t>(std::countr_zero(levels_[level][x]));
        }
        return x;
    }

    std::size_t first() const { return next(0); }

    // The members 64k .. 64k + 63, as bits.
    std::uint64_t word(std::size_t k) const { return levels_[0][k]; }

    // How many of those words hold a member.
    std::size_t words_in_use() const {
        if (levels_.size() == 1) return levels_[0][0] != 0 ? 1 : 0;
        std::size_t n = 0;
        for (const std::uint64_t w : levels_[1]) n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }

private:
    std::vector<std::vector<std::uint64_t>> levels_;
};

constexpr std::size_t kLabels = 65536;
constexpr std::size_t kLabelWords = kLabels / 64;
constexpr std::uint32_t kNoList = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Per-label state of a merge, about half a megabyte (the two tables of 65536
// entries). A merge that runs to its end leaves it empty again, so its
// WindowMerger keeps it for the next merge and a small event does not pay
// for clearing it.
struct WindowMerger::LabelState {
    BitTree heads{kLabels};          // front labels of the non-empty lists
    BitTree wrapped_heads{kLabels};  // front labels of the wrapped lists
    std::vector<std::uint32_t> bucket = std::vector<std::uint32_t>(kLabels, kNoList);
    std::vector<std::uint32_t> wrapped_count = std::vector<std::uint32_t>(kLabels, 0);
    std::vector<std::uint64_t> seen = std::vector<std::uint64_t>(kLabelWords, 0);  // scratch of `index_list`
};

namespace {

using LabelState = WindowMerger::LabelState;

enum class Kind : std::uint8_t { Flat, Rising, Wrapped };

// What the merge keeps of a list once it has been the first rising list: the
// labels still ahead of its front, 64 to a word, and how far the wrapped
// heads have been checked against them.
struct ListIndex {
    std::vector<std::uint16_t> words;  // numbers (label / 64) of the words, ascending
    std::vector<std::uint64_t> bits;   // the labels ahead in each of them
    std::vector<std::size_t> last_at;  // positions of each label's last occurrence, ascending
    std::size_t passed = 0;            // entries of last_at behind the front
    // Every wrapped head below word `checked` is either held by the list or
    // in `exceptions` (a min-heap that may also hold heads no longer wrapped).
    std::size_t checked = 0;
    std::vector<std::uint16_t> exceptions;
    std::size_t synced = 0;  // entries of the merge's insertion log taken into account
};

// The merge's working state. Each pass takes the lists whose front is the
// chosen label, so only those lists change: they are kept in buckets by
// their front label, and the wrapped heads and the rising lists are kept up
// to date as fronts move instead of being gathered afresh each pass.
//
// The candidates of a pass are the wrapped heads that the first rising list
// lacks, and which list that is may change with every pass. Rather than
// testing every wrapped head against it, each consulted list keeps how far
// the wrapped heads were found held by it (`ListIndex::checked`). Between two
// of its passes only heads that became wrapped can break that (a label only
// ever leaves a list's remainder, and it does so as the list's front, in a
// pass that takes every list with that front), and those are in the
// insertion log.
//
// Cost, for L labels in all: a pass advances each list it takes by one label
// in O(1) bit-tree steps (three levels of 64-bit words), and each list is
// indexed at most once, in O(its length). The consulted list then catches up
// with the log: either each new entry (one binary search among at most 1024
// words), or, when there are more entries than words in use, a check afresh
// from word 0, which visits each word in use once. After that its walk
// `checked` only moves up until the next fresh check. So a pass costs
// O(log L) plus at most O(1024 log 1024) for the label range's words, and
// the merge is O(L log L) while few lists take turns as the first rising
// list, and O(L) with the constant of the 1024 words of the label range at
// worst. Finding the smallest wrapped head outside an arbitrary changing set
// in less than the set's size is a set-disjointness question, so some
// dependence on the label range is the price of any exact merge.
class Merger {
public:
    Merger(std::span<const std::vector<std::uint16_t>> input, LabelState& state)
        : s_(state), rising_(std::max<std::size_t>(input.size(), 1)) {
        for (const auto& list : input)
            if (!list.empty()) lists_.push_back({list.data(), list.size(), 0, list.back()});
        next_in_bucket_.assign(lists_.size(), kNoList);
        kind_.assign(lists_.size(), Kind::Flat);
        index_at_.assign(lists_.size(), kNoList);
        for (std::uint32_t i = 0; i < lists_.size(); ++i) enter(i);
        remaining_ = lists_.size();
    }

    std::vector<std::uint16_t> run() {
        std::vector<std::uint16_t> order;
        while (remaining_ != 0) {
            const auto h = static_cast<std::uint16_t>(choose());
            if (order.empty() || order.back() != h) order.push_back(h);
            advance_all(h);
        }
        return order;
    }

private:
    struct List {
        const std::uint16_t* labels;
        std::size_t size;
        std::size_t pos;
        std::uint16_t back;
        std::uint16_t front() const { return labels[pos]; }
    };

    // The smallest wrapped head that the first rising list lacks; failing
    // that, the smallest head of all.
    std::size_t choose() {
        if (wrapped_total_ != 0) {
            const std::size_t r = rising_.first();
            if (r != BitTree::none) {
                const std::size_t w = first_candidate(index_list(static_cast<std::uint32_t>(r)));
                if (w != BitTree::none) return w;
            }
        }
        return s_.heads.first();
    }

    std::size_t first_candidate(ListIndex& c) {
        catch_up(c);
        auto& heap = c.exceptions;
        while (!heap.empty() && s_.wrapped_count[heap.front()] == 0) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            heap.pop_back();
        }
        if (!heap.empty()) return heap.front();
        for (std::size_t x = s_.wrapped_heads.next(c.checked * 64); x != BitTree::none;
             x = s_.wrapped_heads.next(c.checked * 64)) {
            const std::size_t k = x >> 6;
            const std::uint64_t lacked = s_.wrapped_heads.word(k) & ~bits_of(c, k);
            if (lacked != 0) {
                c.checked = k;
                return (k << 6) | static_cast<std::size_t>(std::countr_zero(lacked));
            }
            c.checked = k + 1;
        }
        c.checked = kLabelWords;
        return BitTree::none;
    }

    // Takes the heads that became wrapped since the list was last consulted
    // into account.
    void catch_up(ListIndex& c) {
        const std::size_t pending = inserted_.size() - c.synced;
        if (pending == 0) return;
        if (pending > s_.wrapped_heads.words_in_use()) {
            // Checking afresh costs no more than going through the entries.
            c.checked = 0;
            c.exceptions.clear();
        } else {
            for (std::size_t j = c.synced; j < inserted_.size(); ++j) {
                const std::uint16_t w = inserted_[j];
                if (s_.wrapped_count[w] != 0 && std::size_t{w} >> 6 < c.checked && !holds(c, w)) {
                    c.exceptions.push_back(w);
                    std::push_heap(c.exceptions.begin(), c.exceptions.end(), std::greater<>());
                }
            }
        }
        c.synced = inserted_.size();
    }

    static std::size_t slot_of(const ListIndex& c, std::size_t k) {
        const auto it = std::lower_bound(c.words.begin(), c.words.end(), k);
        return it != c.words.end() && *it == k ? static_cast<std::size_t>(it - c.words.begin())
                                               : c.words.size();
    }

    static std::uint64_t bits_of(const ListIndex& c, std::size_t k) {
        const std::size_t slot = slot_of(c, k);
        return slot == c.words.size() ? 0 : c.bits[slot];
    }

    static bool holds(const ListIndex& c, std::uint16_t w) { return (bits_of(c, w >> 6) >> (w & 63) & 1) != 0; }

    // The index of list i, made the first time the list is consulted.
    ListIndex& index_list(std::uint32_t i) {
        if (index_at_[i] != kNoList) return indexes_[index_at_[i]];
        const List& list = lists_[i];
        ListIndex c;
        std::vector<std::uint16_t> touched;
        // From the back, the first time a label is met is its last occurrence.
        for (std::size_t p = list.size; p-- > list.pos;) {
            const std::uint16_t l = list.labels[p];
            std::uint64_t& word = s_.seen[l >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (l & 63);
            if ((word & bit) != 0) continue;
            if (word == 0) touched.push_back(static_cast<std::uint16_t>(l >> 6));
            word |= bit;
            c.last_at.push_back(p);
        }
        std::reverse(c.last_at.begin(), c.last_at.end());
        std::sort(touched.begin(), touched.end());
        c.words = touched;
        c.bits.reserve(touched.size());
        for (const std::uint16_t k : touched) {
            c.bits.push_back(s_.seen[k]);
            s_.seen[k] = 0;
        }
        c.synced = inserted_.size();
        index_at_[i] = static_cast<std::uint32_t>(indexes_.size());
        indexes_.push_back(std::move(c));
        return indexes_.back();
    }

    static Kind kind_of(const List& list) {
        const std::uint16_t first = list.front();
        if (list.back < first) return Kind::Wrapped;
        if (first < list.back) return Kind::Rising;
        return Kind::Flat;
    }

    // List i takes its place under its current front.
    void enter(std::uint32_t i) {
        const List& list = lists_[i];
        const std::uint16_t f = list.front();
        if (s_.bucket[f] == kNoList) s_.heads.insert(f);
        next_in_bucket_[i] = s_.bucket[f];
        s_.bucket[f] = i;
        kind_[i] = kind_of(list);
        if (kind_[i] == Kind::Wrapped) {
            if (s_.wrapped_count[f]++ == 0) {
                s_.wrapped_heads.insert(f);
                inserted_.push_back(f);
            }
            ++wrapped_total_;
        } else if (kind_[i] == Kind::Rising) {
            rising_.insert(i);
        }
    }

    // Every list whose front is h loses that front.
    void advance_all(std::uint16_t h) {
        std::uint32_t i = s_.bucket[h];
        s_.bucket[h] = kNoList;
        s_.heads.erase(h);
        if (s_.wrapped_count[h] != 0) {
            wrapped_total_ -= s_.wrapped_count[h];
            s_.wrapped_count[h] = 0;
            s_.wrapped_heads.erase(h);
        }
        while (i != kNoList) {
            const std::uint32_t next = next_in_bucket_[i];
            if (kind_[i] == Kind::Rising) rising_.erase(i);
            List& list = lists_[i];
            if (index_at_[i] != kNoList) {
                ListIndex& c = indexes_[index_at_[i]];
                if (c.passed < c.last_at.size() && c.last_at[c.passed] == list.pos) {
                    ++c.passed;
                    c.bits[slot_of(c, h >> 6)] &= ~(std::uint64_t{1} << (h & 63));
                }
            }
            if (++list.pos == list.size)
                --remaining_;
            else
                enter(i);
            i = next;
        }
    }

    LabelState& s_;
    std::vector<List> lists_;
    BitTree rising_;  // positions of the rising lists
    std::vector<std::uint32_t> next_in_bucket_;
    std::size_t wrapped_total_ = 0;
    std::vector<Kind> kind_;
    std::size_t remaining_ = 0;
    std::vector<std::uint32_t> index_at_;  // for each list, where its index is in indexes_, or kNoList
    std::vector<ListIndex> indexes_;       // the indexes made so far, in the order they were made
    std::vector<std::uint16_t> inserted_;  // every label as it became a wrapped head, in order
};

}  // namespace

WindowMerger::WindowMerger() = default;
WindowMerger::~WindowMerger() = default;

std::vector<std::uint16_t> WindowMerger::merge(std::span<const std::vector<std::uint16_t>> lists) {
    if (std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); })) return {};
    // A merge cut short (out of memory) leaves labels behind: its state is
    // freed with the exception instead of being kept.
    std::unique_ptr<LabelState> state = std::move(state_);
    if (!state) state = std::make_unique<LabelState>();
    auto order = Merger(lists, *state).run();
    state_ = std::move(state);
    return order;
}

std::vector<std::uint16_t> merge_window_order(std::span<const std::vector<std::uint16_t>> lists) {
    return WindowMerger().merge(lists);
}

}  // namespace velkacq
