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
#include <string>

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
