// The generators of the range proof, shared by every proof of the process.
//
// Besides G and H (the commitment generators) a 64-bit proof for one value
// needs 64 + 64 vector generators g_i, h_i whose discrete logarithms nobody
// knows. Each family is read from a SHAKE256 stream over "GeneratorsChain"
// and a 5-byte label ('G' or 'H', then the party index 0 as 4 little-endian
// bytes), in 64-byte blocks, each mapped with the RFC 9496 element
// derivation; these are the generators every Bulletproofs implementation
// over Ristretto255 uses for party 0.
#pragma once

#include <array>
#include <cstddef>

#include "crypto/group.h"
#include "crypto/rangeproof/msm.h"

namespace crypto::rangeproof {

inline constexpr std::size_t BITS = 64;

struct BulletproofGens {
    std::array<Point, BITS> g;
    std::array<Point, BITS> h;
    // Tables for the fixed part of every sum, in this order: G, H, g_0 …
    // g_63, h_0 … h_63.
    msm::FixedBases tables;

    static constexpr std::size_t TABLE_G = 0;
    static constexpr std::size_t TABLE_H = 1;
    static constexpr std::size_t TABLE_VEC_G = 2;
    static constexpr std::size_t TABLE_VEC_H = 2 + BITS;
    static constexpr std::size_t TABLE_SIZE = 2 + 2 * BITS;
};

// Derives the generators and their tables from scratch; bp_gens() does this
// once per process, in the fastest arithmetic the processor has.
BulletproofGens make_bp_gens(msm::Arithmetic arithmetic = msm::best_arithmetic());

// Built on first use by whichever thread gets there first (others wait),
// then read-only for the life of the process.
const BulletproofGens& bp_gens();

}  // namespace crypto::rangeproof
