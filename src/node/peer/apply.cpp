#include "node/peer/apply.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ledger/deferred_roots.h"
#include "ledger/workers.h"
#include "node/poison_mutex.h"

namespace node {

std::vector<std::optional<crypto::Bytes32>> spent_keys(const NodeInner& n, const consensus::Block& block) {
    std::vector<std::optional<crypto::Bytes32>> keys;
    keys.reserve(block.body.inputs.size());
    for (const auto& in : block.body.inputs) {
        const ledger::UtxoEntry* entry = n.chain.state.utxo.get(in.commit);
        keys.push_back(entry != nullptr ? std::optional(entry->output_pk) : std::nullopt);
    }
    return keys;
}

namespace {

// The roots of the run's leading blocks that link from `from`, folded from
// `start` (the set at `from`) on the check workers. `versions` holds the
// leaf version of each block's height. Reads only the blocks and their ids,
// so it runs beside the body checks.
std::vector<types::Hash256> fold_roots(const PreparedRun& run, const types::Hash256& from,
                                       ledger::utxo::DeferredRoots start, const std::vector<bool>& versions) {
    ledger::utxo::DeferredRoots roots = std::move(start);
    const bool version = roots.coinbase_leaves();
    for (std::size_t i = 0; i < run.blocks.size(); ++i) {
        const consensus::Block& b = run.blocks[i];
        if (b.header.prev_hash != (i == 0 ? from : run.ids[i - 1]) || versions[i] != version) break;
        std::vector<crypto::Commitment> spent;
        spent.reserve(b.body.inputs.size());
        for (const auto& in : b.body.inputs) spent.push_back(in.commit);
        std::vector<std::pair<crypto::Commitment, types::Hash256>> created;
        created.reserve(b.body.outputs.size());
        for (const auto& o : b.body.outputs) {
            created.emplace_back(o.commit,
                                 ledger::utxo::leaf_hash(o.commit, ledger::entry_of(o, b.header.height), version));
        }
        roots.add(spent, std::move(created), b.header.utxo_root);
    }
    return roots.roots(ledger::check_threads());
}

// The folded roots kept: those of the leading blocks whose bodies are their
// headers', for only such a body says what the chain's block with that id
// holds.
void keep_own_bodies(PreparedRun& run) {
    std::size_t own = 0;
    while (own < run.roots.size() && own < run.bodies.size() && run.bodies[own] &&
           run.bodies[own]->body_root == run.blocks[own].header.body_root) {
        ++own;
    }
    run.roots.resize(own);
}

}  // namespace

PreparedRun prepare_run(NodeState& st, std::vector<consensus::Block> blocks,
                        std::span<const std::optional<consensus::PowVerdict>> verdicts, types::NetworkId network) {
    PreparedRun run;
    if (blocks.empty()) return run;
    std::vector<types::Hash256> ids;
    ids.reserve(blocks.size());
    for (const auto& b : blocks) ids.push_back(b.hash());
    const std::vector<crypto::Commitment> outside = consensus::inputs_from_outside(blocks);

    // The blocks already in the chain are passed over, and the keys of the
    // chain's outputs that the rest spend are read, in one short hold.
    std::size_t from = 0;
    std::map<crypto::Commitment, crypto::Bytes32> keys;
    std::optional<ledger::utxo::DeferredRoots> start;
    std::vector<bool> versions;
    {
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return run;
        const consensus::Chain& c = st.inner.chain;
        const std::uint64_t next = c.next_height();
        while (from < blocks.size() && blocks[from].header.height < next &&
               c.hash_at(blocks[from].header.height) == ids[from]) {
            ++from;
        }
        if (from == blocks.size()) return run;
        for (const auto& commit : outside) {
            if (const ledger::UtxoEntry* e = c.state.utxo.get(commit)) keys.emplace(commit, e->output_pk);
        }
        // The set's leaves, where it caches every one of them.
        const ledger::UtxoSet& set = c.state.utxo;
        if (set.leaf_cache().size() == set.size()) {
            start.emplace(set);
            run.roots_from = c.tip_hash();
            versions.reserve(blocks.size() - from);
            for (std::size_t i = from; i < blocks.size(); ++i) {
                versions.push_back(c.state.coinbase_leaves_at(blocks[i].header.height));
            }
        }
    }
    const auto skip = static_cast<std::ptrdiff_t>(from);
    run.blocks.assign(std::make_move_iterator(blocks.begin() + skip), std::make_move_iterator(blocks.end()));
    run.ids.assign(ids.begin() + skip, ids.end());
    if (verdicts.size() > from) run.pow.assign(verdicts.begin() + skip, verdicts.end());
    // The roots are folded beside the body checks: each leaves workers
    // idle at its barriers that the other fills.
    // A fold that fails, or finds no thread to run on, leaves no roots:
    // each block's root is then worked out under the lock, as before.
    std::thread folding;
    if (start) {
        try {
            folding = std::thread([&run, &start, &versions] {
                try {
                    run.roots = fold_roots(run, run.roots_from, std::move(*start), versions);
                } catch (...) {
                    run.roots.clear();
                }
            });
        } catch (const std::system_error&) {
            folding = std::thread();
        }
    }
    run.bodies = consensus::precheck_bodies(run.blocks, run.pow, network, keys, ledger::check_threads());
    if (folding.joinable()) folding.join();
    keep_own_bodies(run);
    return run;
}

std::size_t apply_prepared(NodeState& st, PreparedRun& run, std::size_t count, std::uint64_t now) {
    std::size_t applied = 0;
    for (; !run.done() && count > 0; --count) {
        const std::size_t i = run.next++;
        PoisonLock lock(st.mu);
        if (lock.poisoned()) break;
        NodeInner& n = st.inner;
        const types::Height h = run.blocks[i].header.height;
        // Another thread may have applied this very block meanwhile.
        if (h < n.chain.next_height()) {
            if (n.chain.hash_at(h) == run.ids[i]) continue;
            run.next = run.blocks.size();
            break;
        }
        const std::optional<consensus::PowVerdict> none;
        const auto& verdict = i < run.pow.size() ? run.pow[i] : none;
        const consensus::BodyVerdict* body = run.bodies[i] ? &*run.bodies[i] : nullptr;
        // The folded root is the set's own only on the lineage it was
        // folded along.
        const bool lineage = n.chain.tip_hash() == (i == 0 ? run.roots_from : run.ids[i - 1]);
        const types::Hash256* folded = lineage && i < run.roots.size() ? &run.roots[i] : nullptr;
        if (!n.chain.apply_block_inner(std::move(run.blocks[i]), now, verdict, body,
                                       consensus::pins_for(n.chain.network), consensus::RootCheck::Now, folded)) {
            run.next = run.blocks.size();
            break;
        }
        ++applied;
        // Pooled transactions that the block spent or conflicts with go.
        n.mempool.remove_included(n.chain.blocks.back().body);
    }
    return applied;
}

std::size_t apply_run(NodeState& st, std::vector<consensus::Block> blocks,
                      std::span<const std::optional<consensus::PowVerdict>> verdicts, types::NetworkId network,
                      std::uint64_t now) {
    // Two sessions offering the same heights would otherwise both check
    // them; the later one finds the blocks in the chain and checks nothing.
    const std::lock_guard one_run(st.apply_runs);
    PreparedRun run = prepare_run(st, std::move(blocks), verdicts, network);
    return apply_prepared(st, run, run.blocks.size(), now);
}

}  // namespace node
