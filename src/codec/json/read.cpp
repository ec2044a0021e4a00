/*
 * Parses a complete text or byte string into a Value or Content tree, with one template behind all
 * four entry points.
 */
#include "codec/json/read.h"

#include <utility>

namespace codec::json {
namespace {

template <class Node>
types::Result<Node, Error> parse_whole(MemoryInput input) {
    MemoryReader r(std::move(input));
    auto tree = r.parse_tree<Node>();
    // A parse error is returned as it is; after a good tree, leftover input still fails the call,
    // as the 2 in "1 2" does.
    if (tree) CV_TRY(r.finish());
    return tree;
}

}  // namespace

types::Result<Value, Error> parse_value(std::string_view text) { return parse_whole<Value>(MemoryInput(text)); }
types::Result<Value, Error> parse_value(std::span<const std::uint8_t> bytes) {
    return parse_whole<Value>(MemoryInput(bytes));
}
types::Result<Content, Error> parse_content(std::string_view text) { return parse_whole<Content>(MemoryInput(text)); }
types::Result<Content, Error> parse_content(std::span<const std::uint8_t> bytes) {
    return parse_whole<Content>(MemoryInput(bytes));
}

}  // namespace codec::json
