/*
 * Checks the tagged hashing built on BLAKE3 by recomputing each result in a slower, plainer way. A
 * local encoder writes out the length-prefixed message, and the digest of that message must match
 * hash_multi. The batch functions are then compared with one-at-a-time hashing on each CPU path
 * the machine supports, and scalar derivation with a wide reduction of two digests. The last test
 * holds the tag constants to one shape and to being distinct.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crypto/blake3.h"
#include "crypto/tags.h"

namespace crypto {
namespace {

// Spells the encoding out byte by byte, independently of the implementation.
std::vector<std::uint8_t> encode(std::string_view tag, const std::vector<std::string>& parts) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint64_t v) {
        // Writes each length as eight little-endian bytes, lowest first, so 2 becomes 02 followed
        // by seven zeros on any host.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The tag length, the tag and the number of parts come first, then each part behind its own
    // length. The total is 16 bytes plus the tag, plus 8 and the content for each part.
    put(tag.size());
    out.insert(out.end(), tag.begin(), tag.end());
    put(parts.size());
    for (const auto& p : parts) {
        put(p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

types::Hash256 hash_of(std::string_view tag, const std::vector<std::string>& parts) {
    std::vector<ByteView> views;
    for (const auto& p : parts) views.push_back(bytes_of(p));
    return hash_multi(tag, views);
}

TEST(HashMulti, EncodingExample) {
    // The empty second part still adds its eight-byte zero length, so the size is 16 + 1 + (8 + 2)
    // + (8 + 0) = 35 bytes.
    const auto enc = encode("t", {"ab", ""});
    const std::vector<std::uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0,   't', 2, 0, 0, 0, 0, 0, 0, 0, 2,
                                            0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(enc, want);
    EXPECT_EQ(hash_of("t", {"ab", ""}).bytes, blake3(enc));
}

// Both the stack path and the incremental path give the digest of the encoding,
// on each side of the 256-byte switch.
TEST(HashMulti, DigestIsBlake3OfTheEncodingAtEveryLength) {
    const std::string tag = "corvantis:test:v1";
    for (std::size_t total : {41u, 255u, 256u, 257u, 1024u, 1025u, 5000u}) {
        // The tag has 17 characters, so a total of 256 leaves a part of 215 bytes and 41 leaves an
        // empty one. A total below 41 would wrap around in this unsigned subtraction.
        const std::size_t part_len = total - 16 - tag.size() - 8;
        const std::vector<std::string> parts = {std::string(part_len, 'x')};
        const auto enc = encode(tag, parts);
        ASSERT_EQ(enc.size(), total);
        EXPECT_EQ(hash_of(tag, parts).bytes, blake3(enc)) << "encoded length " << total;
    }
    EXPECT_EQ(hash_of(tag, {}).bytes, blake3(encode(tag, {})));
}

// A level of pairs hashed in lanes equals hash_multi of each pair, on
// every path, for counts around the lane widths and the batch of 64, in
// place and into another list; a tag too long for one stack block takes
// the plain way and must agree as well.
TEST(HashPairs, EqualsHashMultiOfEachPair) {
    // With two 32-byte nodes the encoding takes 16 + 200 + 2 · 40 = 296 bytes, past the 256-byte
    // switch.
    const std::string long_tag(200, 't');
    for (const std::string_view tag : {tags::MERKLE_NODE, std::string_view(long_tag)}) {
        for (const Blake3Path path : ALL_BLAKE3_PATHS) {
            if (!supported(path)) continue;
            // Going up to 140 passes two full batches of 64 and leaves 12 pairs over, so both
            // whole batches and leftovers of many sizes are covered.
            for (std::size_t count = 0; count <= 140; ++count) {
                std::vector<types::Hash256> nodes(2 * count);
                for (std::size_t i = 0; i < nodes.size(); ++i) {
                    nodes[i] = hash_of("node", {std::to_string(i * 7 + count)});
                }
                std::vector<types::Hash256> want(count);
                for (std::size_t i = 0; i < count; ++i) {
                    // The expected digests must be computed before the in-place call below, which
                    // overwrites the nodes they are made from.
                    want[i] = hash_multi(tag, {nodes[2 * i].bytes, nodes[2 * i + 1].bytes});
                }
                std::vector<types::Hash256> out(count);
                hash_pairs(tag, nodes.data(), count, out.data(), path);
                EXPECT_EQ(out, want) << name_of(path) << ", " << count << " pairs";
                // Pair i is read from slots 2i and 2i + 1 and written to slot i. An implementation
                // has to load a group of pairs before storing their digests, or pair 0 could
                // replace a node still to be read.
                hash_pairs(tag, nodes.data(), count, nodes.data(), path);
                // Only the first count slots hold digests now. The rest are old inputs and must be
                // cut off before the lists are compared.
                nodes.resize(count);
                EXPECT_EQ(nodes, want) << name_of(path) << ", " << count << " pairs in place";
            }
        }
    }
}

// Messages of one length in lanes, at lengths around the block edges.
TEST(Blake3Many, EqualsOneAtATime) {
    constexpr std::size_t STRIDE = 1024;
    // 37 is not a multiple of 4, 8 or 16, so groups of those sizes leave messages over that need
    // handling too.
    constexpr std::size_t COUNT = 37;
    for (const Blake3Path path : ALL_BLAKE3_PATHS) {
        if (!supported(path)) continue;
        for (const std::size_t len : {0u, 1u, 63u, 64u, 65u, 115u, 128u, 129u, 1023u, 1024u}) {
            std::vector<std::uint8_t> buf(STRIDE * COUNT, 0);
            for (std::size_t i = 0; i < COUNT; ++i) {
                // Since 31 is odd, each message starts with a different byte: message 9 starts
                // with 279 mod 256 = 23. Digests stored in the wrong order therefore show up at
                // every length except zero.
                for (std::size_t j = 0; j < len; ++j) buf[STRIDE * i + j] = static_cast<std::uint8_t>(i * 31 + j);
            }
            std::vector<Blake3Digest> out(COUNT);
            blake3_many_single_chunk(buf.data(), STRIDE, len, COUNT, out.data(), path);
            for (std::size_t i = 0; i < COUNT; ++i) {
                EXPECT_EQ(out[i], blake3({buf.data() + STRIDE * i, len}, Blake3Path::portable))
                    << name_of(path) << ", length " << len << ", message " << i;
            }
        }
    }
}

TEST(HashMulti, AnyChangeChangesTheDigest) {
    // Several variants join to the same letters "abc" and differ only in where the parts divide,
    // so they stay apart because of the encoded lengths and part count.
    const auto base = hash_of("corvantis:x:v1", {"ab", "c"});
    const std::vector<types::Hash256> others = {
        hash_of("corvantis:x:v1", {"a", "bc"}),     hash_of("corvantis:x:v1", {"c", "ab"}),
        hash_of("corvantis:x:v2", {"ab", "c"}),     hash_of("corvantis:x:v1", {"ab", "d"}),
        hash_of("corvantis:x:v1", {"ab", "c", ""}), hash_of("corvantis:x:v1", {"abc"}),
    };
    for (const auto& o : others) EXPECT_NE(base, o);
}

TEST(HashToScalar, IsTheWideReductionOfTheTwoSuffixedDigests) {
    const std::string seed(32, '\x07');
    const Scalar s = hash_to_scalar("corvantis:derive:scan:v2", {bytes_of(seed)}, "0", "1");
    // The suffix is hashed as one more part after the seed, not glued to its end, so the local
    // reference passes it as a separate string.
    const auto h0 = hash_of("corvantis:derive:scan:v2", {seed, "0"});
    const auto h1 = hash_of("corvantis:derive:scan:v2", {seed, "1"});
    std::array<std::uint8_t, 64> wide;
    std::copy(h0.bytes.begin(), h0.bytes.end(), wide.begin());
    // The first digest fills the low half and the second the high half, so the number reduced is
    // h0 + 2^256 · h1. Swapping them would give a different scalar.
    std::copy(h1.bytes.begin(), h1.bytes.end(), wide.begin() + 32);
    EXPECT_EQ(s, Scalar::reduce_wide(wide));
    EXPECT_TRUE(Scalar::from_canonical(s.bytes()).has_value());
    EXPECT_NE(s, hash_to_scalar("corvantis:derive:scan:v2", {bytes_of(seed)}, "k0", "k1"));
}

// Two rules sharing a tag by a slip of copy and paste would make their
// digests interchangeable; every tag is distinct and of the one shape.
TEST(Tags, DistinctAndWellFormed) {
    namespace t = tags;
    // This list is kept by hand: a new tag is covered by the checks below once it is added here.
    const std::string_view all[] = {
        t::ADDR_CHECKSUM,
        t::DERIVE_SCAN,
        t::DERIVE_SPEND,
        t::SCHNORR_NONCE,
        t::SCHNORR_CHALLENGE,
        t::KERNEL,
        t::KERNEL_STEALTH,
        t::INPUT,
        t::INPUT_KEY_COEFF,
        t::INPUT_BIND,
        t::OUTPUT_SIG,
        t::STEALTH_SHARED,
        t::STEALTH_BLIND,
        t::STEALTH_KO,
        t::STEALTH_AEAD,
        t::STEALTH_NONCE,
        t::STEALTH_VIEWTAG,
        t::TX,
        t::TX_BOUND,
        t::TXBODY,
        t::TXBODY_BOUND,
        t::MERKLE_LEAF_V2,
        t::MERKLE_LEAF_V3,
        t::MERKLE_NODE,
        t::LOCAL_CHAINSTATE_UTXO,
        t::LOCAL_CHAINSTATE_UTXOS,
        t::LOCAL_CHAINSTATE_FINGERPRINT,
        t::CORVAHASH_SALT,
        t::BLOCK,
        t::GENESIS,
        t::LOCAL_COMPACT_HEADER,
        t::LOCAL_COMPACT_HEADERS,
        t::INPUT_SECRET,
        t::RECEIPT_V2,
        t::RECEIPT_V1,
        t::AIR,
        t::RANGEPROOF_LABEL,
        t::STATELESS_VERDICT,
    };
    // The set compares the text and drops repeats, so two constants with equal strings make it
    // smaller than the array.
    const std::set<std::string_view> distinct(std::begin(all), std::end(all));
    EXPECT_EQ(distinct.size(), std::size(all));
    std::size_t longest = 0;
    for (std::string_view tag : all) {
        EXPECT_TRUE(tag.starts_with("corvantis:")) << tag;
        // Takes what follows the last colon, so "corvantis:test:v1" gives "v1". The check below
        // wants a v followed by at least one digit and nothing else.
        const auto version = tag.substr(tag.rfind(':') + 1);
        const bool versioned =
            version.size() >= 2 && version[0] == 'v' &&
            std::all_of(version.begin() + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; });
        // The comparison works both ways: each other tag must end in a version, and SCHNORR_NONCE
        // must not. Giving that one a version would fail here as well.
        EXPECT_EQ(versioned, tag != t::SCHNORR_NONCE) << tag;
        longest = std::max(longest, tag.size());
    }
    EXPECT_EQ(longest, 41u);
}

}  // namespace
}  // namespace crypto
