// The embedded node's start and stop. The start reads the disk (a legacy
// chain's trial load, the node's own start), so it runs on a one-shot
// thread and the frame collects its outcome; the stop runs when App is
// dropped, after the window closed.
#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "core/app/app.h"
#include "storage/chain_store.h"

namespace core {

namespace {

// Sent with the legacy flag set, so take_node turns it into both node_error and
// legacy_recovery_pending.
constexpr std::string_view LEGACY_TEXT = "Legacy pruned chain needs a backed-up resync";
// How long the drop waits for a start in flight before it stops the node.
constexpr std::chrono::seconds START_WAIT{15};

// The detached thread can outlive App, whose drop waits only START_WAIT, so the job carries its
// own path, launcher and share of the wallet instead of a pointer to App.
struct StartJob {
    std::filesystem::path data_dir;
    types::NetworkId network;
    bool have_lock;
    app::NodeInputs inputs;
    app::NodeSwitches switches;
    app::NodeLauncher launch;
    std::shared_ptr<WalletSession> wallet;
};

std::variant<app::StartedNode, NodeStartFailure> run_start(StartJob job) {
    if (storage::ChainStore::legacy_pruned_recovery_required(job.data_dir, job.network)) {
        bool migrates = false;
        // The lock is tested first: without it the old chain is not even loaded for a trial. Only
        // a held lock, a candidate chain and a successful load together let the start go on; any
        // other case ends in the legacy failure below.
        if (job.have_lock && storage::ChainStore::legacy_pruned_migration_candidate(job.data_dir, job.network)) {
            // A chain that loads is migrated in place by the node's loader.
            if (auto chain = storage::ChainStore::load_or_new(job.data_dir, job.network)) {
                migrates = true;
            } else {
                spdlog::warn("Legacy pruned migration refused: {}", chain.error().message());
            }
        }
        if (!migrates) return NodeStartFailure{std::string(LEGACY_TEXT), true};
    }
    {
        // Off the GUI thread, so this wait on the session never stalls a frame.
        WalletSession::Guard session = job.wallet->lock();
        // The payout address is read under the session mutex, and the guard's scope ends before
        // the launch, so a slow node start does not keep the wallet locked.
        job.inputs.payout = session->address();
    }
    // Replaces the prune value start_node copied from App with the one stored in the data
    // directory, false when load_flag falls back to its default.
    job.inputs.prune = app::load_flag(job.data_dir, "prune", false);
    auto started = job.launch(app::node_config(job.inputs), job.switches);
    if (!started) {
        spdlog::error("node failed to start: {}", started.error());
        return NodeStartFailure{std::move(started.error()), false};
    }
    return std::move(*started);
}

}  // namespace

// Each closure keeps its own share of the handle, so the node object lives as long as a copy of
// these operations does. Errors are reduced to their message text here; callers see no node error
// types.
NodeOps node_ops_of(const std::shared_ptr<node::NodeHandle>& handle) {
    NodeOps o;
    o.status = [handle]() -> types::Result<node::StatusSnap, std::string> {
        auto s = handle->status_snapshot();
        if (!s) return types::fail(s.error().message());
        return std::move(*s);
    };
    o.peer_view = [handle]() { return handle->peer_view(); };
    // This setter and the two for threads and GPU report success as soon as the call returns; they
    // carry a result only to fit the shape of NodeOps.
    o.set_mining = [handle](bool on) -> types::Result<void, std::string> {
        handle->mining->store(on);
        return {};
    };
    o.set_mining_threads = [handle](std::size_t n) -> types::Result<void, std::string> {
        handle->set_mining_threads(n);
        return {};
    };
    o.mining = [handle] { return handle->mining->load(); };
    o.set_gpu_mining = [handle](bool on) -> types::Result<void, std::string> {
        handle->set_gpu_mining(on);
        return {};
    };
    o.resync_chain = [handle]() -> types::Result<std::filesystem::path, std::string> {
        auto r = handle->resync_chain();
        if (!r) return types::fail(r.error().message());
        return std::move(*r);
    };
    o.add_peer = [handle](std::string_view addr, const p2p::Resolver& resolve) {
        return handle->add_peer_with(addr, resolve);
    };
    o.set_proxy = [handle](std::optional<std::string_view> setting) { return handle->set_proxy(setting); };
    return o;
}

// The count rises even when the call then does nothing: without a launcher, with a node present,
// or with a start still pending. node_starting is the mark of a pending start and stays set until
// take_node has collected the outcome.
void App::start_node() {
    ++node_starts;
    if (!launch || node || node_starting) return;
    StartJob job{data_dir,
                 network,
                 lock != nullptr,
                 app::NodeInputs{data_dir, network, args, env, proxy_text, prune, std::nullopt},
                 app::NodeSwitches{mining_threads, upnp, gpu_mining},
                 launch,
                 wallet};
    node_starting = std::make_shared<NodeStartSlot>();
    std::thread([job = std::move(job), slot = node_starting, wake = waker]() mutable {
        // The slow work runs before the slot's mutex is taken, so the frame's try-lock can fail
        // only during the short move. The notify serves the destructor's wait, the wake serves the
        // frame.
        auto outcome = run_start(std::move(job));
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->value = std::move(outcome);
        }
        slot->done.notify_all();
        wake->wake();
    }).detach();
}

void App::take_node() {
    if (!node_starting) return;
    std::unique_lock<std::mutex> g(node_starting->mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::optional<std::variant<app::StartedNode, NodeStartFailure>>& cell = node_starting->value;
    if (!cell) return;
    auto outcome = std::move(*cell);
    // The mutex lives inside the slot, so it is released before the reset below, which may destroy
    // the slot.
    g.unlock();
    node_starting.reset();
    if (auto* failed = std::get_if<NodeStartFailure>(&outcome)) {
        legacy_recovery_pending = failed->legacy;
        node_error = std::move(failed->message);
        return;
    }
    auto& started = std::get<app::StartedNode>(outcome);
    legacy_recovery_pending = false;
    node_error.reset();
    fast_start_offered = started.fast_start_offered;
    node = std::move(started.handle);
    node_ops = node_ops_of(node);
    // Comes after node is set, because the worker is built from the node's own state.
    sync_worker = std::make_unique<app::SyncWorker>(sync_shared(), node->inner, node->tip, waker);
}

app::SyncShared App::sync_shared() const {
    return app::SyncShared{wallet,    sync_signal,     sync_busy,      sync_hold,
                           scan_lock, reconcile_count, released_sends, rescan_running};
}

App::~App() {
    // A fast start in flight stops at its next chunk.
    fast_start_cancel->store(true);
    if (node_starting) {
        std::unique_lock<std::mutex> g(node_starting->mu);
        std::optional<std::variant<app::StartedNode, NodeStartFailure>>& cell = node_starting->value;
        // The predicate also covers an outcome stored before the wait began, when the notify has
        // already passed.
        node_starting->done.wait_for(g, START_WAIT, [&] { return cell.has_value(); });
        if (cell) {
            // A node that started but was never collected by take_node is picked up here, so that
            // the shutdown below reaches it.
            if (auto* started = std::get_if<app::StartedNode>(&*cell)) node = started->handle;
        }
    }
    // The operations hold shares of the handle; they go first, or node.reset() would leave the
    // node object alive.
    node_ops = NodeOps{};
    // The worker reads the node's state: it stops first.
    sync_worker.reset();
    if (node) {
        if (auto r = node->shutdown(); !r) spdlog::error("Core node shutdown failed: {}", r.error().message());
        node.reset();
    }
}

}  // namespace core
