#include "node/peer/apply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// Adds to `roots` the leading blocks of `blocks` that link on from `from`
// while the leaf version (`versions`, one per block) stays the fold's own;
// gives how many it added.
std::size_t add_linked(ledger::utxo::DeferredRoots& roots, std::span<const consensus::Block> blocks,
                       std::span<const types::Hash256> ids, const types::Hash256& from,
                       const std::vector<bool>& versions) {
    const bool version = roots.coinbase_leaves();
    std::size_t i = 0;
    for (; i < blocks.size(); ++i) {
        const consensus::Block& b = blocks[i];
        if (b.header.prev_hash != (i == 0 ? from : ids[i - 1]) || versions[i] != version) break;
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
    return i;
}

// The check workers split between the body checks and the fold beside
// them. Each given all of them, the two would put twice as many threads as
// processors on the run queue: each would run no sooner, and the thread
// applying blocks meanwhile would wait its turn among them all. The fold is
// about a third of the work.
struct WorkerSplit {
    std::size_t bodies = 1;
    std::size_t fold = 1;
};

WorkerSplit split_workers() {
    const std::size_t total = std::max<std::size_t>(ledger::check_threads(), 2);
    const std::size_t fold = std::max<std::size_t>(total / 3, 1);
    return {total - fold, fold};
}

// The roots after the fold's blocks from `first` on, one root per worker at
// a time.
std::vector<types::Hash256> roots_after(const ledger::utxo::DeferredRoots& roots, std::size_t first,
                                        std::size_t workers) {
    std::vector<types::Hash256> out(roots.size() - first);
    ledger::run_tasks(out.size(), std::max<std::size_t>(workers, 1),
                      [&](std::size_t j) { out[j] = roots.root_after(first + j); });
    return out;
}

// The roots are folded beside the body checks: each leaves workers idle at
// its barriers that the other fills. A fold that fails, or finds no thread
// to run on, gives no roots: each block's root is then worked out under
// the lock, as before.
std::vector<types::Hash256> fold_beside(const std::function<std::vector<types::Hash256>()>& fold,
                                        const std::function<void()>& checks) {
    std::vector<types::Hash256> roots;
    std::thread folding;
    try {
        folding = std::thread([&roots, &fold] {
            try {
                roots = fold();
            } catch (...) {
                roots.clear();
            }
        });
    } catch (const std::system_error&) {
        folding = std::thread();
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{folding};
    checks();
    return roots;
}

// The folded roots kept: those of the leading blocks whose bodies are their
// headers', for only such a body says what the chain's block with that id
// holds.
void keep_own_bodies(std::vector<types::Hash256>& roots, const consensus::BodyVerdictList& bodies,
                     std::span<const consensus::Block> blocks) {
    std::size_t own = 0;
    while (own < roots.size() && own < bodies.size() && bodies[own] &&
           bodies[own]->body_root == blocks[own].header.body_root) {
        ++own;
    }
    roots.resize(own);
}

// Long enough for the checks' one hold (a copy of the set's leaves and a
// lookup per input, well under a millisecond); should they be slow to take
// the lock, the run goes on without them.
constexpr auto kGiveWayAtMost = std::chrono::milliseconds(5);

// Between two blocks of a run: lets the checks waiting on the node lock
// have their hold before the next block takes it.
void give_way(const std::atomic<bool>& waiting) {
    const auto until = std::chrono::steady_clock::now() + kGiveWayAtMost;
    while (waiting.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

// Marks the checks of the page after a run as waiting for the node lock
// for as long as it lives: declared before the lock, it ends after it.
class Waiting {
public:
    explicit Waiting(std::atomic<bool>* flag) : flag_(flag) {
        if (flag_ != nullptr) flag_->store(true, std::memory_order_release);
    }
    ~Waiting() {
        if (flag_ != nullptr) flag_->store(false, std::memory_order_release);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::atomic<bool>* flag_;
};

}  // namespace

PreparedRun prepare_run(NodeState& st, std::vector<consensus::Block> blocks,
                        std::span<const std::optional<consensus::PowVerdict>> verdicts, types::NetworkId network,
                        AheadChecks* ahead) {
    PreparedRun run;
    if (blocks.empty()) return run;
    std::vector<types::Hash256> ids;
    ids.reserve(blocks.size());
    for (const auto& b : blocks) ids.push_back(b.hash());

    // The blocks already in the chain are passed over, and the keys of the
    // chain's outputs that the rest spend are read, in one short hold.
    std::size_t from = 0;
    std::map<crypto::Commitment, crypto::Bytes32> keys;
    std::optional<ledger::utxo::DeferredRoots> start;
    std::vector<bool> versions;
    bool checked_ahead = false;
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
        run.roots_from = c.tip_hash();
        // What was checked ahead holds for these very blocks on the tip it
        // followed, and for nothing else: had the chain moved, the roots
        // and expected keys would be another chain's.
        checked_ahead = ahead != nullptr && from == 0 && ahead->roots_from == run.roots_from && ahead->ids == ids;
        if (!checked_ahead) {
            for (const auto& commit : consensus::inputs_from_outside(blocks)) {
                if (const ledger::UtxoEntry* e = c.state.utxo.get(commit)) keys.emplace(commit, e->output_pk);
            }
            // The set's leaves, where it caches every one of them.
            const ledger::UtxoSet& set = c.state.utxo;
            if (set.leaf_cache().size() == set.size()) {
                start.emplace(set);
                versions.reserve(blocks.size() - from);
                for (std::size_t i = from; i < blocks.size(); ++i) {
                    versions.push_back(c.state.coinbase_leaves_at(blocks[i].header.height));
                }
            }
        }
    }
    const auto skip = static_cast<std::ptrdiff_t>(from);
    run.blocks.assign(std::make_move_iterator(blocks.begin() + skip), std::make_move_iterator(blocks.end()));
    run.ids.assign(ids.begin() + skip, ids.end());
    if (verdicts.size() > from) run.pow.assign(verdicts.begin() + skip, verdicts.end());
    if (checked_ahead) {
        run.bodies = std::move(ahead->bodies);
        run.roots = std::move(ahead->roots);
        return run;
    }
    const WorkerSplit split = start ? split_workers() : WorkerSplit{ledger::check_threads(), 0};
    const auto checks = [&] {
        run.bodies = consensus::precheck_bodies(run.blocks, run.pow, network, keys, split.bodies);
    };
    if (start) {
        run.roots = fold_beside(
            [&] {
                add_linked(*start, run.blocks, run.ids, run.roots_from, versions);
                return roots_after(*start, 0, split.fold);
            },
            checks);
    } else {
        checks();
    }
    keep_own_bodies(run.roots, run.bodies, run.blocks);
    return run;
}

RunTail tail_of(const PreparedRun& run) {
    RunTail tail;
    tail.from = run.roots_from;
    tail.checks_waiting = run.checks_waiting;
    if (run.blocks.empty()) return tail;
    tail.last = run.ids.back();
    tail.next_height = run.blocks.back().header.height + 1;
    for (std::size_t i = 0; i < run.blocks.size(); ++i) {
        const consensus::Block& b = run.blocks[i];
        if (b.header.prev_hash != (i == 0 ? tail.from : run.ids[i - 1])) break;
        if (i >= run.bodies.size() || !run.bodies[i] || run.bodies[i]->body_root != b.header.body_root) break;
        tail.ids.push_back(run.ids[i]);
        tail.heights.push_back(b.header.height);
        auto& spent = tail.spent.emplace_back();
        for (const auto& in : b.body.inputs) spent.push_back(in.commit);
        auto& created = tail.created.emplace_back();
        for (const auto& o : b.body.outputs) created.emplace_back(o.commit, ledger::entry_of(o, b.header.height));
    }
    return tail;
}

AheadChecks check_ahead(NodeState& st, std::span<const consensus::Block> blocks, consensus::VerdictList pow,
                        const RunTail& tail, types::NetworkId network) {
    AheadChecks out;
    out.roots_from = tail.last;
    out.pow = std::move(pow);
    if (blocks.empty()) return out;
    out.first_height = blocks.front().header.height;
    out.ids.reserve(blocks.size());
    for (const auto& b : blocks) out.ids.push_back(b.hash());

    // The keys the run creates, the latest creation of each: those outputs
    // may not be in the chain yet.
    std::map<crypto::Commitment, crypto::Bytes32> made;
    for (const auto& created : tail.created) {
        for (const auto& [commit, entry] : created) made[commit] = entry.output_pk;
    }
    std::map<crypto::Commitment, crypto::Bytes32> keys;
    std::optional<ledger::utxo::DeferredRoots> start;
    std::size_t pending = 0;  // the first of the run's blocks the chain has not applied
    std::vector<bool> run_versions;
    std::vector<bool> versions;
    const std::vector<crypto::Commitment> outside = consensus::inputs_from_outside(blocks);
    {
        const Waiting waiting(tail.checks_waiting.get());
        PoisonLock lock(st.mu);
        if (lock.poisoned()) return out;
        const consensus::Chain& c = st.inner.chain;
        for (const auto& commit : outside) {
            if (const auto it = made.find(commit); it != made.end()) {
                keys.emplace(commit, it->second);
            } else if (const ledger::UtxoEntry* e = c.state.utxo.get(commit)) {
                keys.emplace(commit, e->output_pk);
            }
        }
        // The set as the run's application has left it so far, when the tip
        // is on the run's lineage: its starting tip or one of its blocks.
        const ledger::UtxoSet& set = c.state.utxo;
        if (tail.whole() && set.leaf_cache().size() == set.size()) {
            const types::Hash256 tip = c.tip_hash();
            std::optional<std::size_t> at;
            if (tip == tail.from) at = 0;
            for (std::size_t j = 0; !at && j < tail.ids.size(); ++j) {
                if (tail.ids[j] == tip) at = j + 1;
            }
            if (at) {
                start.emplace(set);
                pending = *at;
                for (std::size_t j = pending; j < tail.heights.size(); ++j) {
                    run_versions.push_back(c.state.coinbase_leaves_at(tail.heights[j]));
                }
                for (const auto& b : blocks) versions.push_back(c.state.coinbase_leaves_at(b.header.height));
            }
        }
    }
    const WorkerSplit split = start ? split_workers() : WorkerSplit{ledger::check_threads(), 0};
    const auto checks = [&] { out.bodies = consensus::precheck_bodies(blocks, out.pow, network, keys, split.bodies); };
    if (start) {
        out.roots = fold_beside(
            [&]() -> std::vector<types::Hash256> {
                ledger::utxo::DeferredRoots& roots = *start;
                const bool version = roots.coinbase_leaves();
                // The run's blocks still to be applied come first; their
                // roots are the run's own to check, not these.
                for (std::size_t j = pending; j < tail.ids.size(); ++j) {
                    if (run_versions[j - pending] != version) return {};
                    std::vector<std::pair<crypto::Commitment, types::Hash256>> created;
                    created.reserve(tail.created[j].size());
                    for (const auto& [commit, entry] : tail.created[j]) {
                        created.emplace_back(commit, ledger::utxo::leaf_hash(commit, entry, version));
                    }
                    roots.add(tail.spent[j], std::move(created), types::Hash256{});
                }
                const std::size_t first = roots.size();
                add_linked(roots, blocks, out.ids, tail.last, versions);
                return roots_after(roots, first, split.fold);
            },
            checks);
    } else {
        checks();
    }
    keep_own_bodies(out.roots, out.bodies, blocks);
    return out;
}

std::size_t apply_prepared(NodeState& st, PreparedRun& run, std::size_t count, std::uint64_t now) {
    std::size_t applied = 0;
    for (; !run.done() && count > 0; --count) {
        const std::size_t i = run.next++;
        if (run.checks_waiting) give_way(*run.checks_waiting);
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
                      std::uint64_t now, AheadChecks* ahead, const std::function<void(const PreparedRun&)>& prepared) {
    // Two sessions offering the same heights would otherwise both check
    // them; the later one finds the blocks in the chain and checks nothing.
    const std::lock_guard one_run(st.apply_runs);
    PreparedRun run = prepare_run(st, std::move(blocks), verdicts, network, ahead);
    if (prepared) prepared(run);
    return apply_prepared(st, run, run.blocks.size(), now);
}

}  // namespace node
