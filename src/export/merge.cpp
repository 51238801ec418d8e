#include "export/merge.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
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

private:
    std::vector<std::vector<std::uint64_t>> levels_;
};

constexpr std::size_t kLabels = 65536;
constexpr std::uint32_t kNoList = std::numeric_limits<std::uint32_t>::max();

// Per-label state of a merge. A merge that runs to its end leaves it empty
// again, so one copy per thread is reused and a small event does not pay for
// clearing a quarter megabyte each time.
struct LabelState {
    BitTree heads{kLabels};          // front labels of the non-empty lists
    BitTree wrapped_heads{kLabels};  // front labels of the wrapped lists
    BitTree candidates{kLabels};     // wrapped heads that the consulted rising list lacks
    std::vector<std::uint32_t> bucket = std::vector<std::uint32_t>(kLabels, kNoList);
    std::vector<std::uint32_t> wrapped_count = std::vector<std::uint32_t>(kLabels, 0);
    // Scratch of the label indexes: which build last saw a label, and where.
    std::vector<std::uint32_t> seen_in = std::vector<std::uint32_t>(kLabels, 0);
    std::vector<std::size_t> seen_at = std::vector<std::size_t>(kLabels, 0);
    std::uint32_t build = 0;
    bool clean = true;
};

enum class Kind : std::uint8_t { Flat, Rising, Wrapped };

// The merge's working state. Each pass takes the lists whose front is the
// chosen label, so only those lists change: they are kept in buckets by
// their front label, and the wrapped heads and the rising lists are kept up
// to date as fronts move instead of being gathered afresh each pass.
class Merger {
public:
    Merger(std::span<const std::vector<std::uint16_t>> input, LabelState& state)
        : s_(state), rising_(std::max<std::size_t>(input.size(), 1)) {
        for (const auto& list : input)
            if (!list.empty()) lists_.push_back({list.data(), list.size(), 0, list.back()});
        next_in_bucket_.assign(lists_.size(), kNoList);
        kind_.assign(lists_.size(), Kind::Flat);
        index_begin_.assign(lists_.size(), kNoIndex);
        index_size_.assign(lists_.size(), 0);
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
        clear(s_.candidates);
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

    static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

    // The smallest wrapped head that the first rising list lacks; failing
    // that, the smallest head of all.
    std::size_t choose() {
        if (wrapped_total_ != 0) {
            const std::size_t r = rising_.first();
            if (r != BitTree::none) {
                if (r != consulted_) consult(static_cast<std::uint32_t>(r));
                const std::size_t w = s_.candidates.first();
                if (w != BitTree::none) return w;
            }
        }
        return s_.heads.first();
    }

    static void clear(BitTree& set) {
        for (std::size_t x = set.first(); x != BitTree::none; x = set.next(x + 1)) set.erase(x);
    }

    // List r becomes the rising list that the wrapped heads are tested
    // against. From here on the candidates follow each change of the wrapped
    // heads and of what remains of r, until another list takes its place.
    void consult(std::uint32_t r) {
        clear(s_.candidates);
        consulted_ = r;
        for (std::size_t w = s_.wrapped_heads.first(); w != BitTree::none; w = s_.wrapped_heads.next(w + 1))
            if (!holds(r, static_cast<std::uint16_t>(w))) s_.candidates.insert(w);
    }

    // Position of the last w in list i, or kNoIndex.
    std::size_t last_of(std::uint32_t i, std::uint16_t w) {
        if (index_begin_[i] == kNoIndex) build_index(i);
        const auto begin = last_seen_.begin() + static_cast<std::ptrdiff_t>(index_begin_[i]);
        const auto end = begin + static_cast<std::ptrdiff_t>(index_size_[i]);
        const auto it = std::lower_bound(begin, end, w, [](const auto& entry, std::uint16_t label) {
            return entry.first < label;
        });
        return it != end && it->first == w ? it->second : kNoIndex;
    }

    // Whether what remains of list i holds label w: its last w stands at or
    // after the front.
    bool holds(std::uint32_t i, std::uint16_t w) {
        const std::size_t last = last_of(i, w);
        return last != kNoIndex && last >= lists_[i].pos;
    }

    // Each distinct label of list i with the position of its last occurrence,
    // sorted by label; built once, the first time the list is consulted.
    void build_index(std::uint32_t i) {
        if (++s_.build == 0) {
            std::fill(s_.seen_in.begin(), s_.seen_in.end(), 0);
            s_.build = 1;
        }
        const List& list = lists_[i];
        distinct_.clear();
        for (std::size_t p = 0; p < list.size; ++p) {
            const std::uint16_t l = list.labels[p];
            if (s_.seen_in[l] != s_.build) {
                s_.seen_in[l] = s_.build;
                distinct_.push_back(l);
            }
            s_.seen_at[l] = p;
        }
        std::sort(distinct_.begin(), distinct_.end());
        index_begin_[i] = last_seen_.size();
        index_size_[i] = distinct_.size();
        for (const std::uint16_t l : distinct_) last_seen_.emplace_back(l, s_.seen_at[l]);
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
                if (consulted_ != kNoList && !holds(consulted_, f)) s_.candidates.insert(f);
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
            s_.candidates.erase(h);
        }
        while (i != kNoList) {
            const std::uint32_t next = next_in_bucket_[i];
            if (kind_[i] == Kind::Rising) rising_.erase(i);
            List& list = lists_[i];
            // The consulted list losing its last h: a wrapped head h that
            // came back in this pass is a candidate again.
            const bool loses_h = i == consulted_ && last_of(i, h) == list.pos;
            if (++list.pos == list.size)
                --remaining_;
            else
                enter(i);
            if (loses_h && s_.wrapped_count[h] != 0) s_.candidates.insert(h);
            i = next;
        }
    }

    LabelState& s_;
    std::vector<List> lists_;
    BitTree rising_;  // positions of the rising lists
    std::vector<std::uint32_t> next_in_bucket_;
    std::size_t wrapped_total_ = 0;
    std::uint32_t consulted_ = kNoList;  // the list the candidates are reckoned against
    std::vector<Kind> kind_;
    std::size_t remaining_ = 0;
    std::vector<std::uint16_t> distinct_;
    std::vector<std::pair<std::uint16_t, std::size_t>> last_seen_;
    std::vector<std::size_t> index_begin_;
    std::vector<std::size_t> index_size_;
};

}  // namespace

std::vector<std::uint16_t> merge_window_order(std::span<const std::vector<std::uint16_t>> lists) {
    if (std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); })) return {};
    thread_local LabelState state;
    // A merge cut short (out of memory) leaves labels behind; start afresh.
    if (!state.clean) state = LabelState{};
    state.clean = false;
    auto order = Merger(lists, state).run();
    state.clean = true;
    return order;
}

}  // namespace velkacq
