/*
 * Hashes a tag and a list of byte strings into one BLAKE3 digest. hash_multi writes the byte
 * layout; hash_pairs lays out the same bytes by hand for two 32-byte parts, so that up to 64
 * messages go through the hash together, and hash_to_scalar runs hash_multi twice to fill the 64
 * bytes a scalar is reduced from. The layout is therefore written in several places that must
 * change together, or equal inputs stop giving equal digests. Nothing is kept between calls.
 */
#include "crypto/hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/blake3.h"

namespace crypto {

namespace {

// A BLAKE3 chunk holds 1024 bytes, so a message within this limit always fits in one.
constexpr std::size_t STACK_INPUT = 256;

inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 16 covers the tag length and the part count. A 10-byte tag with two 32-byte parts gives 16 +
// 10 + 2·(8 + 32) = 106. hash_multi relies on this sum to keep its writes inside the stack buffer,
// so it must follow every change of the layout.
std::size_t encoded_size(std::string_view tag, std::span<const ByteView> parts) noexcept {
    std::size_t n = 16 + tag.size();
    for (const ByteView& part : parts) n += 8 + part.size();
    return n;
}

}  // namespace

types::Hash256 hash_multi(std::string_view tag, std::span<const ByteView> parts) noexcept {
    types::Hash256 out;
    if (encoded_size(tag, parts) <= STACK_INPUT) {
        // The common case (signatures, Merkle nodes, ids of small records):
        // one stack buffer, hashed as a single chunk.
        std::uint8_t buf[STACK_INPUT];
        std::size_t at = 0;
        put_u64(buf + at, tag.size());
        at += 8;
        std::memcpy(buf + at, tag.data(), tag.size());
        at += tag.size();
        put_u64(buf + at, parts.size());
        at += 8;
        for (const ByteView& part : parts) {
            put_u64(buf + at, part.size());
            at += 8;
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes. The part's zero length has already been written, so an empty part still
            // changes the digest.
            if (!part.empty()) std::memcpy(buf + at, part.data(), part.size());
            at += part.size();
        }
        out.bytes = blake3_single_chunk({buf, at});
        return out;
    }
    // Longer messages are streamed in the same order. Both routes must feed identical bytes,
    // because the length alone decides which one runs.
    Blake3 h;
    std::uint8_t len[8];
    put_u64(len, tag.size());
    h.update(len);
    h.update(bytes_of(tag));
    put_u64(len, parts.size());
    h.update(len);
    for (const ByteView& part : parts) {
        put_u64(len, part.size());
        h.update(len);
        h.update(part);
    }
    out.bytes = h.finalize();
    return out;
}

void hash_pairs(std::string_view tag, const types::Hash256* pairs, std::size_t count, types::Hash256* out,
                Blake3Path path) noexcept {
    constexpr std::size_t NODE = sizeof(types::Hash256::bytes);
    // The encoded message: u64le(len(tag)) || tag || u64le(2) || u64le(32) || left || u64le(32) || right.
    const std::size_t head = 8 + tag.size() + 8 + 8;
    const std::size_t len = head + NODE + 8 + NODE;
    constexpr std::size_t BATCH = 64;
    constexpr std::size_t MAX_STRIDE = STACK_INPUT;
    // Rounds each message slot up to whole 64-byte blocks. The length is 96 plus the tag, so an
    // 11-byte tag gives 107 and a stride of 128; a tag above 160 bytes exceeds the slot limit and
    // is hashed pair by pair.
    const std::size_t stride = (len + 63) / 64 * 64;
    if (stride > MAX_STRIDE) {
        for (std::size_t i = 0; i < count; ++i) {
            const types::Hash256 left = pairs[2 * i];
            const types::Hash256 right = pairs[2 * i + 1];
            out[i] = hash_multi(tag, {left.bytes, right.bytes});
        }
        return;
    }
    // Every message of a level has the same framing; only the two nodes
    // change from one batch to the next, and the padding stays zero.
    alignas(64) std::uint8_t buf[BATCH * MAX_STRIDE];
    const std::size_t slots = std::min(count, BATCH);
    std::memset(buf, 0, slots * stride);
    for (std::size_t k = 0; k < slots; ++k) {
        std::uint8_t* m = buf + stride * k;
        put_u64(m, tag.size());
        std::memcpy(m + 8, tag.data(), tag.size());
        put_u64(m + 8 + tag.size(), 2);
        put_u64(m + head - 8, NODE);
        put_u64(m + head + NODE, NODE);
    }
    Blake3Digest digests[BATCH];
    // A count of 100 runs as batches of 64 and 36. Each batch copies all its nodes before it
    // writes any digest, and its outputs end at or below the first input of the next batch, which
    // is what permits out to be pairs.
    for (std::size_t done = 0; done < count;) {
        const std::size_t size = std::min(count - done, BATCH);
        for (std::size_t k = 0; k < size; ++k) {
            std::uint8_t* m = buf + stride * k;
            std::memcpy(m + head, pairs[2 * (done + k)].data(), NODE);
            std::memcpy(m + head + NODE + 8, pairs[2 * (done + k) + 1].data(), NODE);
        }
        blake3_many_single_chunk(buf, stride, len, size, digests, path);
        for (std::size_t k = 0; k < size; ++k) out[done + k].bytes = digests[k];
        done += size;
    }
}

Scalar hash_to_scalar(std::string_view tag, std::span<const ByteView> parts, std::string_view suffix_a,
                      std::string_view suffix_b) noexcept {
    // The parts plus one suffix, on the stack for every list the system uses.
    constexpr std::size_t STACK_PARTS = 16;
    // One slot more than STACK_PARTS, for the suffix: 16 parts still fit here, 17 go to the heap.
    ByteView stack_parts[STACK_PARTS + 1];
    std::vector<ByteView> heap_parts;
    ByteView* with_suffix = stack_parts;
    if (parts.size() > STACK_PARTS) {
        heap_parts.resize(parts.size() + 1);
        with_suffix = heap_parts.data();
    }
    const std::size_t n = parts.size();
    for (std::size_t i = 0; i < n; ++i) with_suffix[i] = parts[i];
    std::uint8_t wide[64];
    // Only the last slot differs between the two hashes, so equal suffixes would give two equal
    // halves.
    with_suffix[n] = bytes_of(suffix_a);
    std::memcpy(wide, hash_multi(tag, std::span<const ByteView>(with_suffix, n + 1)).data(), 32);
    with_suffix[n] = bytes_of(suffix_b);
    std::memcpy(wide + 32, hash_multi(tag, std::span<const ByteView>(with_suffix, n + 1)).data(), 32);
    return Scalar::reduce_wide(std::span<const std::uint8_t, 64>(wide, 64));
}

}  // namespace crypto
