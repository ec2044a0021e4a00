/*
 * Creates a genesis-only chain, answers questions about its tip and contents, and moves old bodies
 * into the horizon ledger. Tip queries prefer the compact headers, which pruning leaves alone,
 * then the kept bodies, then the genesis. Appending is split up: push_block and remember_undo
 * touch only their own lists, so the caller must advance state and total_work along with them.
 */
#include "consensus/chain.h"

#include <algorithm>
#include <utility>

#include "ledger/utxo.h"
#include "types/error.h"

namespace consensus {

types::Result<Chain, ConsensusError> Chain::new_fair(types::NetworkId network) {
    Chain c;
    c.genesis = GenesisConfig::fair(network);
    if (c.genesis.coin_name != COIN_NAME || c.genesis.ticker != TICKER) {
        return types::fail(ConsensusError::with_text(
            ConsensusError::Kind::UnfairGenesis, types::TypesError{types::TypesErrorKind::IdentityMismatch}.message()));
    }
    // Until a first block is appended, tip_hash gives this value.
    c.genesis_hash = genesis_hash_of(genesis_document(c.genesis));
    c.state = ledger::LedgerState::for_network(network);
    c.network = network;
    return c;
}

std::uint64_t Chain::block_count() const noexcept {
    if (!headers.empty()) return headers.size();
    // Pruned blocks are counted through first_height: with first_height 100 and 20 bodies the
    // count is 120.
    return first_height + blocks.size();
}

std::optional<types::Height> Chain::tip_height() const noexcept {
    if (!headers.empty()) return headers.back().height;
    if (!blocks.empty()) return blocks.back().header.height;
    return std::nullopt;
}

types::Height Chain::next_height() const noexcept {
    const auto tip = tip_height();
    if (!tip) return first_height;
    // Adding one to the largest height would wrap to 0 and look like the first block.
    return *tip == UINT64_MAX ? UINT64_MAX : *tip + 1;
}

types::Hash256 Chain::tip_hash() const noexcept {
    if (!headers.empty()) return headers.back().hash;
    if (!blocks.empty()) return blocks.back().hash();
    return genesis_hash;
}

std::optional<types::Hash256> Chain::hash_at(types::Height h) const noexcept {
    if (h < headers.size()) return headers[h].hash;
    // The lower bound is tested before subtracting, since the unsigned difference would wrap for a
    // pruned height.
    if (h >= first_height && h - first_height < blocks.size()) {
        const Block& b = blocks[h - first_height];
        if (b.header.height == h) return b.hash();
    }
    return std::nullopt;
}

std::vector<Block> Chain::blocks_from(types::Height from, std::uint64_t count) const {
    // A start below the kept range gives nothing instead of beginning at the first kept block, so
    // the first block returned is the one at index from - first_height.
    if (from < first_height || count == 0) return {};
    const std::uint64_t i = from - first_height;
    if (i >= blocks.size()) return {};
    // With first_height 100, 20 bodies, from 115 and count 10, i is 15 and only 5 blocks are
    // copied.
    const std::uint64_t n = std::min<std::uint64_t>(count, blocks.size() - i);
    const auto begin = blocks.begin() + static_cast<std::ptrdiff_t>(i);
    return std::vector<Block>(begin, begin + static_cast<std::ptrdiff_t>(n));
}

std::uint64_t Chain::subsidy_at(types::Height h, std::uint64_t minted) const noexcept {
    return emission_subsidy(h, minted, initial_reward_darks, halving_interval, max_supply_darks);
}

types::Result<void, ConsensusError> Chain::verify_supply() const {
    auto held = ledger::utxo::verify_supply_invariant(state.utxo, state.kernels.sum, state.minted, state.burned);
    if (!held) return types::fail(ConsensusError::ledger(std::string(ledger::utxo::message(held.error()))));
    return {};
}

void Chain::push_block(Block block) {
    // The compact header is taken before the block is moved from.
    headers.push_back(CompactHeader::of(block));
    blocks.push_back(std::move(block));
}

void Chain::remember_undo(ledger::StateUndo state_undo, Work work) {
    // Entries past UNDO_WINDOW fall off the old end, which limits how far back the chain can be
    // rewound.
    undo.push_back(TipUndo{work, std::move(state_undo)});
    while (undo.size() > UNDO_WINDOW) undo.pop_front();
}

types::Result<std::uint64_t, ConsensusError> Chain::prune_keep(std::uint64_t keep) {
    // Keeping at least one body means the tip is never folded away, even for keep 0. An empty
    // chain returns 0 on the next line.
    keep = std::max<std::uint64_t>(keep, 1);
    if (keep >= blocks.size()) return std::uint64_t{0};
    const std::uint64_t drop = blocks.size() - keep;

    // Fold into a copy and commit only when every body went in, so a failure
    // never leaves a body both in `blocks` and inside the horizon.
    ledger::LedgerState folded = horizon ? *horizon : ledger::LedgerState::for_network(network);
    Work folded_work = horizon ? horizon_work : 0;
    for (std::uint64_t i = 0; i < drop; ++i) {
        const Block& b = blocks[i];
        // The subsidy depends on what had been minted below this block, so it comes from the
        // folded ledger as it grows. Using state.minted, which already includes later blocks,
        // could give another amount.
        const std::uint64_t subsidy = subsidy_at(b.header.height, folded.minted);
        auto applied = folded.apply_block_state_only(b.body, b.header.height, subsidy);
        if (!applied) return types::fail(ConsensusError::ledger(applied.error().message()));
        // A block of difficulty 0 still counts as one unit of work.
        folded_work = add_work(folded_work, std::max<std::uint64_t>(b.header.difficulty, 1));
    }

    // Nothing below can return an error, so horizon, bodies and first_height move together. With
    // first_height 100, 20 bodies and keep 5, 15 bodies go and first_height becomes 115, which
    // keeps blocks[i] at height first_height + i.
    horizon = std::move(folded);
    horizon_work = folded_work;
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    first_height += drop;
    return drop;
}

}  // namespace consensus
