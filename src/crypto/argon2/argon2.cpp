#include "crypto/argon2/argon2.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/argon2/compress.h"

namespace crypto::argon2 {

namespace {

using ByteView = std::span<const std::uint8_t>;

constexpr std::uint32_t VERSION = 0x13;
constexpr std::uint32_t TYPE_ID = 2;  // Argon2id
constexpr std::uint32_t SLICES = 4;
// Addresses of the data-independent passes come 128 to an address block.
constexpr std::size_t ADDRESSES_PER_BLOCK = BLOCK_WORDS;

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// BLAKE2b with an output of 1..64 bytes over pieces fed in order.
class Blake2b {
public:
    explicit Blake2b(std::size_t out_len) noexcept : state_{}, out_len_(out_len) {
        crypto_generichash_blake2b_init(&state_, nullptr, 0, out_len);
    }
    Blake2b& add(ByteView piece) noexcept {
        crypto_generichash_blake2b_update(&state_, piece.data(), piece.size());
        return *this;
    }
    Blake2b& add_le32(std::uint32_t v) noexcept {
        std::uint8_t b[4];
        put_le32(b, v);
        return add(b);
    }
    void finish(std::uint8_t* out) noexcept { crypto_generichash_blake2b_final(&state_, out, out_len_); }

private:
    crypto_generichash_blake2b_state state_;
    std::size_t out_len_;
};

// H' of RFC 9106: a hash of any length T from BLAKE2b, LE32(T) || input.
// The input is given in two pieces so that callers need not concatenate.
void variable_hash(ByteView a, ByteView b, std::uint8_t* out, std::size_t out_len) noexcept {
    const auto t = static_cast<std::uint32_t>(out_len);
    if (out_len <= 64) {
        Blake2b(out_len).add_le32(t).add(a).add(b).finish(out);
        return;
    }
    // V1 = H^64(LE32(T) || input), Vi = H^64(Vi-1); the first 32 bytes of
    // V1 … Vr, then all of V(r+1) = H^(T - 32r)(Vr), r = ceil(T/32) - 2.
    const std::size_t r = (out_len + 31) / 32 - 2;
    std::uint8_t v[64];
    Blake2b(64).add_le32(t).add(a).add(b).finish(v);
    std::memcpy(out, v, 32);
    for (std::size_t i = 1; i < r; ++i) {
        std::uint8_t next[64];
        Blake2b(64).add(v).finish(next);
        std::memcpy(v, next, 64);
        std::memcpy(out + 32 * i, v, 32);
    }
    Blake2b(out_len - 32 * r).add(v).finish(out + 32 * r);
}

void block_from_bytes(const std::uint8_t* bytes, Block& b) noexcept {
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) {
        std::uint64_t w = 0;
        for (std::size_t j = 8; j-- > 0;) w = (w << 8) | bytes[8 * i + j];
        b.w[i] = w;
    }
}

void block_to_bytes(const Block& b, std::uint8_t* bytes) noexcept {
    for (std::size_t i = 0; i < BLOCK_WORDS; ++i) {
        for (std::size_t j = 0; j < 8; ++j) bytes[8 * i + j] = static_cast<std::uint8_t>(b.w[i] >> (8 * j));
    }
}

detail::Compress kernel(Fill fill) noexcept {
    switch (fill) {
        case Fill::avx512: return detail::compress_avx512;
        case Fill::avx2: return detail::compress_avx2;
        case Fill::portable: break;
    }
    return detail::compress_portable;
}

struct Geometry {
    std::uint32_t lanes;
    std::uint32_t lane_length;     // q = m' / p
    std::uint32_t segment_length;  // q / 4
    std::uint32_t total_blocks;    // m'
    std::uint32_t passes;
};

struct Position {
    std::uint32_t pass;
    std::uint32_t slice;
    std::uint32_t lane;
};

// The block of lane `ref_lane` that position `index` of the segment refers
// to, from the pseudo-random word J1 || J2 (J1 in the low half).
std::uint32_t reference_column(const Geometry& g, const Position& at, std::uint32_t index, std::uint64_t rand,
                               bool same_lane) noexcept {
    // The blocks that may be referenced: the finished segments (the last
    // three after the first pass, so never the one being overwritten) and,
    // in the same lane, this segment's blocks so far; never the previous
    // block, and from another lane never the last block of its window when
    // this is a segment's first block.
    std::uint64_t area;
    const std::uint64_t finished =
        at.pass == 0 ? std::uint64_t{at.slice} * g.segment_length : std::uint64_t{SLICES - 1} * g.segment_length;
    if (same_lane) {
        area = finished + index - 1;
    } else {
        area = finished - (index == 0 ? 1 : 0);
    }
    const std::uint64_t j1 = rand & 0xffffffffu;
    const std::uint64_t x = (j1 * j1) >> 32;
    const std::uint64_t y = (area * x) >> 32;
    const std::uint64_t relative = area - 1 - y;
    const std::uint64_t start =
        at.pass == 0 || at.slice == SLICES - 1 ? 0 : std::uint64_t{at.slice + 1} * g.segment_length;
    return static_cast<std::uint32_t>((start + relative) % g.lane_length);
}

// The block that position `index` of the segment refers to, from its
// pseudo-random word.
std::size_t reference(const Geometry& g, const Position& at, std::uint32_t index, std::uint64_t rand) noexcept {
    // The first slice of the first pass has nothing finished in other lanes.
    const std::uint32_t ref_lane =
        at.pass == 0 && at.slice == 0 ? at.lane : static_cast<std::uint32_t>((rand >> 32) % g.lanes);
    return std::size_t{ref_lane} * g.lane_length + reference_column(g, at, index, rand, ref_lane == at.lane);
}

void prefetch_block(const Block& b) noexcept {
    const auto* bytes = reinterpret_cast<const char*>(&b);
    for (std::size_t line = 0; line < BLOCK_BYTES; line += 64) __builtin_prefetch(bytes + line);
}

// Where the next position of a data-dependent segment lies; its
// pseudo-random word is the first word of the block being computed.
struct Lookahead {
    const Geometry* g;
    const Position* at;
    std::uint32_t index;
    const Block* memory;
};

void prefetch_next_reference(const void* context, std::uint64_t word0) noexcept {
    const auto* next = static_cast<const Lookahead*>(context);
    prefetch_block(next->memory[reference(*next->g, *next->at, next->index, word0)]);
}

void fill_segment(const Geometry& g, const Position& at, Block* memory, detail::Compress compress) noexcept {
    // Argon2id: data-independent addresses in the first half of the first
    // pass, the previous block's first word afterwards.
    const bool independent = at.pass == 0 && at.slice < SLICES / 2;
    Block zero{};
    Block input{};
    Block addresses{};
    if (independent) {
        input.w[0] = at.pass;
        input.w[1] = at.lane;
        input.w[2] = at.slice;
        input.w[3] = g.total_blocks;
        input.w[4] = g.passes;
        input.w[5] = TYPE_ID;
    }
    // The first two blocks of each lane are made from H0.
    const std::uint32_t first = at.pass == 0 && at.slice == 0 ? 2 : 0;
    const std::size_t lane_base = std::size_t{at.lane} * g.lane_length;
    for (std::uint32_t index = first; index < g.segment_length; ++index) {
        const std::uint32_t column = at.slice * g.segment_length + index;
        const std::size_t current = lane_base + column;
        const std::size_t previous = column == 0 ? lane_base + g.lane_length - 1 : current - 1;
        std::uint64_t rand;
        if (independent) {
            if (index == first || index % ADDRESSES_PER_BLOCK == 0) {
                // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init) the compression writes every word.
                Block scratch;
                input.w[6] = index / ADDRESSES_PER_BLOCK + 1;
                compress(zero, input, scratch, false, nullptr);
                compress(zero, scratch, addresses, false, nullptr);
            }
            rand = addresses.w[index % ADDRESSES_PER_BLOCK];
        } else {
            rand = memory[previous].w[0];
        }
        const Block& ref = memory[reference(g, at, index, rand)];
        // The next position's reference is fetched from memory while this
        // block is computed: in the data-independent half it is known now,
        // in the other as soon as this block's first word is.
        const bool has_next = index + 1 < g.segment_length;
        const Lookahead next{&g, &at, index + 1, memory};
        const detail::EarlyWord early{prefetch_next_reference, &next};
        if (independent && has_next && (index + 1) % ADDRESSES_PER_BLOCK != 0) {
            prefetch_block(memory[reference(g, at, index + 1, addresses.w[(index + 1) % ADDRESSES_PER_BLOCK])]);
        }
        compress(memory[previous], ref, memory[current], at.pass != 0, !independent && has_next ? &early : nullptr);
    }
}

}  // namespace

const char* name_of(Fill fill) noexcept {
    switch (fill) {
        case Fill::avx512: return "avx512";
        case Fill::avx2: return "avx2";
        case Fill::portable: break;
    }
    return "portable";
}

bool supported(Fill fill) noexcept {
    // The feature bits are filled in by a constructor; calling the
    // initialiser makes the answer right even before that has run.
    __builtin_cpu_init();
    switch (fill) {
        case Fill::avx512: return __builtin_cpu_supports("avx512f") != 0;
        case Fill::avx2: return __builtin_cpu_supports("avx2") != 0;
        case Fill::portable: break;
    }
    return true;
}

Fill best_fill() noexcept {
    static const Fill best = supported(Fill::avx512) ? Fill::avx512
                             : supported(Fill::avx2) ? Fill::avx2
                                                     : Fill::portable;
    return best;
}

Fill usable(Fill wanted) noexcept {
    if (wanted == Fill::avx512 && !supported(Fill::avx512)) wanted = Fill::avx2;
    if (wanted == Fill::avx2 && !supported(Fill::avx2)) wanted = Fill::portable;
    return wanted;
}

void hash(const Costs& costs, ByteView password, ByteView salt, Block* memory, std::span<std::uint8_t> tag,
          Fill fill) noexcept {
    if (!valid(costs) || tag.size() < 4 || !supported(fill)) std::abort();
    const detail::Compress compress = kernel(fill);
    const auto blocks = static_cast<std::uint32_t>(memory_blocks(costs));
    const Geometry g{costs.p_cost, blocks / costs.p_cost, blocks / costs.p_cost / SLICES, blocks, costs.t_cost};

    // H0 over the costs, the inputs and their lengths; no secret, no associated data.
    std::uint8_t h0[64];
    Blake2b(64)
        .add_le32(costs.p_cost)
        .add_le32(static_cast<std::uint32_t>(tag.size()))
        .add_le32(costs.m_cost)
        .add_le32(costs.t_cost)
        .add_le32(VERSION)
        .add_le32(TYPE_ID)
        .add_le32(static_cast<std::uint32_t>(password.size()))
        .add(password)
        .add_le32(static_cast<std::uint32_t>(salt.size()))
        .add(salt)
        .add_le32(0)
        .add_le32(0)
        .finish(h0);

    std::uint8_t bytes[BLOCK_BYTES];
    for (std::uint32_t lane = 0; lane < g.lanes; ++lane) {
        for (std::uint32_t column = 0; column < 2; ++column) {
            std::uint8_t suffix[8];
            put_le32(suffix, column);
            put_le32(suffix + 4, lane);
            variable_hash(h0, suffix, bytes, BLOCK_BYTES);
            block_from_bytes(bytes, memory[std::size_t{lane} * g.lane_length + column]);
        }
    }

    // Within a slice the lanes never read each other's current segment, so
    // filling them one after another gives the same memory as in parallel.
    for (std::uint32_t pass = 0; pass < g.passes; ++pass) {
        for (std::uint32_t slice = 0; slice < SLICES; ++slice) {
            for (std::uint32_t lane = 0; lane < g.lanes; ++lane) fill_segment(g, {pass, slice, lane}, memory, compress);
        }
    }

    Block last = memory[g.lane_length - 1];
    for (std::uint32_t lane = 1; lane < g.lanes; ++lane) {
        const Block& b = memory[std::size_t{lane} * g.lane_length + g.lane_length - 1];
        for (std::size_t i = 0; i < BLOCK_WORDS; ++i) last.w[i] ^= b.w[i];
    }
    block_to_bytes(last, bytes);
    variable_hash(std::span<const std::uint8_t>(bytes, BLOCK_BYTES), {}, tag.data(), tag.size());
}

}  // namespace crypto::argon2
