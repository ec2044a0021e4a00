// An in-process devnet chain mined by the consensus engine, for wallet tests
// that must see real blocks: payments built by a wallet are mined into
// blocks that the chain fully validates before a wallet scans them.
#pragma once

#include <span>
#include <stdexcept>
#include <vector>

#include "consensus/devnet_fixture.h"
#include "wallet/wallet.h"

namespace wallet_test {

struct Devnet {
    consensus::Chain chain = consensus::testing::fresh_chain();

    // Mines the next block paying `payout`, with `txs`, and applies it.
    const consensus::Block& mine(const crypto::Address& payout, std::vector<ledger::Transaction> txs = {}) {
        consensus::Block b = consensus::testing::mine_next(chain, payout, std::move(txs));
        const std::uint64_t now = b.header.timestamp_unix;
        if (auto r = chain.apply_block_inner(std::move(b), now, std::nullopt); !r) {
            throw std::runtime_error("block refused: " + r.error().message());
        }
        return chain.blocks.back();
    }
    void mine_n(const crypto::Address& payout, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) mine(payout);
    }
    std::uint64_t tip() const { return chain.tip_height().value_or(0); }
    // Kept blocks from height `from` to the tip.
    std::vector<consensus::Block> from(std::uint64_t height) const {
        return chain.blocks_from(height, chain.blocks.size() + 1);
    }
};

}  // namespace wallet_test
