// Parsed JSON trees.
//
// Two flavours share one shape. `Value` keeps each object's members sorted by
// key in ascending byte order, one member per key (a repeated key keeps the
// last occurrence): it is what request parameters are parsed into and what
// replies are built in, so printed replies list keys in that order. `Content`
// keeps every member as it was read, duplicates included, in text order: a
// peer message is held this way while its tag is looked up, so that the
// records inside still see a repeated key and refuse it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace codec::json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

enum class KeyOrder { sorted, as_read };

template <KeyOrder Order>
class Tree {
public:
    using Array = std::vector<Tree>;
    using Member = std::pair<std::string, Tree>;
    using Members = std::vector<Member>;
    static constexpr bool keeps_duplicates = Order == KeyOrder::as_read;

    Tree() noexcept = default;  // null

    static Tree null() { return Tree(); }
    static Tree boolean(bool b) { return Tree(Data(std::in_place_index<1>, b)); }
    static Tree u64(std::uint64_t v) { return Tree(Data(std::in_place_index<2>, v)); }
    // Non-negative values are held as unsigned, as the parser would hold them.
    static Tree i64(std::int64_t v) {
        if (v >= 0) return u64(static_cast<std::uint64_t>(v));
        return Tree(Data(std::in_place_index<3>, v));
    }
    static Tree f64(double v) { return Tree(Data(std::in_place_index<4>, v)); }
    static Tree string(std::string s) { return Tree(Data(std::in_place_index<5>, std::move(s))); }
    static Tree array(Array elements = {}) { return Tree(Data(std::in_place_index<6>, std::move(elements))); }
    static Tree object() { return Tree(Data(std::in_place_index<7>, Members{})); }

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    bool as_bool() const { return get<1>(); }
    std::uint64_t as_u64() const { return get<2>(); }
    std::int64_t as_i64() const { return get<3>(); }
    double as_f64() const { return get<4>(); }
    const std::string& as_string() const { return get<5>(); }
    const Array& elements() const { return get<6>(); }
    Array& elements() { return get<6>(); }
    const Members& members() const { return get<7>(); }

    void push_back(Tree element) { get<6>().push_back(std::move(element)); }

    // Sorted trees insert in key order and replace an earlier member of the
    // same key; as-read trees append.
    void add_member(std::string key, Tree value) {
        Members& m = get<7>();
        if constexpr (Order == KeyOrder::as_read) {
            m.emplace_back(std::move(key), std::move(value));
        } else {
            auto it = std::lower_bound(m.begin(), m.end(), key,
                                       [](const Member& a, const std::string& k) { return a.first < k; });
            if (it != m.end() && it->first == key) {
                it->second = std::move(value);
            } else {
                m.emplace(it, std::move(key), std::move(value));
            }
        }
    }

    // The member's value; the first of several in an as-read tree. Null
    // pointer when absent or when this is not an object.
    const Tree* find(std::string_view key) const {
        if (!is_object()) return nullptr;
        const Members& m = members();
        if constexpr (Order == KeyOrder::sorted) {
            auto it = std::lower_bound(m.begin(), m.end(), key, [](const Member& a, std::string_view k) {
                return std::string_view(a.first) < k;
            });
            return it != m.end() && it->first == key ? &it->second : nullptr;
        } else {
            for (const Member& member : m)
                if (member.first == key) return &member.second;
            return nullptr;
        }
    }

    // The same, for a member the caller may change or move out.
    Tree* find(std::string_view key) { return const_cast<Tree*>(std::as_const(*this).find(key)); }

    friend bool operator==(const Tree& a, const Tree& b) { return a.data_ == b.data_; }

private:
    using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Members>;
    explicit Tree(Data d) : data_(std::move(d)) {}

    // Asking a node for a kind it does not hold is a programming error.
    template <std::size_t I>
    const auto& get() const {
        const auto* p = std::get_if<I>(&data_);
        if (p == nullptr) std::abort();
        return *p;
    }
    template <std::size_t I>
    auto& get() {
        auto* p = std::get_if<I>(&data_);
        if (p == nullptr) std::abort();
        return *p;
    }

    Data data_;
};

using Value = Tree<KeyOrder::sorted>;
using Content = Tree<KeyOrder::as_read>;

}  // namespace codec::json
