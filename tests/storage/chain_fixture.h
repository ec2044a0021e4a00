// Real devnet chains for the chain-store tests: coinbase-only blocks mined
// with the devnet proof of work (1 MiB), timestamps spaced so that the
// difficulty falls to its minimum once the chain is old enough to measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "crypto/keys.h"
#include "types/network.h"

namespace storage_test {

struct Miner {
    types::NetworkId network = types::NetworkId::Devnet;
    // First block's timestamp; far enough in the past that a few hundred
    // blocks still end before now.
    std::uint64_t start_time = 0;
    std::uint64_t spacing = 600;
    // Added to every timestamp, so that two miners build different branches.
    std::uint64_t skew = 0;

    Miner();

    // A valid block on the chain's tip.
    consensus::Block next(const consensus::Chain& chain) const;
    // Mines and applies n blocks through full validation.
    void extend(consensus::Chain& chain, std::size_t n) const;
};

consensus::Chain fresh_chain(types::NetworkId network = types::NetworkId::Devnet);

// The first n blocks of one devnet chain, mined once per test program.
std::vector<consensus::Block> devnet_blocks(std::size_t n);
// A chain holding those blocks, applied on trust.
consensus::Chain devnet_chain(std::size_t n);
consensus::Chain chain_from(std::span<const consensus::Block> blocks,
                            types::NetworkId network = types::NetworkId::Devnet);

}  // namespace storage_test
