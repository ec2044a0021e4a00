// The running node.
//
// NodeHandle::start turns a NodeConfig into a running node: it opens the
// chain of the data directory (at once when the files are this
// installation's own or the directory is new; otherwise a genesis-only
// placeholder stands in while a background loader replays the stored
// chain), builds the locked node state and starts the node's threads in a
// fixed order. NodeHandle::shutdown stops every thread within 15 seconds
// and saves the chain and the peer book.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/checkpoints.h"
#include "node/adopt.h"
#include "node/bootstrap.h"
#include "node/clock.h"
#include "node/config.h"
#include "node/error.h"
#include "node/log.h"
#include "node/recovery.h"
#include "node/services.h"
#include "node/shutdown.h"
#include "node/state.h"
#include "node/status.h"
#include "node/thread_annotations.h"
#include "node/upnp.h"
#include "node/workers.h"
#include "p2p/dial.h"
#include "p2p/socks.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace node {

// What start takes besides the configuration; the defaults are the real
// clocks, environment, standard-error log and the services of this build.
struct StartOptions {
    Clocks clocks = system_clocks();
    EnvLookup env = process_env();
    LogSink log = stderr_log();
    NodeServices services = default_services();
};

// What the desktop's network screen shows of the peer plane, copied under
// one short hold of the node lock.
struct PeerView {
    std::vector<std::string> dial_targets;  // the book's dial targets, ascending by bytes
    std::uint16_t listen_port = 0;          // the P2P port this node announces
    // The proxy in force; `explicit_setting` false marks the built-in Tor
    // default, which a dial bypasses when nothing listens there.
    std::optional<p2p::SocksProxy> proxy;
};

inline constexpr const char* kAlreadyPruned =
    "already pruned — resync the chain from an archive node to store full history again";

inline constexpr std::chrono::seconds kPersistInterval{30};
inline constexpr std::chrono::seconds kClockTick{1};

class NodeHandle {
public:
    static types::Result<NodeHandle, NodeError> start(NodeConfig config, StartOptions options = {});

    // 64 lower-case hex digits of the genesis id. The genesis never changes,
    // so it is read even when the node lock is poisoned.
    std::string genesis_hex() const EXCLUDES(inner->mu);
    // Fails only when the node lock is poisoned.
    types::Result<StatusSnap, NodeError> status_snapshot() const EXCLUDES(inner->mu);
    // The message of a failed chain load; none while loading or once loaded.
    std::optional<std::string> load_failure() const EXCLUDES(inner->mu);
    // Stops the node and saves it. A worker that panicked is reported as an
    // error after the save; a deadline that passes, a poisoned node lock or
    // a failed chain save end the stop without saving.
    types::Result<void, NodeError> shutdown() EXCLUDES(inner->mu);
    // Moves the chain files aside into a new "chain-backup-" directory,
    // installs a fresh genesis chain, keeps mining off and asks every peer
    // for blocks from height 0. Gives the backup directory.
    types::Result<std::filesystem::path, recovery::RecoveryError> resync_chain() EXCLUDES(inner->mu);
    // Maps the P2P port on the router through UPnP on a worker of its own,
    // unless a proxy or the privacy lockdown keeps the address private.
    void enable_upnp() EXCLUDES(inner->mu);
    // The same with the router requests made by `client`.
    void enable_upnp_with(upnp::Client client) EXCLUDES(inner->mu);
    // Whether a checkpoint snapshot could be adopted now: a fresh mainnet
    // chain of at most one block, not loading, not mining, not stopping,
    // and no scan archive in the data directory. A poisoned lock says no.
    // Replays the block file in `dir` (nothing else there is trusted or
    // kept) and, when it carries more work, makes it the node's chain.
    types::Result<void, std::string> adopt_chain_archive(const std::filesystem::path& dir,
                                                         const bootstrap::Progress& progress) EXCLUDES(inner->mu);
    bool can_adopt_checkpoint_snapshot() const EXCLUDES(inner->mu);
    // Adds a peer the user typed: trimmed, checked for the host:port shape
    // and, without a proxy, looked up (refused under the privacy lockdown).
    // The lookup is made with the node lock released, but the call blocks
    // until the resolver answers: GUI code calls it off its GUI thread.
    types::Result<void, std::string> add_peer(std::string_view addr) EXCLUDES(inner->mu);
    // The same with the name lookup made by `resolve`.
    types::Result<void, std::string> add_peer_with(std::string_view addr, const p2p::Resolver& resolve)
        EXCLUDES(inner->mu);
    // On: the next saves keep 500 bodies, and the chain is pruned and saved
    // now (after the load, when the chain is still loading); the save's
    // error is the result. Off: refused once the chain has lost bodies.
    // Turning it on holds the node lock for a whole chain save, so only a
    // worker thread may call it, never a GUI thread.
    types::Result<void, std::string> set_pruning(bool on) EXCLUDES(inner->mu);
    // Parses a new proxy setting as start does and puts it in force for the
    // next dial; open connections stay. A refused text changes nothing.
    types::Result<void, std::string> set_proxy(std::optional<std::string_view> setting) EXCLUDES(inner->mu);
    // Fails only when the node lock is poisoned.
    types::Result<PeerView, std::string> peer_view() const EXCLUDES(inner->mu);
    // The CPU workers of the next mining cycle: 0 is taken as 1, more than
    // 64 as 64. A poisoned node lock changes nothing.
    void set_mining_threads(std::size_t n) EXCLUDES(inner->mu);
    // The GPU switch of the mining loop. Whether a GPU hasher can be built
    // is found out by the next cycle, which switches it off again if not.
    void set_gpu_mining(bool on);
    // Installs the snapshot file `source` against this build's pin and
    // swaps its chain in; gives the number of blocks adopted. The peers are
    // asked for what follows and told of the new tip.
    types::Result<std::uint64_t, AdoptError> adopt_checkpoint_snapshot(const std::filesystem::path& source)
        EXCLUDES(inner->mu);
    // The same against `pin`, with every change to the data directory
    // during the installation passed through `seam`.
    types::Result<std::uint64_t, AdoptError> adopt_checkpoint_snapshot_with_pin(const std::filesystem::path& source,
                                                                                const consensus::Checkpoint& pin,
                                                                                const storage::FileSeam& seam = {})
        EXCLUDES(inner->mu);

    std::filesystem::path datadir;
    std::shared_ptr<NodeState> inner;
    std::shared_ptr<std::atomic<bool>> mining;
    std::shared_ptr<TipSignal> tip;
    std::shared_ptr<Shutdown> stop;
    std::shared_ptr<Workers> workers;
};

// --- the node's background threads (each also callable for one pass) -------

// Every 30 s until the stop: the chain (unless loading) and the peer book.
void persist_loop(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown);
void persist_pass(NodeState& state) EXCLUDES(state.mu);

// Every second until the stop: the clock-jump test and the hash rate.
void clock_watch(std::shared_ptr<NodeState> state, std::shared_ptr<Shutdown> shutdown);
void clock_tick(NodeState& state) EXCLUDES(state.mu);

struct LoaderStart {
    std::filesystem::path datadir;
    types::NetworkId network = types::NetworkId::Devnet;
    std::string listen;
    bool has_miner = false;
    std::shared_ptr<NodeState> state;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<Workers> workers;
};

// Replays the stored chain, installs it and opens the peer plane.
void chain_loader(LoaderStart start);
// The loader's progress report.
void record_load_progress(NodeState& state, const Shutdown& shutdown, std::uint64_t done, std::uint64_t total)
    EXCLUDES(state.mu);

// The status snapshot of a node state.
types::Result<StatusSnap, NodeError> take_status(NodeState& state) EXCLUDES(state.mu);

}  // namespace node
