/*
 * Answers RPC requests by method name, reading and changing the node's chain, mempool and status
 * through the shared NodeState. dispatch picks the handler, which copies what it needs under the
 * node lock; the costlier handlers release the lock before they search, write to disk, send or
 * build long answers. Two outcomes stay apart throughout: an err result is an answer the caller
 * receives, while nullopt means the lock was found poisoned and the request is abandoned without
 * an answer. Work prepared under the lock, such as a save, an announcement or peer writers, is
 * carried out only after the lock is let go.
 */
#include "node/rpc/dispatch.h"

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "consensus/genesis.h"
#include "consensus/mempool.h"
#include "consensus/template.h"
#include "crypto/pow.h"
#include "node/admission.h"
#include "node/mining.h"
#include "node/services.h"
#include "node/status.h"
#include "storage/chain_store.h"
#include "types/amount.h"

namespace node::rpc {

namespace {

Value str(std::string s) { return Value::string(std::move(s)); }
Value u64(std::uint64_t v) { return Value::u64(v); }

std::string hex(const std::array<std::uint8_t, 32>& b) { return types::to_hex(b.data(), b.size()); }
std::string hex(const std::vector<std::uint8_t>& b) { return types::to_hex(b.data(), b.size()); }

// The compact headers win over the blocks when both are present. An empty chain gives 0, the same
// as a tip at height 0, so a caller that must tell them apart needs its own test, as
// scan_feed_snapshot has.
std::uint64_t chain_tip_height(const consensus::Chain& c) {
    if (!c.headers.empty()) return c.headers.back().height;
    if (!c.blocks.empty()) return c.blocks.back().header.height;
    return 0;
}

// Clamped at 0 because the subtraction is unsigned: minted 50 and burned 3 give 47, while burned 3
// and minted 2 would wrap to a huge number.
std::uint64_t circulating_of(const ledger::LedgerState& s) { return s.minted > s.burned ? s.minted - s.burned : 0; }

std::string network_name(types::NetworkId n) {
    switch (n) {
        case types::NetworkId::Mainnet: return "mainnet";
        case types::NetworkId::Testnet: return "testnet";
        case types::NetworkId::Devnet: return "devnet";
    }
    // Reached only by a value outside the named enumerators; the switch has no default, so a
    // compiler can warn when a new network is left out.
    return "devnet";
}

// Digits come out lowest first and are reversed at the end: 407 is collected as "704" and returned
// as "407". Zero needs its own return because the loop would leave the text empty.
std::string work_text(consensus::Work w) {
    if (w == 0) return "0";
    std::string out;
    while (w != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(w % 10)));
        w /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Poisoned lock: the caller abandons the request.
struct Abandon {};

// Reports a poisoned lock through `poisoned`, since a Value has no room for it; the value returned
// then is empty and must not be sent. The flag is only ever set here, so the caller starts it at
// false.
Value peers_method(NodeState& state, bool& poisoned) {
    const std::uint64_t now = state.clocks.wall();
    PoisonLock lock(state.mu);
    if (lock.poisoned()) {
        poisoned = true;
        return {};
    }
    NodeInner& n = state.inner;
    Value list = Value::array();
    // The hook is optional; without it the answer carries an empty list rather than an error.
    if (state.services->publishable_peers) {
        for (std::string& p : state.services->publishable_peers(n, now)) list.push_back(str(std::move(p)));
    }
    Value out = Value::object();
    out.add_member("genesis", str(n.chain.genesis_hash.fmt()));
    out.add_member("peers", std::move(list));
    return out;
}

// Uses constants only, so it takes no lock and answers even while the chain loads or the lock is
// poisoned. The protocol number is a separate literal from protocol_version in status_result; a
// change to one has to be made in the other too.
Value banner() {
    Value out = Value::object();
    out.add_member("coin", str("CORVANTISCOIN"));
    out.add_member("max_supply", str("90000000 " + std::string(consensus::TICKER)));
    out.add_member("protocol", u64(8));
    out.add_member("tagline", str(std::string(kTagline)));
    return out;
}

// Clears the one-at-a-time flag on every way out of mine_one.
struct MiningOneGuard {
    // A reference, so the atomic must outlive the guard. The release store pairs with the
    // acquiring exchange in mine_one, so the next request to win the flag sees what this one
    // wrote.
    std::atomic<bool>& flag;
    ~MiningOneGuard() { flag.store(false, std::memory_order_release); }
};

// Mines one block on the calling thread and returns once it is applied, its save has been finished
// and its announcement has run. The lock is taken in several short holds, never across the search,
// so the chain can change between them.
std::optional<RpcRes> mine_one(NodeState& state, const MethodContext& ctx, const Value& id) {
    bool expected = false;
    // A second request is turned away at once instead of queueing. Only the thread that changes
    // false to true goes on.
    if (!ctx.mining_one->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return err(std::string(kMineOneBusy), id);
    }
    // Made only after the flag was won; a guard made earlier would let a refused request clear the
    // flag of the one still mining.
    MiningOneGuard guard{*ctx.mining_one};

    {
        // Settles the cheap refusals before a template is built.
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        const NodeInner& n = state.inner;
        if (!n.miner) return err("mining not enabled on this node", id);
        if (n.loading) return err("chain is still loading from disk", id);
    }
    // Built as the miner builds it: from copies, with the lock free.
    bool poisoned = false;
    std::optional<consensus::BlockTemplate> work = runtime::next_template(state, poisoned);
    if (poisoned) return std::nullopt;
    if (!work) return err("could not build a block template", id);
    consensus::BlockTemplate tmpl = std::move(*work);
    // Copied out under the lock because the search below needs the network's proof-of-work
    // parameters while the lock is free.
    types::NetworkId network;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        network = state.inner.chain.network;
    }

    // Taken over from the template, so tmpl.candidate must not be read after this.
    consensus::Block block = std::move(tmpl.candidate);
    const types::Hash256 preimage = block.header.pow_preimage();
    // A random first nonce keeps repeated searches from all walking the same range from zero.
    std::uint64_t start = 0;
    randombytes_buf(&start, sizeof start);
    // Without a shutdown handle the interrupt stays as default-made, and no stop request is passed
    // to the search.
    crypto::pow::Interrupt stop;
    if (ctx.shutdown) stop = stop_test(ctx.shutdown);
    const crypto::pow::SearchResult found =
        crypto::pow::mine_interruptible(crypto::pow::ByteView(preimage.bytes.data(), preimage.bytes.size()),
                                        block.header.difficulty, start, consensus::pow_params(network), stop);
    // An empty result is read as a search cut short by shutdown. The guard still clears the flag
    // on this return.
    if (!found) return err(NodeError::of(NodeError::Kind::ShutdownRequested).message(), id);
    block.header.nonce = found->nonce;

    // Declared outside the hold so that what begin_save prepares under the lock can be finished
    // after it.
    PendingSave save;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        NodeInner& n = state.inner;
        // The chain may have moved on while the lock was free for the search, so the block can be
        // refused here. The return then comes before the mempool, the tip notice or the save is
        // touched.
        if (auto applied = n.chain.apply_block_inner(block, state.clocks.wall(), std::nullopt); !applied) {
            return err(applied.error().message(), id);
        }
        // Done in the same hold as the apply, so no other holder of the lock sees the new tip
        // beside a pool that still has the block's transactions.
        n.mempool.remove_included(block.body);
        n.bump_tip(state.clocks.wall(), state.log);
        save = begin_save(n, state.log, state.store_options());
    }
    // Written without the lock, and on disk before the answer and the
    // announcement.
    (void)finish_save(state, std::move(save));
    // Prepared under the lock and called after it, the same split submit_tx uses for its writers.
    std::function<void()> announce;
    {
        PoisonLock lock(state.mu);
        // The block is already applied by now; a lock poisoned at this point abandons only the
        // announcement and the answer.
        if (lock.poisoned()) return std::nullopt;
        if (state.services->announce_block) announce = state.services->announce_block(state, block);
    }
    if (announce) announce();
    Value out = Value::object();
    out.add_member("difficulty", u64(block.header.difficulty));
    out.add_member("hash", str(block.hash().fmt()));
    out.add_member("height", u64(block.header.height));
    out.add_member("reward", str(types::format_amount(block.header.reward_darks)));
    return ok(std::move(out), id);
}

// The loading test of submit_tx and scan_feed reads a poisoned lock as
// "not loading" and goes on.
bool still_loading(NodeState& state) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return false;
    return state.inner.loading;
}

// Admission runs in two parts. admit_tx does its checks before this function takes the lock, then
// finish_admission, the insert and the choice of peers share one hold, so the pool and chain
// cannot change between the final check and the insert.
std::optional<RpcRes> submit_tx(NodeState& state, const RpcReq& req) {
    if (still_loading(state)) return err("chain is still loading from disk", req.id);
    const Value* member = req.params.find("tx");
    const Value null_tx;
    // A missing "tx" is decoded as a null value, so it takes the same decode-error path as a
    // malformed one.
    auto tx = codec::json::from_value<ledger::Transaction>(member != nullptr ? *member : null_tx);
    if (!tx) return err("tx decode: " + tx.error().message(), req.id);
    runtime::Admission admitted = runtime::admit_tx(state, *tx);
    switch (admitted.kind) {
        case runtime::Admission::Kind::Rejected: return err(std::move(admitted.text), req.id);
        // A transaction already in the pool gets the same answer as a new one, so a client may
        // repeat a submission whose reply it lost. It is neither inserted nor relayed again here.
        case runtime::Admission::Kind::AlreadyPooled: {
            Value out = Value::object();
            out.add_member("accepted", Value::boolean(true));
            out.add_member("txid", str(tx->txid().fmt()));
            return ok(std::move(out), req.id);
        }
        case runtime::Admission::Kind::Checked: break;
    }
    // Filled under the lock and started after it, because the relay must not write to sockets
    // while the lock is held.
    WriterStarts sends;
    // Begins as a failure only to have a value; the hold below replaces it or returns. It lives
    // outside the hold because it is read after the writers start.
    types::Result<std::string, std::string> id = types::fail(std::string());
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        if (auto fin = runtime::finish_admission(state.inner, *tx, admitted.checked); !fin)
            return err(fin.error(), req.id);
        // Moves the transaction away, so finish_admission has to come first and tx must not be
        // used afterwards.
        id = runtime::submit_checked_tx(state, std::move(tx).value(), sends);
    }
    start_writers(sends);
    if (!id) return err(id.error(), req.id);
    Value out = Value::object();
    out.add_member("accepted", Value::boolean(true));
    out.add_member("txid", str(std::move(id).value()));
    return ok(std::move(out), req.id);
}

// A rough size of the block as JSON text, used to fill a page without serializing under the lock.
// Two inputs, two outputs and one kernel give 1,400 + 6,800 + 900 + 2,048 = 11,148.
std::uint64_t block_estimate(const consensus::Block& b) {
    return 700 * b.body.inputs.size() + 3'400 * b.body.outputs.size() + 900 * b.body.kernels.size() + 2'048;
}

// Copies the chosen blocks under the lock and writes the text after it, so a large page does not
// hold up the node. A start beyond the last block, or a limit of 0, gives an empty array rather
// than an error.
std::optional<RpcRes> get_blocks(NodeState& state, const RpcReq& req) {
    const std::uint64_t from = u64_param(req.params, "from").value_or(0);
    // A caller can lower the page size but not raise it above the default.
    const std::uint64_t limit =
        std::min(u64_param(req.params, "limit").value_or(kBlocksDefaultLimit), kBlocksDefaultLimit);
    std::vector<consensus::Block> picked;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        const consensus::Chain& c = state.inner.chain;
        const std::uint64_t first = c.first_height;
        // Must come before the subtraction below, which is unsigned and would wrap for a height
        // under the first stored one. With bodies from 500 on, a request from 503 becomes index 3,
        // and one from 499 is refused.
        if (from < first) return err("this node is pruned; bodies start at height " + std::to_string(first), req.id);
        const std::uint64_t index = from - first;
        if (limit != 0 && index < c.blocks.size()) {
            std::uint64_t total = 0;
            for (std::uint64_t i = index; i < c.blocks.size() && picked.size() < limit; ++i) {
                const consensus::Block& b = c.blocks[static_cast<std::size_t>(i)];
                const std::uint64_t e = block_estimate(b);
                // The first block is taken whatever its size. Otherwise one block larger than the
                // budget would give an empty page and a syncing client could never get past it.
                if (!picked.empty() && total + e > kPageBudget) break;
                total += e;
                picked.push_back(b);
            }
        }
    }
    // Written straight to the text the tree of these blocks would give: a
    // tree costs a node for every byte of every proof, and serving pages is
    // most of what a node does for a syncing wallet.
    codec::json::SortedTextWriter out;
    (void)out.begin_array();
    // "body" goes before "header" because the writer is fed in name order, the order a built
    // object would keep.
    for (const consensus::Block& b : picked) {
        (void)out.begin_object();
        (void)out.key("body");
        (void)codec::json::write_json(out, b.body);
        (void)out.key("header");
        (void)codec::json::write_json(out, b.header);
        (void)out.end_object();
    }
    (void)out.end_array();
    return ok_text(out.take(), req.id);
}

// Lists headers from the stored blocks, or from the compact headers when the blocks give none. It
// differs from get_blocks in that a start below the first stored height is raised to it, not
// refused.
std::optional<RpcRes> get_headers(NodeState& state, const RpcReq& req) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return std::nullopt;
    const consensus::Chain& c = state.inner.chain;
    const std::uint64_t tip = chain_tip_height(c);
    std::uint64_t limit = u64_param(req.params, "limit").value_or(kHeadersDefaultLimit);
    // A limit of 0 becomes 1 here, whereas get_blocks takes 0 as an empty page.
    limit = std::clamp<std::uint64_t>(limit, 1, kHeadersMaxLimit);
    // Without "from" the page ends at the tip: tip 100 and limit 20 start at 100 + 1 - 20 = 81 and
    // cover 81 to 100. A chain shorter than the limit starts at 0, which also keeps the
    // subtraction from wrapping.
    const std::uint64_t from = u64_param(req.params, "from").value_or(tip + 1 >= limit ? tip + 1 - limit : 0);
    const std::uint64_t start = std::max<std::uint64_t>(from, c.first_height);
    Value headers = Value::array();
    for (const consensus::Block& b : c.blocks_from(start, limit)) {
        Value h = Value::object();
        h.add_member("difficulty", u64(b.header.difficulty));
        h.add_member("hash", str(b.hash().fmt()));
        h.add_member("height", u64(b.header.height));
        h.add_member("inputs", u64(b.body.inputs.size()));
        h.add_member("kernels", u64(b.body.kernels.size()));
        h.add_member("outputs", u64(b.body.outputs.size()));
        h.add_member("prev_hash", str(b.header.prev_hash.fmt()));
        h.add_member("reward", u64(b.header.reward_darks));
        h.add_member("time", u64(b.header.timestamp_unix));
        h.add_member("utxo_root", str(b.header.utxo_root.fmt()));
        headers.push_back(std::move(h));
    }
    // Compact headers carry no body and fewer fields, so these entries lack inputs, kernels,
    // outputs, reward and utxo_root. A reader must accept both shapes.
    if (headers.elements().empty() && !c.headers.empty()) {
        for (const consensus::CompactHeader& ch : c.headers) {
            // Skipped entries do not count towards the limit, which is measured on what was added
            // to the page.
            if (ch.height < start) continue;
            if (headers.elements().size() >= limit) break;
            Value h = Value::object();
            h.add_member("difficulty", u64(ch.difficulty));
            h.add_member("hash", str(ch.hash.fmt()));
            h.add_member("height", u64(ch.height));
            h.add_member("prev_hash", str(ch.prev_hash.fmt()));
            h.add_member("time", u64(ch.timestamp_unix));
            headers.push_back(std::move(h));
        }
    }
    Value out = Value::object();
    out.add_member("first_height", u64(c.first_height));
    out.add_member("headers", std::move(headers));
    out.add_member("pruned", Value::boolean(c.first_height != 0));
    out.add_member("tip_height", u64(tip));
    return ok(std::move(out), req.id);
}

// A failed check is answered as an error with the chain's message, so "ok" is true whenever the
// result object is sent. The check and the circulating figure share one hold and describe the same
// state.
std::optional<RpcRes> verify_supply(NodeState& state, const Value& id) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return std::nullopt;
    const consensus::Chain& c = state.inner.chain;
    if (auto checked = c.verify_supply(); !checked) return err(checked.error().message(), id);
    const std::uint64_t circ = circulating_of(c.state);
    Value out = Value::object();
    out.add_member("circulating", str(types::format_amount(circ)));
    out.add_member("circulating_darks", u64(circ));
    out.add_member("ok", Value::boolean(true));
    return ok(std::move(out), id);
}

// The block count, kernel sum and root come from one hold, so they belong to the same tip and can
// be compared with another node's at equal block counts.
std::optional<RpcRes> get_utxo_root(NodeState& state, const Value& id) {
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return std::nullopt;
    const consensus::Chain& c = state.inner.chain;
    Value out = Value::object();
    out.add_member("blocks", u64(chain_block_count(c)));
    out.add_member("kernel_sum", str(hex(c.state.kernels.sum)));
    out.add_member("utxo_root", str(c.state.utxo_root().fmt()));
    return ok(std::move(out), id);
}

}  // namespace

// A value of the wrong kind counts as absent: a limit sent as the string "5" gives nullopt, and
// the caller's default applies without any error.
std::optional<std::uint64_t> u64_param(const Value& params, std::string_view name) {
    const Value* v = params.find(name);
    if (v == nullptr || v->kind() != codec::json::Kind::u64) return std::nullopt;
    return v->as_u64();
}

// Brings the limit into 1 to kScanMaxLimit, so a request for 0 blocks scans one. The start is not
// checked against the chain here; scan_feed_snapshot does that.
std::pair<std::uint64_t, std::uint64_t> scan_range(const Value& params) {
    const std::uint64_t from = u64_param(params, "from").value_or(0);
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(u64_param(params, "limit").value_or(kScanDefaultLimit), 1, kScanMaxLimit);
    return {from, limit};
}

// Gives an answer while the chain is still loading too, with progress figures in place of the
// chain's own. Only a poisoned lock gives nullopt.
std::optional<Value> status_result(NodeState& state) {
    // Everything is read in one hold of the node lock; the object is built
    // after it is released, so concurrent callers wait only for the reads.
    struct Read {
        std::map<std::string, std::uint64_t> versions;
        std::uint64_t reachable = 0, blocks = 0, tip_height = 0, tip_time = 0, live = 0;
        std::string tip, genesis, utxo_root, network, mining_idle;
        std::optional<std::string> dial_error, save_error;
        bool supply_ok = false, counts_unknown = false, mining = false, loading = false, reorg = false, stalled = false,
             tor = false;
        std::uint64_t best_peer = 0, found = 0, burned = 0, minted = 0, difficulty = 0, rewind = 0, hashes = 0,
                      hashrate = 0, kernels = 0, known = 0, mempool = 0, threads = 0, first = 0, tx_count = 0,
                      utxos = 0;
        consensus::Work work = 0;
    } r;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        NodeInner& n = state.inner;
        const consensus::Chain& c = n.chain;
        const NodeServices& svc = *state.services;
        const std::uint64_t now = state.clocks.wall();

        // The peer hooks are optional; where one is not set, the version map stays empty and the
        // counts are 0.
        if (svc.recent_peer_versions) r.versions = peer_version_counts(svc.recent_peer_versions(n, now));
        r.reachable = svc.fresh_reachable_count ? svc.fresh_reachable_count(n, now) : 0;
        r.loading = n.loading;
        // While loading, the count of blocks done stands in for the chain: 120 done gives tip
        // height 119, and 0 done stays at 0 instead of wrapping. tip_time and supply_ok keep their
        // defaults, so a client should look at "loading" before it reads supply_invariant_ok as a
        // failure.
        if (n.loading) {
            r.blocks = n.loading_done;
            r.tip = !n.loading_tip.empty() ? n.loading_tip : c.tip_hash().fmt();
            r.tip_height = r.blocks == 0 ? 0 : r.blocks - 1;
        } else {
            r.supply_ok = ledger_facts(n.ledger_facts, c).supply_ok;
            r.blocks = chain_block_count(c);
            r.tip = c.tip_hash().fmt();
            if (!c.headers.empty()) {
                r.tip_height = c.headers.back().height;
                r.tip_time = c.headers.back().timestamp_unix;
            } else if (!c.blocks.empty()) {
                r.tip_height = c.blocks.back().header.height;
                r.tip_time = c.blocks.back().header.timestamp_unix;
            }
        }
        // When set, kernels and tx_count are sent as null below, so a reader does not take an
        // unknown count for a real one.
        r.counts_unknown = storage::ChainStore::checkpoint_counts_unknown(n.datadir);
        r.live = svc.live_sessions ? svc.live_sessions(n) : 0;
        r.mining = n.mining->load();
        r.best_peer = n.best_peer_height;
        r.found = n.blocks_found->load();
        r.burned = c.state.burned;
        r.minted = c.state.minted;
        r.difficulty = c.next_difficulty();
        r.rewind = n.fork_rewind.load();
        r.genesis = c.genesis_hash.fmt();
        r.hashes = n.hashes_total->load();
        // Uses the mining flag read above rather than loading it again, so an answer never shows a
        // hash rate beside "mining": false.
        r.hashrate = r.mining ? n.hashrate : 0;
        r.kernels = c.state.kernels.count;
        r.known = n.known_peers.size();
        r.dial_error = n.last_dial_error;
        r.save_error = n.last_save_error;
        r.mempool = n.mempool.size();
        // Values other than 1, 2 and 3 give an empty text, meaning no hold is reported. For 3 the
        // last save error, if there is one, is appended to the fixed wording.
        r.mining_idle = n.mining_hold == 1   ? "waiting for network synchronization"
                        : n.mining_hold == 2 ? "no template"
                        : n.mining_hold == 3 ? std::string(kHoldSaveFailing) + n.last_save_error.value_or("")
                                             : "";
        r.threads = n.mining_threads->load();
        r.network = network_name(c.network);
        r.first = c.first_height;
        r.reorg = n.reorg_in_flight->load();
        r.stalled = n.stalled_on_fork.load();
        // A configured proxy is not enough; dialling through it must be switched on as well.
        r.tor = n.proxy.has_value() && n.dial_via_proxy->load();
        r.work = c.total_work;
        r.tx_count = c.state.tx_count;
        r.utxo_root = ledger_facts(n.ledger_facts, c).utxo_root.fmt();
        r.utxos = c.state.utxo.size();
    }

    Value peer_versions = Value::object();
    for (const auto& [agent, count] : r.versions) peer_versions.add_member(agent, u64(count));

    // Appended in name order, so the sorted insert stays at the end.
    Value o = Value::object();
    o.add_member("best_peer_height", u64(r.best_peer));
    o.add_member("blocks", u64(r.blocks));
    o.add_member("blocks_found", u64(r.found));
    o.add_member("burned_fees", u64(r.burned));
    // The same clamp as circulating_of, repeated on the copied figures because the ledger state
    // may no longer be read without the lock.
    o.add_member("circulating", u64(r.minted > r.burned ? r.minted - r.burned : 0));
    o.add_member("dandelion", Value::boolean(true));
    o.add_member("difficulty", u64(r.difficulty));
    o.add_member("fork_rewind", u64(r.rewind));
    o.add_member("genesis", str(std::move(r.genesis)));
    o.add_member("hashes_total", u64(r.hashes));
    o.add_member("hashrate", u64(r.hashrate));
    o.add_member("kernels", r.counts_unknown ? Value::null() : u64(r.kernels));
    o.add_member("known_peers", u64(r.known));
    o.add_member("last_dial_error", r.dial_error ? str(std::move(*r.dial_error)) : Value::null());
    o.add_member("last_save_error", r.save_error ? str(std::move(*r.save_error)) : Value::null());
    o.add_member("live_peers", u64(r.live));
    o.add_member("loading", Value::boolean(r.loading));
    o.add_member("max_supply", u64(types::MAX_SUPPLY_DARKS / types::DARKS_PER_COIN));
    o.add_member("mempool", u64(r.mempool));
    o.add_member("mining", Value::boolean(r.mining));
    o.add_member("mining_idle", str(std::move(r.mining_idle)));
    o.add_member("mining_threads", u64(r.threads));
    o.add_member("minted", u64(r.minted));
    o.add_member("network", str(std::move(r.network)));
    o.add_member("peer_versions", std::move(peer_versions));
    // The same number as live_peers, under a second name.
    o.add_member("peers", u64(r.live));
    o.add_member("protocol_version", u64(8));
    o.add_member("prune_height", u64(r.first));
    o.add_member("pruned", Value::boolean(r.first != 0));
    o.add_member("reachable_nodes", u64(r.reachable));
    o.add_member("reorg_in_flight", Value::boolean(r.reorg));
    o.add_member("stalled_on_fork", Value::boolean(r.stalled));
    o.add_member("supply_invariant_ok", Value::boolean(r.supply_ok));
    o.add_member("ticker", str(std::string(consensus::TICKER)));
    o.add_member("tip", str(std::move(r.tip)));
    o.add_member("tip_height", u64(r.tip_height));
    o.add_member("tip_time", u64(r.tip_time));
    o.add_member("tor_proxy", Value::boolean(r.tor));
    // Sent as decimal text, so a client that keeps JSON numbers as doubles loses no digits above
    // 2^53.
    o.add_member("total_work", str(work_text(r.work)));
    o.add_member("tx_count", r.counts_unknown ? Value::null() : u64(r.tx_count));
    o.add_member("utxo_root", str(std::move(r.utxo_root)));
    o.add_member("utxos", u64(r.utxos));
    o.add_member("wire_version", u64(6));
    return o;
}

// Collects the outputs and spent commitments of a run of blocks for a scanning wallet. Raw bytes
// are copied under the lock; the hex text and JSON, which cost more, are made after it.
std::optional<Value> scan_feed_snapshot(NodeState& state, std::uint64_t from, std::uint64_t limit) {
    struct Out {
        std::uint64_t height, timestamp;
        bool coinbase;
        std::array<std::uint8_t, 32> commit, ephemeral, one_time;
        std::uint8_t view_tag;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Out> outputs;
    std::vector<std::array<std::uint8_t, 32>> spent;
    std::uint64_t covered = 0;
    // Starts at the requested height and stays there when no block is covered, so "scanned_to"
    // alone does not prove that height was scanned; "blocks" has to be above 0.
    std::uint64_t scanned_to = from;
    std::optional<std::uint64_t> tip;
    std::string genesis;
    std::uint64_t first = 0;
    {
        PoisonLock lock(state.mu);
        if (lock.poisoned()) return std::nullopt;
        const consensus::Chain& c = state.inner.chain;
        first = c.first_height;
        // A start below the first stored block gives an empty batch, not an error as in
        // get_blocks; "available_from" tells the client where it can begin. The test also keeps
        // the unsigned subtraction below from wrapping.
        if (from >= first && limit != 0) {
            std::uint64_t out_count = 0;
            std::uint64_t budget = 0;
            for (std::uint64_t i = from - first; i < c.blocks.size() && covered < limit; ++i) {
                const consensus::Block& b = c.blocks[static_cast<std::size_t>(i)];
                // Estimates the JSON size, with payload bytes doubled because they are sent as
                // hex. Two inputs and two outputs of 100 payload bytes each give 140 + 2 * (260 +
                // 200) = 1,060.
                std::uint64_t estimate = 70 * b.body.inputs.size();
                for (const auto& o : b.body.outputs) estimate += 260 + 2 * o.payload.size();
                // Blocks go in whole or not at all, and the first is exempt from both caps so that
                // a scan can always move past an oversized block.
                if (covered != 0 &&
                    (out_count + b.body.outputs.size() > kScanMaxOutputs || budget + estimate > kPageBudget)) {
                    break;
                }
                out_count += b.body.outputs.size();
                budget += estimate;
                ++covered;
                for (const auto& o : b.body.outputs) {
                    outputs.push_back(Out{b.header.height, b.header.timestamp_unix,
                                          o.features == crypto::OutputFeature::Coinbase, o.commit.bytes, o.ephemeral_pk,
                                          o.output_pk, o.view_tag, o.payload});
                }
                for (const auto& in : b.body.inputs) spent.push_back(in.commit.bytes);
                scanned_to = std::max<std::uint64_t>(scanned_to, b.header.height);
            }
        }
        // Left unset for an empty chain, which is sent as null and so stays distinct from a tip at
        // height 0.
        if (!c.headers.empty()) {
            tip = c.headers.back().height;
        } else if (!c.blocks.empty()) {
            tip = c.blocks.back().header.height;
        }
        genesis = c.genesis_hash.fmt();
    }
    Value outs = Value::array();
    outs.elements().reserve(outputs.size());
    for (const Out& o : outputs) {
        Value e = Value::object();
        e.add_member("coinbase", Value::boolean(o.coinbase));
        e.add_member("commit", str(hex(o.commit)));
        e.add_member("ephemeral_pk", str(hex(o.ephemeral)));
        e.add_member("height", u64(o.height));
        e.add_member("output_pk", str(hex(o.one_time)));
        e.add_member("payload", str(hex(o.payload)));
        e.add_member("timestamp", u64(o.timestamp));
        e.add_member("view_tag", u64(o.view_tag));
        outs.push_back(std::move(e));
    }
    // One flat list in block order, without heights: a reader learns that a commitment was spent
    // within the covered blocks, not in which one.
    Value sp = Value::array();
    for (const auto& s : spent) sp.push_back(str(hex(s)));
    Value batch = Value::object();
    batch.add_member("available_from", u64(first));
    batch.add_member("blocks", u64(covered));
    batch.add_member("from", u64(from));
    batch.add_member("genesis", str(std::move(genesis)));
    batch.add_member("heartbeat", Value::boolean(false));
    batch.add_member("outputs", std::move(outs));
    batch.add_member("pruned", Value::boolean(first != 0));
    batch.add_member("scanned_to", u64(scanned_to));
    batch.add_member("spent", std::move(sp));
    batch.add_member("tip_height", tip ? u64(*tip) : Value::null());
    return batch;
}

// Method names match exactly, including case. submit_tx, scan_feed and mine_one refuse while the
// chain loads; the others make no such test here. A nullopt from a handler is passed on as it is,
// so the caller can abandon the request.
std::optional<RpcRes> dispatch(const RpcReq& req, NodeState& state, const MethodContext& ctx) {
    const std::string& m = req.method;
    if (m == "peers") {
        bool poisoned = false;
        Value v = peers_method(state, poisoned);
        if (poisoned) return std::nullopt;
        return ok(std::move(v), req.id);
    }
    if (m == "status") {
        auto v = status_result(state);
        if (!v) return std::nullopt;
        return ok(std::move(*v), req.id);
    }
    if (m == "banner") return ok(banner(), req.id);
    if (m == "mine_one") return mine_one(state, ctx, req.id);
    if (m == "submit_tx") return submit_tx(state, req);
    if (m == "scan_feed") {
        if (still_loading(state)) return err("chain is still loading from disk", req.id);
        const auto [from, limit] = scan_range(req.params);
        auto v = scan_feed_snapshot(state, from, limit);
        if (!v) return std::nullopt;
        return ok(std::move(*v), req.id);
    }
    if (m == "get_blocks") return get_blocks(state, req);
    if (m == "get_headers") return get_headers(state, req);
    if (m == "verify_supply") return verify_supply(state, req.id);
    if (m == "get_utxo_root") return get_utxo_root(state, req.id);
    return err("unknown method " + m, req.id);
}

}  // namespace node::rpc
