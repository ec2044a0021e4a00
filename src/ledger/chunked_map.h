// An ordered map kept as a list of sorted chunks of at most MaxChunk
// elements each.
//
// The unspent set is walked in key order for every Merkle root; a node-based
// tree turns that walk into one cache miss per entry, which at a million
// entries costs more than hashing the whole tree on all cores. Chunks keep
// neighbours next to each other in memory, so the walk streams, copies are a
// few large allocations, and an insert or erase moves at most one chunk.
//
// Lookups binary-search a separate array of each chunk's first key (so the
// search touches one small array, not every chunk), then the chunk itself.
// Pointers into the map stay valid until the next insert or erase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace ledger {

template <class K, class V, std::size_t MaxChunk = 512>
class ChunkedMap {
    static_assert(MaxChunk >= 4);

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using Chunk = std::vector<value_type>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ChunkedMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return (*chunks_)[chunk_][pos_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++pos_ == (*chunks_)[chunk_].size()) {
                ++chunk_;
                pos_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.chunk_ == b.chunk_ && a.pos_ == b.pos_;
        }

    private:
        friend class ChunkedMap;
        const_iterator(const std::vector<std::vector<value_type>>* chunks, std::size_t chunk, std::size_t pos)
            : chunks_(chunks), chunk_(chunk), pos_(pos) {}

        const std::vector<std::vector<value_type>>* chunks_ = nullptr;
        std::size_t chunk_ = 0;
        std::size_t pos_ = 0;
    };

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const noexcept { return const_iterator(&chunks_, 0, 0); }
    const_iterator end() const noexcept { return const_iterator(&chunks_, chunks_.size(), 0); }

    const V* get(const K& key) const {
        if (chunks_.empty()) return nullptr;
        const auto& chunk = chunks_[chunk_for(key)];
        const auto it = lower(chunk, key);
        return it != chunk.end() && it->first == key ? &it->second : nullptr;
    }
    bool contains(const K& key) const { return get(key) != nullptr; }
    std::size_t count(const K& key) const { return contains(key) ? 1 : 0; }
    // The key must be present.
    const V& at(const K& key) const { return *get(key); }

    // Inserts when absent; false, and nothing changes, when present.
    bool try_emplace(const K& key, const V& value) { return put(key, value, false); }
    // Inserts or replaces.
    void insert_or_assign(const K& key, const V& value) { put(key, value, true); }

    // Removes the key; its value, or none when it was absent.
    std::optional<V> take(const K& key) {
        if (chunks_.empty()) return std::nullopt;
        const std::size_t i = chunk_for(key);
        auto& chunk = chunks_[i];
        const auto it = lower(chunk, key);
        if (it == chunk.end() || !(it->first == key)) return std::nullopt;
        std::optional<V> removed(std::move(it->second));
        const bool was_first = it == chunk.begin();
        chunk.erase(it);
        --size_;
        if (chunk.empty()) {
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
            firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(i));
            return removed;
        }
        if (was_first) firsts_[i] = chunk.front().first;
        merge_if_small(i);
        return removed;
    }
    bool erase(const K& key) { return take(key).has_value(); }

    void clear() noexcept {
        chunks_.clear();
        firsts_.clear();
        size_ = 0;
    }

    // Appends a key above every present one; for rebuilding in key order.
    void append_ascending(const K& key, const V& value) {
        if (chunks_.empty() || chunks_.back().size() >= MaxChunk) {
            chunks_.emplace_back();
            chunks_.back().reserve(MaxChunk);
            firsts_.push_back(key);
        }
        chunks_.back().emplace_back(key, value);
        ++size_;
    }

    // Equal contents, however they happen to be chunked.
    friend bool operator==(const ChunkedMap& a, const ChunkedMap& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

    // The chunks in key order, for walks that start at a position: an
    // element's position is its index plus the sizes of the chunks before it.
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }

private:
    static typename Chunk::const_iterator lower(const Chunk& chunk, const K& key) {
        return std::lower_bound(chunk.begin(), chunk.end(), key,
                                [](const value_type& e, const K& k) { return e.first < k; });
    }
    static typename Chunk::iterator lower(Chunk& chunk, const K& key) {
        return std::lower_bound(chunk.begin(), chunk.end(), key,
                                [](const value_type& e, const K& k) { return e.first < k; });
    }

    // The last chunk whose first key is not above `key`, or the first chunk.
    std::size_t chunk_for(const K& key) const {
        const auto it = std::upper_bound(firsts_.begin(), firsts_.end(), key);
        return it == firsts_.begin() ? 0 : static_cast<std::size_t>(it - firsts_.begin()) - 1;
    }

    bool put(const K& key, const V& value, bool replace) {
        if (chunks_.empty()) {
            append_ascending(key, value);
            return true;
        }
        const std::size_t i = chunk_for(key);
        auto& chunk = chunks_[i];
        const auto it = lower(chunk, key);
        if (it != chunk.end() && it->first == key) {
            if (replace) it->second = value;
            return false;
        }
        const bool becomes_first = it == chunk.begin();
        chunk.emplace(it, key, value);
        ++size_;
        if (becomes_first) firsts_[i] = key;
        if (chunk.size() > MaxChunk) split(i);
        return true;
    }

    void split(std::size_t i) {
        auto& chunk = chunks_[i];
        const std::size_t half = chunk.size() / 2;
        Chunk upper;
        upper.reserve(MaxChunk);
        upper.assign(std::make_move_iterator(chunk.begin() + static_cast<std::ptrdiff_t>(half)),
                     std::make_move_iterator(chunk.end()));
        chunk.resize(half);
        const K first = upper.front().first;
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(upper));
        firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(i) + 1, first);
    }

    // Keeps chunks from thinning out under many erases: a chunk below a
    // quarter full joins its successor when both fit in one.
    void merge_if_small(std::size_t i) {
        if (chunks_[i].size() >= MaxChunk / 4) return;
        std::size_t left = i;
        if (i + 1 < chunks_.size() && chunks_[i].size() + chunks_[i + 1].size() <= MaxChunk) {
            left = i;
        } else if (i > 0 && chunks_[i - 1].size() + chunks_[i].size() <= MaxChunk) {
            left = i - 1;
        } else {
            return;
        }
        auto& into = chunks_[left];
        auto& from = chunks_[left + 1];
        into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
        firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    }

    std::vector<Chunk> chunks_;  // every chunk non-empty and sorted; chunks in key order
    std::vector<K> firsts_;      // first key of each chunk
    std::size_t size_ = 0;
};

}  // namespace ledger
