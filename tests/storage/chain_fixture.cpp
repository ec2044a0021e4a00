/*
 * Mines coinbase-only blocks and builds chains from them for the storage tests. A block is built
 * on a const chain by applying its body to a copy of the ledger, which yields the roots the header
 * needs before the nonce search. Extending a chain passes each block through validation, while
 * rebuilding one from existing blocks uses the path for a node's own disk. One mined chain is
 * shared under a lock and grows on demand. Failures abort the program.
 */
#include "storage/chain_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "consensus/replay.h"
#include "crypto/kernel.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "storage/datadir.h"

namespace storage_test {

namespace {

// The seed is fixed, with bytes 5A, 5B, 58 and so on from 0x5A ^ i, so the address is the same in
// each run.
crypto::Address miner_address() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x5A ^ i);
    return crypto::WalletKeys::from_seed(seed).address();
}

// Callers return values, where a fatal gtest assertion cannot be used. The failure is recorded
// first, then the program stops.
[[noreturn]] void give_up(const char* why) {
    ADD_FAILURE() << why;
    std::abort();
}

}  // namespace

// Thirty days at the default spacing of 600 seconds leave room for 4320 blocks before the present.
Miner::Miner() : start_time(storage::now_unix() - 30ull * 24 * 3600) {}

consensus::Block Miner::next(const consensus::Chain& chain) const {
    static const crypto::Address address = miner_address();
    const types::Height h = chain.next_height();
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);
    const std::string_view ctx = chain.params().tag;

    auto built =
        crypto::stealth::create_output_with_features(address, subsidy, "", ctx, crypto::OutputFeature::Coinbase);
    if (!built) give_up("coinbase output could not be built");
    auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, subsidy, h, built->blind.get());
    // From the fork height on, the kernel also takes the output's negated ephemeral secret.
    if (h >= chain.params().binding_fork_height) kernel.attach_stealth(-built->ephemeral_secret.get());

    consensus::Block block;
    block.body.outputs.push_back(std::move(built->output));
    block.body.kernels.push_back(std::move(kernel));
    block.body.canonicalise();

    // The copy leaves the caller's chain untouched and gives the state after this block, which the
    // header commits to.
    ledger::LedgerState after = chain.state;
    if (auto applied = after.apply_block(block.body, h, subsidy, ctx); !applied) {
        ADD_FAILURE() << applied.error().message();
        std::abort();
    }

    consensus::BlockHeader& hd = block.header;
    hd.version = consensus::BLOCK_VERSION;
    hd.height = h;
    hd.prev_hash = chain.tip_hash();
    hd.utxo_root = after.utxo_root();
    hd.kernel_sum = after.kernels.sum;
    hd.body_root = block.body.hash();
    // The timestamp must exceed the median of past blocks, so a low start or skew is raised to one
    // second above it.
    hd.timestamp_unix = std::max(start_time + h * spacing + skew, chain.median_time_past() + 1);
    hd.difficulty = chain.next_difficulty();
    hd.reward_darks = subsidy;
    // Taken after the other fields are set, since a later change to them would invalidate the
    // nonce.
    const types::Hash256 preimage = hd.pow_preimage();
    const auto found = crypto::pow::mine_parallel(preimage.bytes, hd.difficulty, 0, consensus::pow_params(network),
                                                  crypto::pow::default_threads(), {}, nullptr);
    if (!found) give_up("no nonce found");
    hd.nonce = found->nonce;
    return block;
}

void Miner::extend(consensus::Chain& chain, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        auto applied = chain.apply_block_inner(next(chain), storage::now_unix(), std::nullopt);
        if (!applied) {
            ADD_FAILURE() << applied.error().message();
            std::abort();
        }
    }
}

consensus::Chain fresh_chain(types::NetworkId network) {
    auto chain = consensus::Chain::new_fair(network);
    if (!chain) give_up("no genesis");
    return std::move(chain).value();
}

std::vector<consensus::Block> devnet_blocks(std::size_t n) {
    static std::mutex mu;
    static consensus::Chain mined = fresh_chain();
    std::lock_guard<std::mutex> lock(mu);
    // Asking for 5 blocks and then 8 mines just three more, and a smaller request gets a prefix.
    if (mined.blocks.size() < n) Miner{}.extend(mined, n - mined.blocks.size());
    return std::vector<consensus::Block>(mined.blocks.begin(), mined.blocks.begin() + static_cast<std::ptrdiff_t>(n));
}

consensus::Chain chain_from(std::span<const consensus::Block> blocks, types::NetworkId network) {
    consensus::Chain chain = fresh_chain(network);
    for (const auto& b : blocks) {
        if (auto applied = consensus::apply_block_from_own_disk(chain, b); !applied) {
            ADD_FAILURE() << applied.error().message();
            std::abort();
        }
    }
    return chain;
}

consensus::Chain devnet_chain(std::size_t n) { return chain_from(devnet_blocks(n)); }

}  // namespace storage_test
