// crypto::hash_multi, the one hash of the system: plain BLAKE3 over an
// unambiguous encoding of a domain tag and an ordered list of parts.
//
//   u64le(len(tag)) || tag || u64le(count) || for each part: u64le(len) || part
//
// Every length is written, so ("ab", "c") and ("a", "bc") never collide.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "crypto/blake3.h"
#include "crypto/group.h"
#include "types/hash256.h"

namespace crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

types::Hash256 hash_multi(std::string_view tag, std::span<const ByteView> parts) noexcept;
inline types::Hash256 hash_multi(std::string_view tag, std::initializer_list<ByteView> parts) noexcept {
    return hash_multi(tag, std::span<const ByteView>(parts.begin(), parts.size()));
}

// out[i] = hash_multi(tag, {pairs[2i], pairs[2i+1]}) for every i < count:
// one level of a binary hash tree, its nodes hashed side by side in vector
// lanes. `out` may be `pairs` itself, since node i is written only after
// nodes 2i and 2i+1 have been read.
void hash_pairs(std::string_view tag, const types::Hash256* pairs, std::size_t count, types::Hash256* out,
                Blake3Path path = best_blake3_path()) noexcept;

// Wide reduction of hash_multi(tag, parts ++ [a]) || hash_multi(tag, parts ++ [b]),
// the first digest holding the low 256 bits. A single digest is never reduced.
Scalar hash_to_scalar(std::string_view tag, std::span<const ByteView> parts, std::string_view suffix_a,
                      std::string_view suffix_b) noexcept;
inline Scalar hash_to_scalar(std::string_view tag, std::initializer_list<ByteView> parts, std::string_view suffix_a,
                             std::string_view suffix_b) noexcept {
    return hash_to_scalar(tag, std::span<const ByteView>(parts.begin(), parts.size()), suffix_a, suffix_b);
}

}  // namespace crypto
