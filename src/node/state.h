// The state of a running node behind its one lock.
//
// NodeState pairs the node lock with NodeInner, which it guards as a whole:
// every read or change of the chain, the mempool, the peer book or the
// status counters happens with the lock held, and the clang build checks
// that at every use. Members that threads also use without the lock (the
// mining switch, the tip epoch, the hash counter, ...) are shared atomics,
// reached through pointers copied out under the lock or handed to the
// thread at its start.
//
// Lock order: the node lock, then the session pool's lock, then the worker
// registry's lock; the tip signal's mutex is also taken inside the node
// lock. No lock is held across a dial, a read or a write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "consensus/mempool.h"
#include "crypto/keys.h"
#include "node/chain_save.h"
#include "node/clock.h"
#include "node/log.h"
#include "node/poison_mutex.h"
#include "node/shutdown.h"
#include "node/stateless_cache.h"
#include "node/status.h"
#include "node/thread_annotations.h"
#include "node/workers.h"
#include "p2p/session.h"
#include "p2p/socks.h"
#include "storage/chain_store.h"
#include "storage/error.h"
#include "types/hash256.h"
#include "types/network.h"
#include "types/result.h"

namespace node {

// Wakes the threads that wait for a new tip. The generation grows by one
// per tip change; a waiter compares it with the last one it saw.
struct TipSignal {
    PoisonMutex mu;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::condition_variable changed;

    void bump() EXCLUDES(mu);
    // Wakes every waiter without a new generation (the stop does this).
    void wake_all() { changed.notify_all(); }
};

// The chain's block count: the compact headers, or for a chain that keeps
// none the first stored height plus the bodies held.
std::uint64_t chain_block_count(const consensus::Chain& chain);
// The height after the last header, else after the last body, else 0;
// saturating.
std::uint64_t next_needed_height(const consensus::Chain& chain);

inline constexpr std::uint64_t kPruneKeep = 500;

// A download page that arrived before the pages below it, with the
// proof-of-work verdicts computed for its leading blocks.
struct IbdBatch {
    std::vector<consensus::Block> blocks;
    std::vector<std::optional<consensus::PowVerdict>> pow_verdicts;
    std::uint64_t bytes = 0;  // the blocks' estimated size
};

// A page this node asked a session for and is still waiting on.
struct PageWait {
    std::uint64_t asked_at = 0;   // wall seconds of the first unanswered request
    std::uint64_t claimed = 0;    // the height the peer claimed then
};

struct NodeInner {
    std::optional<std::uint64_t> prune_keep;  // bodies kept by persist
    consensus::Chain chain;                   // the genesis-only placeholder while loading
    consensus::Mempool mempool;
    std::filesystem::path datadir;            // target of every save

    // The peer book (kept and saved by the peer plane).
    std::set<std::string> known_peers;
    std::vector<std::string> bootstrap_peers;
    std::set<std::string> full_history_peers;
    std::set<std::string> confirmed_peers;
    std::set<std::string> removed_peers;
    std::map<std::string, std::uint64_t> reachable_at;
    std::map<std::string, std::uint64_t> probe_claims;
    std::map<std::string, std::string> peer_agents;
    std::map<std::string, std::uint64_t> peer_last_seen;
    std::map<std::string, std::string> session_addrs;  // session key -> dial address
    std::map<std::string, std::uint64_t> peer_heights; // session key -> reported height
    std::set<std::string> manual_peers;                 // added by hand, outside the gossip limit

    // The live peer sessions, and the peer plane's short-lived dial threads
    // alive now (dial-back probes, one-shot announcement dials).
    std::shared_ptr<p2p::SessionPool> sessions = std::make_shared<p2p::SessionPool>();
    std::shared_ptr<std::atomic<std::size_t>> probes_live = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> oneshot_dials = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> announce_writers = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> tx_writers = std::make_shared<std::atomic<std::size_t>>(0);
    std::weak_ptr<Shutdown> stop;  // set when the peer plane opens; its dials poll it

    std::shared_ptr<std::atomic<bool>> mining;
    std::shared_ptr<std::atomic<std::uint64_t>> tip_epoch;
    std::shared_ptr<std::atomic<std::uint64_t>> hashes_total;
    std::shared_ptr<std::atomic<std::uint64_t>> blocks_found;
    std::shared_ptr<std::atomic<bool>> reorg_in_flight;
    std::shared_ptr<std::atomic<bool>> dial_via_proxy;
    std::shared_ptr<std::atomic<std::size_t>> mining_threads;
    std::shared_ptr<Workers> workers;
    std::shared_ptr<TipSignal> tip_signal;

    // parent id -> waiting block; shared, so that a branch is taken out of
    // the store under the lock as pointers and copied after it
    std::map<types::Hash256, std::shared_ptr<const consensus::Block>> side_blocks;
    std::uint64_t side_bytes = 0;                            // estimated size of side_blocks
    // Ids of branch blocks and of replaced chain blocks let go of lately,
    // oldest first: a peer still building on one is not struck for it.
    std::deque<types::Hash256> recent_side_ids;
    // Proof-of-work verdicts of the branch a fork fetch checked last, with
    // the block and height it forks from: a fetch that starts over after a
    // failure does not hash those blocks again.
    types::Hash256 checked_fork;
    std::uint64_t checked_fork_height = 0;
    std::map<types::Hash256, consensus::PowVerdict> checked_pow;
    std::map<std::uint64_t, IbdBatch> ibd_buffer;            // early pages by first height
    std::uint64_t ibd_buffer_bytes = 0;
    // Pages read and checked while the page before them is applied; they
    // count against the early buffer's byte cap.
    std::uint64_t ibd_ahead_bytes = 0;
    std::map<std::string, PageWait> page_waits;              // session key -> unanswered request
    std::map<std::string, std::uint64_t> discredited;        // session key -> height it failed to serve
    std::map<std::string, std::uint64_t> reorg_fetch_started;
    std::map<std::string, std::uint64_t> reorg_fetch_barred;
    std::map<std::string, std::uint64_t> inbound_barred;  // remote IP -> end of its bar
    std::map<std::string, std::uint64_t> stem_embargo;  // txid -> embargo deadline
    // Where each embargoed transaction was stemmed last, for a session that
    // ends before the stem could have gone on (relay.h).
    struct StemRoute {
        std::string session;
        std::optional<std::string> origin;
        MonoTime sent;
    };
    std::map<std::string, StemRoute> stem_routes;  // txid -> its stem
    std::optional<std::string> upnp_status;
    // The SOCKS5 proxy of outbound dials, with whether it is the built-in
    // default (which a dial may bypass when nothing listens there).
    std::optional<p2p::SocksProxy> proxy;
    std::optional<crypto::Address> miner;

    std::string loading_tip;  // tip hex shown while loading
    std::optional<std::string> last_dial_error;
    // The last failed chain save's error, until a save succeeds; mining
    // holds meanwhile, since what it finds could not be kept.
    std::optional<std::string> last_save_error;
    // The chain the saves handed out hold, and the order they are written
    // in (chain_save.h).
    SaveBook save_book;
    std::shared_ptr<SaveQueue> save_queue = std::make_shared<SaveQueue>();
    // Set when the stored chain could not be loaded: the node then writes
    // nothing to the data directory, and its owner decides whether to stop.
    std::optional<std::string> load_error;

    std::uint64_t started_at = 0;
    std::uint64_t best_peer_height = 0;
    std::uint64_t best_peer_seen_at = 0;
    std::uint64_t hold_since = 0;
    std::uint64_t loading_done = 0;
    std::uint64_t loading_total = 0;
    std::uint64_t ibd_cursor = 0;
    std::uint64_t last_clock = 0;
    std::atomic<std::uint64_t> fork_rewind{0};
    std::atomic<std::uint64_t> hashes_sampled{0};
    std::uint64_t hashrate = 0;
    std::uint16_t listen_port = 0;
    // The listener is bound to a loopback address (a local test network):
    // loopback addresses from gossip are then worth dialling.
    bool listens_on_loopback = false;
    bool introducer = false;
    bool loading = false;
    bool relay_floor_active = false;
    types::NetworkId network = types::NetworkId::Devnet;
    std::atomic<bool> stalled_on_fork{false};
    std::uint8_t mining_hold = 0;  // 0 mining, 1 catching up, 2 no block template, 3 chain save failing
    LedgerFactsCache ledger_facts;  // what status derives from the ledger, per tip

    // Bookkeeping of every tip change: the one-time relay-floor sweep of the
    // mempool, the tip epoch (a running nonce search stops), the catch-up
    // grace, and the tip signal.
    void bump_tip(std::uint64_t now, const Logger& log);
    // Prunes to `prune_keep` when set, then saves the whole chain under the
    // node lock, after every save handed out before (begin_save for the
    // save whose writing waits until the lock is released).
    types::Result<void, storage::StorageError> persist(const Logger& log, const storage::StoreOptions& store);
};

struct NodeServices;

// The node lock and what it guards, plus what every node thread reads
// without it: the clocks, the log and the services of the later layers.
struct NodeState {
    NodeState(Clocks c, Logger l, std::shared_ptr<const NodeServices> s);

    mutable PoisonMutex mu;
    NodeInner inner GUARDED_BY(mu);
    // Downloaded runs of blocks are applied one at a time (apply_run). Taken
    // before `mu`, never while holding it.
    std::mutex apply_runs;

    const Clocks clocks;
    const Logger log;
    const std::shared_ptr<const NodeServices> services;
    // The verdicts of the context-free transaction rules; a lock of its own.
    const std::shared_ptr<runtime::StatelessCache> stateless_cache = std::make_shared<runtime::StatelessCache>();
    // The GPU switch of the mining loop, read without any lock, and the
    // count of GPU batches run.
    const std::shared_ptr<std::atomic<bool>> gpu_mining = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<std::uint64_t>> gpu_batches = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The chain store's events, forwarded to `log`.
    storage::StoreOptions store_options() const;
};

// After a forward jump of the wall clock: a running search stops, the
// peers' heights are forgotten and mining waits until a peer confirms the
// tip (or the catch-up grace runs out).
void apply_clock_jump(NodeInner& inner, std::uint64_t now, const Logger& log);

inline constexpr std::uint64_t kClockJumpSeconds = 61;

}  // namespace node
