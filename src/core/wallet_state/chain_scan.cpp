/*
 * Brings a wallet up to date with the node's chain, and sends its pending payments again or
 * releases those that can never confirm. The scan loop takes the wallet's position, copies a page
 * of blocks under the node lock, lets the lock go and applies the page through the session, until
 * a short page or the page limit ends it. Where the node's bodies start above that position,
 * wallet outputs first come from a checkpoint archive that is compared with the live chain, and
 * the loop then goes on with the bodies. A wallet whose last scanned block left the chain, or lies
 * above its tip, is instead rebuilt from its birth height. Releasing sends requires a scan that
 * matches the node's tip, so scanning comes before it.
 */
#include "core/wallet_state/chain_scan.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "consensus/mempool.h"
#include "ledger/state.h"
#include "node/admission.h"
#include "node/poison_mutex.h"
#include "node/services.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/bootstrap.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/checkpoint/digest_reader.h"
#include "storage/file_ops.h"
#include "types/hash256.h"
#include "wallet/wallet.h"

namespace core::wallet_state {

namespace {

using node::PoisonLock;

SessionError poisoned() { return SessionError::text(std::string(NODE_POISONED_TEXT)); }
SessionError loading() { return SessionError::text(std::string(LOADING_TEXT)); }

// Compares b with the room left above a, so the test itself cannot overflow. With a two below the
// maximum, b = 2 still adds exactly and b = 3 gives the maximum.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The tip as the wallet sees it: the last header, else the last body, else 0.
std::uint64_t tip_height(const consensus::Chain& c) {
    if (!c.headers.empty()) return c.headers.back().height;
    if (!c.blocks.empty()) return c.blocks.back().header.height;
    // An empty chain and one that ends at height 0 give the same answer, so a caller that must
    // tell them apart has to look at the lists itself.
    return 0;
}

// The kept block at height h, when it is in memory.
const consensus::Block* body_at(const consensus::Chain& c, std::uint64_t h) {
    // Must come before the subtraction: the heights are unsigned, so h = 5 with first_height = 10
    // would wrap to a huge index.
    if (h < c.first_height) return nullptr;
    const std::uint64_t i = h - c.first_height;
    if (i >= c.blocks.size()) return nullptr;
    const consensus::Block& b = c.blocks[i];
    // The index assumes consecutive heights; a block whose own header names another height is
    // treated as not held.
    return b.header.height == h ? &b : nullptr;
}

// Where the wallet's next page starts and how long it may be.
struct Start {
    std::uint64_t height = 0;
    std::uint64_t page = SCAN_PAGE;
};

// The page starts at the last scanned height, not one above it, so that block is read again along
// with the new ones. With birth_height 100, a wallet that has scanned_to 0 starts at 100 and one
// at 250 starts at 250.
Start start_of(const wallet::Wallet& w) {
    const wallet::WalletFile& db = w.db;
    if (db.scanned_tip.empty() && has_scan_history(w)) {
        // History without an anchor: the whole range in one page, so the
        // library sees a full history it can check without one.
        return Start{db.birth_height, std::numeric_limits<std::uint64_t>::max()};
    }
    return Start{std::max(db.scanned_to, db.birth_height), SCAN_PAGE};
}

// Applies a scan to the session's wallet: in place for a plaintext wallet,
// on a copy that the Vault commits otherwise.
types::Result<std::uint32_t, SessionError> apply_scan(
    WalletState& state, const std::function<types::Result<std::uint32_t, wallet::WalletError>(wallet::Wallet&)>& scan) {
    // The callback given to change() has no value of its own to return, so the count leaves
    // through this variable; it is returned only once change() has succeeded.
    std::uint32_t found = 0;
    CV_TRY(state.change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
        auto r = scan(w);
        if (!r) return types::fail(SessionError::of(r.error()));
        found = *r;
        return {};
    }));
    return found;
}

types::Result<ScanOutcome, SessionError> archive_path(WalletState& state, node::NodeState& node,
                                                      const std::optional<consensus::Checkpoint>& pin);

}  // namespace

// Makes a second wallet by exporting the session's wallet and importing the result, so a scan can
// work on the copy. The exported bytes stay in the candidate as its baseline, the exact state the
// copy was made from.
types::Result<ScanCandidate, SessionError> scan_candidate(const WalletState& state) {
    auto w = state.wallet();
    if (!w) return types::fail(std::move(w).error());
    ScanCandidate c;
    c.baseline = (*w)->export_state();
    // A view into the baseline buffer, not another copy of the wallet's contents; the buffer must
    // stay in place until the import has read it.
    const std::string_view text(reinterpret_cast<const char*>(c.baseline.data()), c.baseline.size());
    auto copy = wallet::Wallet::import_own_state(text);
    if (!copy) return types::fail(SessionError::of(copy.error()));
    c.session.backend = std::move(*copy);
    return c;
}

// Byte equality of two exports. The size test runs first so memcmp never reads past the shorter
// buffer, and two empty buffers compare equal without handing memcmp pointers that may be null.
bool same_export(const crypto::SecretBuffer& a, const crypto::SecretBuffer& b) noexcept {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

types::Result<ScanOutcome, SessionError> scan_without_relay(WalletState& state, node::NodeState& node,
                                                            std::uint64_t page_limit) {
    return scan_without_relay_with_pin(state, node, page_limit, std::nullopt);
}

// Runs one page per round and works out the wallet's position afresh each time, since both the
// archive and the page scan move it. The flag in the outcome is true only when the page limit
// stopped the scan after a full page, so blocks may remain. An error in a later round leaves the
// pages applied before it in the wallet.
types::Result<ScanOutcome, SessionError> scan_without_relay_with_pin(WalletState& state, node::NodeState& node,
                                                                     std::uint64_t page_limit,
                                                                     const std::optional<consensus::Checkpoint>& pin) {
    // A limit of 0 counts as 1, so a call always tries at least one page.
    const std::uint64_t limit = std::max<std::uint64_t>(page_limit, 1);
    std::uint32_t found = 0;
    std::uint64_t page = 0;
    for (;;) {
        auto w = state.wallet();
        if (!w) return types::fail(std::move(w).error());
        const Start start = start_of(**w);
        const std::uint64_t s = start.height;
        const bool anchored = !(*w)->db.scanned_tip.empty();
        const bool history = has_scan_history(**w);

        // Read under a short hold of its own, because archive_path takes the same lock and does
        // lengthy file work.
        std::uint64_t first = 0;
        {
            PoisonLock g(node.mu);
            if (g.poisoned()) return types::fail(poisoned());
            if (node.inner.loading) return types::fail(loading());
            first = node.inner.chain.first_height;
        }
        // A checkpoint-started node whose wallet already took the archive:
        // its anchor is the block just below the first body.
        const bool resume = anchored && s != std::numeric_limits<std::uint64_t>::max() && first == s + 1;
        // The wallet needs blocks the node no longer keeps. After the archive is taken the round
        // starts over without counting a page, and the wallet's new position should then meet the
        // resume condition; a wallet that already has history is refused by archive_path.
        if (s < first && !resume) {
            auto r = archive_path(state, node, pin);
            if (!r) return types::fail(std::move(r).error());
            found = add_saturating(found, r->found);
            continue;
        }

        std::vector<consensus::Block> blocks;
        std::uint64_t tip = 0;
        {
            PoisonLock g(node.mu);
            if (g.poisoned()) return types::fail(poisoned());
            node::NodeInner& n = node.inner;
            if (n.loading) return types::fail(loading());
            // The tip, the anchor's hash and the blocks are read under one hold, so they describe
            // the same chain.
            tip = tip_height(n.chain);
            // Only a wallet with history is refused here. One without it may have a birth height
            // above the tip and simply gets no blocks yet.
            if (tip < s && history) {
                return types::fail(SessionError::text(fmt::format(
                    "The wallet already scanned height {}, but the node's current chain ends at {}. This is not a "
                    "completed scan. Wait for the node to catch up, or review the changed chain before rescanning.",
                    s, tip)));
            }
            const std::uint64_t f = n.chain.first_height;
            // Looks at first_height again because the lock was released after the first reading,
            // and bodies may have been pruned since.
            if (f != 0 && !resume && s < f) {
                return types::fail(SessionError::text(
                    fmt::format("this node is pruned; bodies start at height {}. Cannot rescan from {}. Use an "
                                "archive node or the light API",
                                f, s)));
            }
            // The body at s is not kept in this case, so the anchor is compared by hash alone.
            // Without this check, blocks of another branch could be joined to the outputs taken
            // from the checkpoint.
            if (resume) {
                const std::optional<types::Hash256> id = n.chain.hash_at(s);
                if (!id || id->fmt() != (*w)->db.scanned_tip) {
                    return types::fail(SessionError::text("checkpoint scan anchor changed"));
                }
            }
            // When resuming, the page starts at the first kept body, s + 1, as there is no body at
            // s to read again.
            blocks = n.chain.blocks_from(resume ? f : s, start.page);
        }
        // No blocks is a normal end only when the wallet stands at or above the tip; below it, the
        // node failed to serve heights it claims to have.
        if (blocks.empty()) {
            if (s < tip) {
                return types::fail(SessionError::text(fmt::format(
                    "the node stopped serving blocks at height {} while the scan was running, but its chain reaches "
                    "{}. The wallet has not seen everything and must not be treated as synced. Try again, or use an "
                    "archive node.",
                    s, tip)));
            }
            return ScanOutcome{found, false};
        }
        // Applied after the node lock is released, on copied blocks, so the node is not held up
        // while the wallet scans them.
        auto scanned = apply_scan(state, [&](wallet::Wallet& target) {
            return resume ? target.scan_blocks_after_checkpoint(blocks) : target.scan_blocks(blocks);
        });
        if (!scanned) return types::fail(std::move(scanned).error());
        found = add_saturating(found, *scanned);
        // Fewer blocks than asked for means the chain ended within this page. The single unbounded
        // page for a history without an anchor ends here too.
        if (blocks.size() < start.page) return ScanOutcome{found, false};

        // Fetched anew, since the change may have committed a different wallet object than the one
        // read at the top of the round.
        auto again = state.wallet();
        if (!again) return types::fail(std::move(again).error());
        // A full page has to raise the starting position; if it did not, the next round would read
        // the same blocks again without end.
        if (s >= std::max((*again)->db.scanned_to, (*again)->db.birth_height)) {
            return types::fail(SessionError::text(
                fmt::format("the scan position stayed at {} after reading {} blocks. Refusing to loop. This is a bug, "
                            "not a chain problem.",
                            s, blocks.size())));
        }
        // With a limit of 3, page runs through 0, 1 and 2, and the third full page returns here.
        if (page + 1 >= limit) return ScanOutcome{found, true};
        ++page;
    }
}

// Says true only on proof: the node still holds the body at the wallet's scanned height and that
// body fails the anchor check. Whatever prevents the comparison, such as a locked wallet session,
// a loading node or a body not in memory, gives false.
bool chain_moved_under_scan(const WalletState& state, node::NodeState& node) {
    auto w = state.wallet();
    if (!w) return false;
    const wallet::Wallet& wallet = **w;
    // History without an anchor leaves no recorded block to compare with.
    if (wallet.db.scanned_tip.empty() && has_scan_history(wallet)) return false;
    PoisonLock g(node.mu);
    if (g.poisoned() || node.inner.loading) return false;
    const consensus::Block* b = body_at(node.inner.chain, wallet.db.scanned_to);
    return b != nullptr && !wallet.check_scan_anchor(*b);
}

// The counterpart for a chain that became shorter: with scanned_to 500 and a tip of 480 there is
// no block at 500 to compare, so chain_moved_under_scan cannot notice it. Equal heights give
// false.
bool scanned_past_tip(const WalletState& state, node::NodeState& node) {
    auto w = state.wallet();
    if (!w || (*w)->db.scanned_tip.empty()) return false;
    PoisonLock g(node.mu);
    if (g.poisoned() || node.inner.loading) return false;
    const consensus::Chain& c = node.inner.chain;
    // A chain that holds nothing yet reports tip 0, which would make any wallet scanned above 0
    // look as if it had passed the tip.
    if (c.headers.empty() && c.blocks.empty() && c.first_height == 0) return false;
    return tip_height(c) < (*w)->db.scanned_to;
}

// Whether the node's view of the chain is firm enough to judge payments by. With live peers, their
// best height must be known and reached: a tip of 90 against a best of 100 is not settled, and
// neither is a best of 0. Without peers, only a Devnet node that has recorded no peer height
// qualifies.
bool settled(const node::StatusSnap& s, types::NetworkId network) noexcept {
    if (s.loading || s.reorg_in_flight || s.stalled_on_fork || s.blocks_behind != 0) return false;
    if (s.live_peers > 0) return s.best_peer_height != 0 && s.tip_height >= s.best_peer_height;
    return network == types::NetworkId::Devnet && s.best_peer_height == 0;
}

namespace {

// settled() read from the node state itself; the node lock is held.
bool settled_locked(node::NodeState& node) REQUIRES(node.mu) {
    node::NodeInner& n = node.inner;
    node::StatusSnap s;
    s.loading = n.loading;
    // The flag sits behind a pointer that may be empty, which counts as no reorganisation.
    s.reorg_in_flight = n.reorg_in_flight && n.reorg_in_flight->load();
    s.stalled_on_fork = n.stalled_on_fork.load();
    // The hook is optional and is not asked while loading; its number counts only when the first
    // member of the pair is true.
    if (!n.loading && node.services->catchup_behind) {
        const auto behind = node.services->catchup_behind(n);
        s.blocks_behind = behind.first ? behind.second : 0;
    }
    if (node.services->live_sessions) s.live_peers = node.services->live_sessions(n);
    s.best_peer_height = n.best_peer_height;
    s.tip_height = tip_height(n.chain);
    return settled(s, n.network);
}

}  // namespace

// Rebuilds the wallet's history from its birth height, for one of two reasons that never apply
// together: the anchor block was replaced, or the chain now ends below the scanned height. All
// pages are gathered in a BlockScan first, and each refusal returns before finish() is called on
// the wallet.
types::Result<ScanOutcome, SessionError> reconcile(WalletState& state, node::NodeState& node) {
    const bool moved = chain_moved_under_scan(state, node);
    const bool past = !moved && scanned_past_tip(state, node);
    if (!moved && !past) return types::fail(SessionError::text(std::string(NOTHING_TO_RECONCILE_TEXT)));

    std::uint32_t found = 0;
    CV_TRY(state.change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
        const std::uint64_t birth = w.db.birth_height;
        wallet::BlockScan scan(w, past);
        std::optional<types::Hash256> last_id;
        std::uint64_t next = birth;
        std::optional<std::uint64_t> first_seen;
        std::uint64_t last_height = 0;
        bool any = false;
        for (;;) {
            std::vector<consensus::Block> page;
            {
                PoisonLock g(node.mu);
                if (g.poisoned()) return types::fail(poisoned());
                node::NodeInner& n = node.inner;
                if (n.loading) return types::fail(loading());
                const std::uint64_t f = n.chain.first_height;
                if (f != 0 && birth < f) {
                    return types::fail(SessionError::text(
                        fmt::format("This node is pruned; bodies start at height {}. Reconciling needs the history "
                                    "from {}. Use an archive node.",
                                    f, birth)));
                }
                page = n.chain.blocks_from(next, SCAN_PAGE);
            }
            // Reached when the chain's length fills the last page exactly, so the page after it
            // comes back empty.
            if (page.empty()) break;
            // The pages are read under separate holds: each must continue
            // the one before, or the chain changed between them.
            if (last_id && page.front().header.prev_hash != *last_id) {
                return types::fail(
                    SessionError::text("The chain changed while the wallet history was being rebuilt. It is tried "
                                       "again with the next pass."));
            }
            for (const consensus::Block& b : page) scan.add(b);
            if (!first_seen) first_seen = page.front().header.height;
            last_height = page.back().header.height;
            last_id = page.back().hash();
            any = true;
            // A short page is the chain's last. The test for the maximum height keeps last_height
            // + 1 from wrapping to 0 and starting the walk again.
            if (page.size() < SCAN_PAGE || last_height == std::numeric_limits<std::uint64_t>::max()) break;
            next = last_height + 1;
        }
        if (past) {
            // Rebase: the rules of Wallet::rebase_on_shorter_chain.
            if (!any)
                return types::fail(SessionError::of(wallet::WalletError::of(wallet::WalletErrorKind::RebaseEmpty)));
            // The blocks must begin at the birth height or at 0. With birth 100, a first block at
            // 130 would leave a gap of 30 heights, so it is refused with both numbers in the
            // error.
            if (*first_seen != 0 && *first_seen != birth) {
                wallet::WalletError e = wallet::WalletError::of(wallet::WalletErrorKind::RebaseStart);
                e.a = birth;
                e.b = *first_seen;
                return types::fail(SessionError::of(e));
            }
            // The chain can grow while its pages are being read. Once it reaches scanned_to again
            // it is no longer a shorter chain, and the rebase is refused.
            if (last_height >= w.db.scanned_to) {
                wallet::WalletError e = wallet::WalletError::of(wallet::WalletErrorKind::RebaseNotShorter);
                e.a = last_height;
                e.b = w.db.scanned_to;
                return types::fail(SessionError::of(e));
            }
        } else if (auto anchor = scan.check_anchor(w); !anchor) {
            return types::fail(SessionError::of(anchor.error()));
        }
        auto r = scan.finish(w);
        if (!r) return types::fail(SessionError::of(r.error()));
        found = *r;
        return {};
    }));
    return ScanOutcome{found, false};
}

// Passes only when the wallet has scanned exactly up to the node's tip and on the same branch. It
// takes no lock, so the caller must hold the node lock for as long as it relies on the answer.
types::Result<void, SessionError> require_canonical_scan(const wallet::Wallet& w, const node::NodeInner& n) {
    if (n.loading) return types::fail(loading());
    const std::uint64_t m = std::max(w.db.scanned_to, w.db.birth_height);
    const std::uint64_t tip = tip_height(n.chain);
    if (m != tip) {
        return types::fail(SessionError::text(fmt::format(
            "Wallet scan is at height {}, but the node is at {}. Finish scanning the current chain before sending. "
            "If the node is behind, wait for it to catch up; if its history changed, review the rescan warning.",
            m, tip)));
    }
    // Equal heights do not prove equal chains, since two branches can both end at 500; the block
    // itself has to match the wallet's anchor.
    const consensus::Block* b = body_at(n.chain, w.db.scanned_to);
    if (b == nullptr) return types::fail(SessionError::text(std::string(NO_ANCHOR_TEXT)));
    if (auto r = w.check_scan_anchor(*b); !r) return types::fail(SessionError::of(r.error()));
    return {};
}

namespace {

// Whether the chain can never confirm a pending send: an input is gone, or
// its saved transaction fails a rule no later height cures with one of the
// three errors that mean the transaction itself is bad. Anything else
// (a time lock, an immature input, no readable transaction) keeps it.
bool impossible(const wallet::HistoryEntry& h, const consensus::Chain& chain) {
    // One missing input is enough, as a transaction must spend all of its inputs.
    for (const wallet::Bytes32& c : h.spent_commits) {
        if (!chain.state.utxo.contains(crypto::Commitment{c})) return true;
    }
    if (!h.raw) return false;
    auto tx = codec::json::from_text<ledger::Transaction>(*h.raw);
    if (!tx) return false;
    const consensus::PendingCheck check = consensus::precheck_pending(chain, *tx);
    // A verdict of Never that comes without an error gives no ground to judge by, so the send is
    // kept.
    if (check.verdict != consensus::PendingVerdict::Never || !check.error) return false;
    using K = ledger::LedgerError::Kind;
    const K kind = check.error->kind;
    return kind == K::CoinbaseInMempool || kind == K::InvalidInputSignature || kind == K::Tx;
}

}  // namespace

// Holds the node lock from the first check until the release is committed, so the chain cannot
// change between judging a send and freeing its inputs. A node that is not settled, a scan that
// does not match the tip and a missing clock each give 0 and not an error: nothing can be judged
// now, and a later call may succeed.
types::Result<std::uint64_t, SessionError> release_impossible_sends(WalletState& state, node::NodeState& node,
                                                                    std::optional<std::uint64_t> now) {
    PoisonLock g(node.mu);
    if (g.poisoned()) return types::fail(poisoned());
    auto w = state.wallet();
    if (!w) return types::fail(std::move(w).error());
    if (!settled_locked(node)) return std::uint64_t{0};
    if (!require_canonical_scan(**w, node.inner)) return std::uint64_t{0};
    if (!now) return std::uint64_t{0};

    const consensus::Chain& chain = node.inner.chain;
    std::vector<std::string> ids;
    // Inputs of the doomed sends that still exist on the chain. If a send spent A and B and only A
    // is gone, B is put in this set, so the wallet can tell it from A.
    wallet::CommitSet still;
    for (const wallet::HistoryEntry& h : (*w)->db.history) {
        if (!h.is_pending_send() || h.spent_commits.empty() || h.memo == SWAP_LOCK_MEMO) continue;
        // The first test also protects the unsigned subtraction: a timestamp ahead of the clock
        // would wrap to an enormous age and pass as old. An age of exactly RELEASE_MIN_AGE is old
        // enough.
        if (h.timestamp >= *now || *now - h.timestamp < RELEASE_MIN_AGE) continue;
        if (!impossible(h, chain)) continue;
        ids.push_back(h.txid);
        for (const wallet::Bytes32& c : h.spent_commits) {
            if (chain.state.utxo.contains(crypto::Commitment{c})) still.insert(c);
        }
    }
    // Returns before change(), so a pass that finds nothing leaves the session untouched.
    if (ids.empty()) return std::uint64_t{0};
    std::size_t released = 0;
    CV_TRY(state.change([&](wallet::Wallet& target) -> types::Result<void, SessionError> {
        auto r = target.release_sends(ids, still);
        if (!r) return types::fail(SessionError::of(r.error()));
        released = *r;
        return {};
    }));
    if (released != 0)
        spdlog::warn("released {} pending payment(s) that the current chain can never confirm", released);
    return static_cast<std::uint64_t>(released);
}

// Hands the wallet's resendable transactions to the node again, once the scan is known to match
// the chain. Each result is dropped on purpose, so one refused transaction does not keep the rest
// from being submitted, and success here does not mean that any was accepted.
types::Result<void, SessionError> resend_pending(const wallet::Wallet& w, node::NodeState& node) {
    // The relay's writers start once the lock is let go.
    node::WriterStarts sends;
    {
        PoisonLock g(node.mu);
        if (g.poisoned()) return types::fail(poisoned());
        node::NodeInner& n = node.inner;
        if (n.loading) return types::fail(loading());
        const wallet::WalletFile& db = w.db;
        const bool fresh = db.scanned_to <= db.birth_height && db.scanned_tip.empty() && db.outputs.empty() &&
                           db.history.empty() && db.reserved.empty();
        // A wallet born above the tip has nothing to send, yet it would fail the scan check below
        // because its position and the tip differ. With birth 1000 and a tip of 900 this is a
        // plain success.
        if (fresh && db.birth_height > tip_height(n.chain)) return {};
        // The check is skipped only for an empty chain and a wallet without history, where there
        // is no block to match against.
        if (n.chain.block_count() != 0 || has_scan_history(w)) CV_TRY(require_canonical_scan(w, n));
        for (auto& [txid, tx] : w.resendable()) {
            const auto entry = std::find_if(db.history.begin(), db.history.end(),
                                            [&](const wallet::HistoryEntry& h) { return h.txid == txid; });
            // Swap locks are left out here, just as release_impossible_sends passes over them.
            if (entry != db.history.end() && entry->memo == SWAP_LOCK_MEMO) continue;
            (void)node::runtime::submit_tx(node, std::move(tx), sends);
        }
    }
    node::start_writers(sends);
    return {};
}

types::Result<void, SessionError> relay_pending(const WalletState& state, node::NodeState& node) {
    auto w = state.wallet();
    if (!w) return types::fail(std::move(w).error());
    return resend_pending(**w, node);
}

namespace {

// The node's scan archive, looked at without following links: the current
// name, else the older one; both present is ambiguous.
types::Result<std::filesystem::path, SessionError> archive_file(const std::filesystem::path& dir) {
    std::optional<std::filesystem::path> found;
    std::optional<std::filesystem::path> missing;
    for (const std::string_view name : {ARCHIVE_NAME, LEGACY_ARCHIVE_NAME}) {
        const std::filesystem::path path = dir / name;
        struct stat st {};
        // Only ENOENT means the name is absent. Any other error, such as a denied permission, ends
        // the search, so an unreadable current archive is not silently replaced by the older one.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return types::fail(SessionError::text(path.string() + ": " +
                                                      std::error_code(errno, std::generic_category()).message()));
            }
            // Holds the last absent name, so when neither exists the error names the second one
            // tried.
            missing = path;
            continue;
        }
        if (found) return types::fail(SessionError::text("ambiguous current and legacy scan archives"));
        found = path;
    }
    if (!found)
        return types::fail(SessionError::text(missing->string() + ": " +
                                              std::make_error_code(std::errc::no_such_file_or_directory).message()));
    // lstat describes a link itself and not its target, so a symbolic link fails the regular-file
    // test even if it points to a regular file.
    struct stat st {};
    if (::lstat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return types::fail(SessionError::text("checkpoint scan archive is not a regular file"));
    }
    // The lower bound is tested first, so a negative size never reaches the unsigned cast.
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > ARCHIVE_MAX_BYTES) {
        return types::fail(SessionError::text("checkpoint scan archive exceeds its bounded size"));
    }
    return *found;
}

// The archive's wallet outputs as the wallet library takes them, each with
// the time of its creation header; an output naming a height outside the
// header list is refused (the older JSON form arrives unchecked).
types::Result<std::vector<wallet::LightOutput>, SessionError> light_outputs(
    const storage::checkpoint::CheckpointSnapshot& s) {
    std::vector<wallet::LightOutput> out;
    out.reserve(s.utxos.size());
    for (const storage::checkpoint::CheckpointUtxo& u : s.utxos) {
        // Headers are indexed directly by height, so entry 0 has to be height 0. With 1000 headers
        // the highest usable height is 999.
        if (u.height >= s.headers.size()) {
            return types::fail(SessionError::text("checkpoint scan output has no creation header"));
        }
        const crypto::Output& o = u.output;
        wallet::LightOutput l;
        l.commit = types::to_hex(o.commit.bytes.data(), o.commit.bytes.size());
        l.ephemeral_pk = types::to_hex(o.ephemeral_pk.data(), o.ephemeral_pk.size());
        l.output_pk = types::to_hex(o.output_pk.data(), o.output_pk.size());
        l.payload = types::to_hex(o.payload.data(), o.payload.size());
        l.height = u.height;
        l.timestamp = s.headers[u.height].timestamp_unix;
        l.coinbase = o.features == crypto::OutputFeature::Coinbase;
        l.view_tag = o.view_tag;
        out.push_back(std::move(l));
    }
    return out;
}

// What the live chain must still agree on with the checkpoint chain.
struct CheckpointFacts {
    std::uint64_t length = 0;  // N: the first height above the checkpoint
    types::Hash256 id;
    types::Hash256 utxo_root;
    // Chosen for the checkpoint's height and used again for the live horizon, so both roots are
    // computed in the same form and can be compared.
    bool coinbase_leaves = false;
    crypto::Bytes32 kernel_sum{};
    consensus::Work work = 0;
};

types::Result<ScanOutcome, SessionError> archive_path(WalletState& state, node::NodeState& node,
                                                      const std::optional<consensus::Checkpoint>& pin) {
    auto w = state.wallet();
    if (!w) return types::fail(std::move(w).error());
    // The archive lists the unspent outputs at one height and not the payments that led there, so
    // it can only start a wallet that has no history.
    if (has_scan_history(**w)) {
        return types::fail(SessionError::text(
            "existing wallet history cannot be reconstructed from pruned bodies; use an archive node"));
    }
    const std::uint64_t birth = (*w)->db.birth_height;
    const std::uint64_t s = start_of(**w).height;
    std::filesystem::path dir;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::uint64_t first = 0;
    {
        // Copies what is needed and lets the lock go, so the archive is read and its chain rebuilt
        // without holding up the node. The live chain may move meanwhile, which is why it is
        // compared again further down.
        PoisonLock g(node.mu);
        if (g.poisoned()) return types::fail(poisoned());
        if (node.inner.loading) return types::fail(loading());
        dir = node.inner.datadir;
        network = node.inner.network;
        first = node.inner.chain.first_height;
    }
    if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(dir); !r) {
        return types::fail(SessionError::text(r.error().message()));
    }
    auto file = archive_file(dir);
    if (!file) return types::fail(std::move(file).error());

    // Opened without following links and checked again on the open file,
    // so a file swapped in after the look above is refused too.
    auto opened = storage::open_regular_for_read(*file, false);
    if (!opened) return types::fail(SessionError::text(opened.error().message()));
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0) {
        return types::fail(
            SessionError::text(file->string() + ": " + std::error_code(errno, std::generic_category()).message()));
    }
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > ARCHIVE_MAX_BYTES) {
        return types::fail(SessionError::text("checkpoint scan archive exceeds its bounded size"));
    }
    auto snapshot = storage::checkpoint::compact_wire_v3::read(
        storage::checkpoint::BufferedFileReader(std::move(opened).value(), ARCHIVE_BUFFER_BYTES));
    if (!snapshot) return types::fail(SessionError::text(snapshot.error().message()));
    // Has to run before the snapshot is moved into the chain builder below, which takes over its
    // contents.
    auto outputs = light_outputs(*snapshot);
    if (!outputs) return types::fail(std::move(outputs).error());

    auto built =
        pin ? storage::checkpoint::chain_from_checkpoint_snapshot_with_pin(std::move(snapshot).value(), network, *pin)
            : storage::checkpoint::chain_from_checkpoint_snapshot(std::move(snapshot).value(), network);
    if (!built) return types::fail(SessionError::text(built.error().message()));
    const consensus::Chain& c = *built;
    CheckpointFacts facts;
    facts.length = c.block_count();
    if (facts.length == 0) return types::fail(SessionError::text("invalid checkpoint height"));
    // Heights start at 0, so 1000 blocks end at height 999; the zero test above keeps this from
    // wrapping.
    const std::uint64_t height = facts.length - 1;
    facts.id = c.tip_hash();
    facts.coinbase_leaves = c.state.coinbase_leaves_at(height);
    facts.utxo_root = c.state.utxo.root_with(facts.coinbase_leaves);
    facts.kernel_sum = c.state.kernels.sum;
    facts.work = c.horizon_work;

    // The archive must end exactly where the live bodies begin, with no gap or overlap, and must
    // reach the wallet's starting height. A length of 1000 requires a first body at 1000 and a
    // wallet position of at most 999.
    if (first != facts.length || s > height) {
        return types::fail(SessionError::text("checkpoint does not cover the wallet's history"));
    }
    {
        PoisonLock g(node.mu);
        if (g.poisoned()) return types::fail(poisoned());
        node::NodeInner& n = node.inner;
        if (n.loading) return types::fail(loading());
        if (!n.chain.horizon) return types::fail(SessionError::text("pruned horizon is missing"));
        const ledger::LedgerState& h = *n.chain.horizon;
        // The tip hash, output root, kernel sum and work must all equal the live node's values at
        // the horizon. This ties the file's outputs to the chain the node follows now, after the
        // unlocked work above.
        const std::optional<types::Hash256> live = n.chain.hash_at(height);
        if (n.chain.first_height != facts.length || !live || *live != facts.id ||
            h.utxo.root_with(facts.coinbase_leaves) != facts.utxo_root || h.kernels.sum != facts.kernel_sum ||
            n.chain.horizon_work != facts.work) {
            return types::fail(SessionError::text("verified checkpoint no longer agrees with the live chain"));
        }
    }

    // Outputs created before the wallet's birth height are dropped, and one at that height is
    // kept. The loss does not affect the comparison, which used the rebuilt chain and not this
    // list.
    std::erase_if(*outputs, [&](const wallet::LightOutput& o) { return o.height < birth; });
    const std::string id = facts.id.fmt();
    // The checkpoint's height and hash go in with the outputs, as the scan loop needs them for an
    // anchor just below the first kept body.
    auto found = apply_scan(state, [&](wallet::Wallet& target) {
        return target.ingest_authenticated_checkpoint_outputs(*outputs, height, id);
    });
    if (!found) return types::fail(std::move(found).error());
    // The flag speaks for the archive alone. The scan loop reads only the count and then goes on
    // to the kept bodies.
    return ScanOutcome{*found, false};
}

}  // namespace

}  // namespace core::wallet_state
