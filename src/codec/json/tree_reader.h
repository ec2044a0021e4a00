// The pull reader over a parsed tree: request parameters (`Value`) or the
// buffered content of a peer message (`Content`).
//
// It offers the same operations as the text reader, so one record reader
// serves every source. The messages differ where the sources differ: a tree
// knows an over-long array's length, and has no position to report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/error.h"
#include "codec/json/shapes.h"
#include "codec/json/tree.h"
#include "types/result.h"

namespace codec::json {

// Text for a node in error messages. Scalars go through the msg helpers with their value, while
// arrays and objects give just "sequence" or "map". Each accessor is called under its matching
// kind, because a mismatched one aborts.
template <class Node>
std::string describe(const Node& node) {
    switch (node.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return msg::describe_bool(node.as_bool());
        case Kind::u64: return msg::describe_unsigned(node.as_u64());
        case Kind::i64: return msg::describe_signed(node.as_i64());
        case Kind::f64: return msg::describe_float(node.as_f64());
        case Kind::string: return msg::describe_string(node.as_string());
        case Kind::array: return "sequence";
        case Kind::object: break;
    }
    return "map";
}

template <class Node>
class TreeReader {
public:
    // Buffered peer content also takes {} where a unit variant's null stands.
    static constexpr bool empty_object_is_unit = Node::keeps_duplicates;

    // Holds a pointer into the caller's tree and copies nothing, so the tree must outlive the
    // reader and the key views it hands out.
    explicit TreeReader(const Node& root) : next_(&root) {}

    // A record may come as an object or as a positional array. The returned form tells the caller
    // how to go on: next_key for an object, next_element and end_positional for an array. The
    // wrong one aborts in the tree's accessor. On a type error no frame is pushed.
    types::Result<Form, Error> begin_struct(std::string_view expected) {
        const Node& node = *next_;
        if (node.is_object() || node.is_array()) {
            frames_.push_back(Frame{&node, 0});
            return node.is_object() ? Form::object : Form::array;
        }
        return types::fail(error(msg::invalid_type(describe(node), expected)));
    }

    types::Result<void, Error> begin_seq(std::string_view expected) {
        const Node& node = *next_;
        if (!node.is_array()) return types::fail(error(msg::invalid_type(describe(node), expected)));
        frames_.push_back(Frame{&node, 0});
        return {};
    }

    // Steps past the member before its value is read, so next_ names the value and a later call
    // moves on even if nobody read it. At the end it closes the frame and returns an empty
    // optional; the object must not be asked again after that.
    types::Result<std::optional<std::string_view>, Error> next_key() {
        Frame& f = frames_.back();
        const auto& members = f.node->members();
        if (f.index == members.size()) {
            frames_.pop_back();
            return std::optional<std::string_view>();
        }
        const auto& member = members[f.index++];
        next_ = &member.second;
        return std::optional<std::string_view>(member.first);
    }

    types::Result<bool, Error> next_element() {
        Frame& f = frames_.back();
        const auto& elements = f.node->elements();
        if (f.index == elements.size()) {
            frames_.pop_back();
            return false;
        }
        next_ = &elements[f.index++];
        return true;
    }

    // Closes an array read by position, for callers that stop before next_element returns false,
    // since that result has already popped the frame. Elements left over are an error: with 2 read
    // out of 3, Content reports length 3 against "2 elements in sequence", Value against "fewer
    // elements in array".
    types::Result<void, Error> end_positional(std::size_t /*count*/) {
        const Frame f = frames_.back();
        frames_.pop_back();
        const std::size_t length = f.node->elements().size();
        if (f.index == length) return {};
        if constexpr (Node::keeps_duplicates) {
            const std::string expected =
                f.index == 1 ? std::string("1 element in sequence") : std::to_string(f.index) + " elements in sequence";
            return types::fail(error(msg::invalid_length(length, expected)));
        } else {
            return types::fail(error(msg::invalid_length(length, "fewer elements in array")));
        }
    }

    // Nothing to do, as the enclosing frame's index has already passed this value.
    types::Result<void, Error> skip_value() { return {}; }

    // Only looks: next_ stays put, so after false the same value can still be read by another
    // call.
    types::Result<bool, Error> take_null() { return next_->is_null(); }

    types::Result<std::uint64_t, Error> read_uint(const UintWidth& width) {
        const Node& node = *next_;
        switch (node.kind()) {
            case Kind::u64:
                if (node.as_u64() > width.max) {
                    return types::fail(error(msg::invalid_value(describe(node), width.name)));
                }
                return node.as_u64();
            // Tree::i64 stores non-negative numbers as u64, so this kind is always negative: an
            // integer, but out of range. With a maximum of 255, both 300 and -1 are invalid
            // values, whereas 1.5 is an invalid type.
            case Kind::i64: return types::fail(error(msg::invalid_value(describe(node), width.name)));
            default: return types::fail(error(msg::invalid_type(describe(node), width.name)));
        }
    }

    types::Result<bool, Error> read_bool() {
        if (next_->kind() != Kind::boolean) {
            return types::fail(error(msg::invalid_type(describe(*next_), "a boolean")));
        }
        return next_->as_bool();
    }

    types::Result<std::string, Error> read_string() {
        if (next_->kind() != Kind::string) {
            return types::fail(error(msg::invalid_type(describe(*next_), "a string")));
        }
        return next_->as_string();
    }

    // Accepts "name" or {"name": null} and returns the index in e.names. The name is looked up
    // before the payload is checked, so an unknown name is reported even when the payload is wrong
    // too.
    types::Result<std::size_t, Error> read_variant(const EnumDesc& e) {
        const Node& node = *next_;
        if (node.kind() == Kind::string) return lookup(e, node.as_string());
        if (!node.is_object()) return types::fail(error(msg::invalid_type(describe(node), "string or map")));
        const auto& members = node.members();
        if (members.size() != 1) {
            return types::fail(error(msg::invalid_value("map", "map with a single key")));
        }
        auto index = lookup(e, members[0].first);
        if (!index) return index;
        const Node& value = members[0].second;
        const bool unit = value.is_null() || (empty_object_is_unit && value.is_object() && value.members().empty());
        if (!unit) return types::fail(error(msg::invalid_type(describe(value), "unit")));
        return index;
    }

    // Needs exactly 32 elements. With 31, next_element returns false at i = 31 and that length is
    // reported; with 33, end_positional finds the extra one. On failure, out may already hold the
    // leading bytes.
    types::Result<void, Error> read_bytes32(std::array<std::uint8_t, 32>& out) {
        static constexpr std::string_view kExpected = "an array of length 32";
        if (auto r = begin_seq(kExpected); !r) return r;
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto more = next_element();
            if (!*more) return types::fail(error(msg::invalid_length(i, kExpected)));
            auto b = read_uint(U8);
            if (!b) return types::fail(std::move(b).error());
            out[i] = static_cast<std::uint8_t>(*b);
        }
        return end_positional(out.size());
    }

    types::Result<void, Error> read_byte_string(std::vector<std::uint8_t>& out) {
        if (auto r = begin_seq("a sequence"); !r) return r;
        out.clear();
        // The frame just pushed by begin_seq is this array, so its size is the exact number of
        // bytes to come.
        out.reserve(frames_.back().node->elements().size());
        // Runs until next_element returns false, which also pops the frame, so end_positional must
        // not follow.
        while (*next_element()) {
            auto b = read_uint(U8);
            if (!b) return types::fail(std::move(b).error());
            out.push_back(static_cast<std::uint8_t>(*b));
        }
        return {};
    }

    // A tree has no trailing input.
    types::Result<void, Error> finish() { return {}; }

    Error error(std::string text) const {
        Error e;
        e.category = ErrorCategory::data;
        e.text = std::move(text);
        return e;
    }

private:
    // An open container and the index of its next unread member or element.
    struct Frame {
        const Node* node;
        std::size_t index;
    };

    types::Result<std::size_t, Error> lookup(const EnumDesc& e, std::string_view name) const {
        for (std::size_t i = 0; i < e.names.size(); ++i)
            if (e.names[i] == name) return i;
        return types::fail(error(msg::unknown_variant(name, e.names)));
    }

    // The value the next read applies to: the root at first, then whatever next_key or
    // next_element last selected.
    const Node* next_;
    std::vector<Frame> frames_;
};

using ValueReader = TreeReader<Value>;
using ContentReader = TreeReader<Content>;

}  // namespace codec::json
