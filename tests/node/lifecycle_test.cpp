// Start and stop of a node: the trusted, fresh and loading paths, the
// refusal before any disk work, the chain loader, and a stop that must end
// in time whatever the threads are doing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "consensus/replay.h"
#include "crypto/pow.h"
#include "devnet/node_fixture.h"
#include "node/node.h"
#include "storage/chain_store.h"

namespace {

using namespace std::chrono_literals;
using node::LogLevel;
using node::NodeError;
using node::NodeHandle;
using node_test::LogCapture;
using node_test::TempDir;

// Chain length the tests share: heights 0 to 5, so the tip height is 5 and the last block is
// blocks[5]. Several stop tests save only 5 blocks and add the sixth in memory; the count on disk
// afterwards, 6 or 5, tells whether the stop saved.
constexpr std::size_t kBlocks = 6;

// Services that only count what start and the loader asked of them.
struct Probe {
    // The service closures hold their own shared pointers to these, so a node thread that calls
    // one late does not depend on the Probe still being there.
    std::shared_ptr<std::atomic<int>> plane_opened = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> peers_saved = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> plane_listen = std::make_shared<std::string>();

    node::NodeServices services() const {
        node::NodeServices s;
        s.open_peer_plane = [opened = plane_opened, listen = plane_listen](node::PeerPlaneStart p) {
            *listen = p.listen;
            // The count goes up after the address is stored. The string itself is not atomic, so a
            // test must read a count of 1 before it reads the address.
            opened->fetch_add(1);
        };
        // persist_peers hands back the step that does the writing, and only running that step is
        // counted. A count of 0 therefore means nothing was written, even if the service was
        // called.
        s.persist_peers = [saved = peers_saved](node::NodeInner&, const std::filesystem::path&) {
            return std::function<void()>([saved] { saved->fetch_add(1); });
        };
        return s;
    }
};

// Replaces the whole service set with the probe's. A test that wants another service or log sink
// must change the returned options, not set them beforehand.
node::StartOptions options_with(const node::ManualClock& clock, const LogCapture& log, const Probe& probe) {
    auto o = node_test::quiet_options(clock.clocks(), log);
    o.services = probe.services();
    return o;
}

// A failed snapshot also gives false, so waiting for !loading can end on an error. Callers must
// take the snapshot again and check that it has a value.
bool loading(const NodeHandle& h) {
    auto s = h.status_snapshot();
    return s && s->loading;
}

TEST(NodeStart, FreshDirectoryIsReadyAndSavedBeforeStartReturns) {
    TempDir tmp;
    const auto dir = tmp / "fresh";
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(dir), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // Read straight after start with no waiting, so only a save made inside start can pass.
    EXPECT_EQ(node_test::recorded_blocks(dir), 0u) << "the genesis chain is on disk already";
    auto s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->loading);
    EXPECT_EQ(s->blocks, 0u);
    EXPECT_EQ(s->tip_hash, h->genesis_hex());
    EXPECT_EQ(probe.plane_opened->load(), 1) << "a ready node opens the peer plane at the end of start";
    EXPECT_EQ(*probe.plane_listen, "0.0.0.0:17893");
    // This message marks the background path; a count of 0 shows that start installed the chain
    // itself.
    EXPECT_EQ(log.count("loading chain from disk — RPC and the light API are already up"), 0u);
    EXPECT_TRUE(h->shutdown().has_value());
    EXPECT_EQ(probe.peers_saved->load(), 1);
}

TEST(NodeStart, TrustedChainIsInstalledAtOnce) {
    TempDir tmp;
    node_test::save_chain(tmp.path(), kBlocks);
    const auto chain = node_test::devnet_chain(kBlocks);
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    auto s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    // No polling here: a chain the node accepts as its own must be installed by the time start
    // returns, unlike the foreign chain further down.
    EXPECT_FALSE(s->loading);
    EXPECT_EQ(s->blocks, kBlocks);
    EXPECT_EQ(s->tip_hash, chain.tip_hash().fmt());
    EXPECT_EQ(probe.plane_opened->load(), 1);
    EXPECT_TRUE(h->shutdown().has_value());
    EXPECT_EQ(node_test::recorded_blocks(tmp.path()), kBlocks);
}

TEST(NodeStart, PrunedNodeRefusesTheLightApiBeforeTouchingTheDisk) {
    TempDir tmp;
    // A path inside the temporary directory that the test never creates, so finding it after the
    // refusal would mean start had reached the disk.
    const auto dir = tmp / "never-created";
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto config = node_test::devnet_config(dir);
    config.prune = true;
    config.mobile_listen = "127.0.0.1:0";
    auto refused = NodeHandle::start(config, options_with(clock, log, probe));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "a pruned node cannot serve the light API — phones scan from genesis and the bodies are gone. Run an "
              "archive node for --mobile-listen (seeds stay full)");
    EXPECT_FALSE(std::filesystem::exists(dir));

    // prune stays true and only the address changes, so the success below shows that the pair of
    // settings is refused, not pruning alone.
    config.mobile_listen = "";
    auto started = NodeHandle::start(config, options_with(clock, log, probe));
    ASSERT_TRUE(started.has_value()) << "an empty light-API address means none";
    EXPECT_TRUE(started->shutdown().has_value());
}

TEST(NodeStart, RefusedRpcBindingIsLoggedAndStartGoesOn) {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto o = options_with(clock, log, probe);
    std::atomic<int> rpc_started{0};
    // Captured by reference, which needs rpc_started to outlive the node: it is declared before h,
    // so h is destroyed first.
    o.services.rpc_server = [&](node::RpcServerStart) { rpc_started.fetch_add(1); };
    auto config = node_test::devnet_config(tmp.path());
    // The host name counts as non-loopback here; the check wants the literal address 127.0.0.1.
    config.rpc_listen = "localhost:17883";
    auto h = NodeHandle::start(config, std::move(o));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(log.has(LogLevel::Error,
                        "refusing to bind RPC to non-loopback address localhost:17883. Use 127.0.0.1, or set "
                        "CV_ALLOW_PUBLIC_RPC=1 together with CV_RPC_TOKEN (32+ characters); every request must "
                        "then carry \"auth\": \"<token>\""));
    EXPECT_TRUE(h->shutdown().has_value());
    // Counted after the stop, so a server started late by a background thread would show too.
    EXPECT_EQ(rpc_started.load(), 0);
}

TEST(NodeStart, ForeignChainLoadsInTheBackgroundAndStatusShowsItsRecord) {
    TempDir tmp;
    node_test::save_foreign_chain(tmp.path(), kBlocks);
    const auto chain = node_test::devnet_chain(kBlocks);
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto o = options_with(clock, log, probe);
    // The gate holds the loader at this message until released is set. Without it a replay of six
    // blocks could end before the first snapshot, and the checks on the loading state would depend
    // on timing.
    o.log = node_test::gated_sink(log, "loading chain from disk — RPC and the light API are already up",
                                  [released] { return released->load(); });
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), std::move(o));
    ASSERT_TRUE(h.has_value()) << h.error().message();

    // The loader stands before its replay: status shows the commit record.
    auto s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->loading);
    EXPECT_EQ(s->tip_hash, chain.tip_hash().fmt());
    EXPECT_EQ(s->blocks, kBlocks);
    EXPECT_EQ(s->tip_height, kBlocks - 1);
    // The commit record supplies the hash and the counts, while the timestamp and the supply check
    // have only placeholder values until the chain is installed; supply_invariant_ok turns true
    // below.
    EXPECT_EQ(s->tip_timestamp, 0u);
    EXPECT_FALSE(s->supply_invariant_ok);
    EXPECT_EQ(s->sync, (node::SyncState{0, false, 0}));
    EXPECT_EQ(probe.plane_opened->load(), 0) << "no peer plane while loading";

    released->store(true);
    ASSERT_TRUE(node_test::eventually([&] { return !loading(*h); }));
    // A separate wait, because the end of loading and the opening of the peer plane are two
    // events, and a snapshot may fall between them.
    ASSERT_TRUE(node_test::eventually([&] { return probe.plane_opened->load() == 1; }));
    s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->blocks, kBlocks);
    EXPECT_EQ(s->load_total, kBlocks);
    EXPECT_TRUE(s->supply_invariant_ok);
    EXPECT_EQ(log.count("no matching validation record — re-verifying proof of work for the whole chain"), 1u);
    EXPECT_EQ(log.count("chain ready (" + std::to_string(kBlocks) + " blocks, tip " + chain.tip_hash().fmt() +
                        ") — opening P2P"),
              1u);
    {
        // Scoped so that the node lock is given up before the stop, which needs the same lock to
        // save the chain.
        node::PoisonLock lock(h->inner->mu);
        EXPECT_EQ(h->inner->inner.ibd_cursor, kBlocks);
    }
    {
        node::PoisonLock lock(h->tip->mu);
        EXPECT_EQ(h->tip->generation, 1u) << "installing the chain is a tip change";
    }
    EXPECT_TRUE(h->shutdown().has_value());
    EXPECT_TRUE(storage::ChainStore::is_own_file_trusted(tmp.path())) << "the replayed chain was saved as ours";
}

TEST(NodeStart, StopDuringTheReplaySavesOnlyThePeerBook) {
    TempDir tmp;
    node_test::save_foreign_chain(tmp.path(), kBlocks);
    const std::string meta_before = storage_test::read_text(tmp / "chain-meta.json");
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto o = options_with(clock, log, probe);
    // The log sink must exist before start, but the stop object is known only after it. The
    // pointer begins as null, and the gate stays shut while it is null.
    auto handle_stop = std::make_shared<std::atomic<node::Shutdown*>>(nullptr);
    o.log = node_test::gated_sink(log, "loading chain from disk — RPC and the light API are already up", [handle_stop] {
        node::Shutdown* s = handle_stop->load();
        return s != nullptr && s->requested();
    });
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), std::move(o));
    ASSERT_TRUE(h.has_value());
    // Must come before shutdown: the loader stands at the gate until it can see the stop request
    // through this pointer, and the stop waits for the loader.
    handle_stop->store(h->stop.get());
    EXPECT_TRUE(h->shutdown().has_value());
    // The replay gives up at the stop instead of running to its end.
    EXPECT_EQ(log.count("shutdown requested while chain replay was failing"), 1u);
    EXPECT_EQ(probe.plane_opened->load(), 0);
    EXPECT_EQ(probe.peers_saved->load(), 1);
    EXPECT_EQ(storage_test::read_text(tmp / "chain-meta.json"), meta_before) << "the chain files were not written";
    // Backs up the text comparison: a save after a replay makes the directory trusted, as the
    // previous test shows, so an untrusted one was not saved again.
    EXPECT_FALSE(storage::ChainStore::is_own_file_trusted(tmp.path()));
}

TEST(NodeStart, ReplayErrorLeavesTheNodeLoadingWithTheError) {
    TempDir tmp;
    node_test::save_foreign_chain(tmp.path(), kBlocks);
    // Another network's record: the store refuses the directory.
    auto meta = storage::ChainStore::read_meta(tmp.path());
    ASSERT_TRUE(meta.has_value());
    // Only the network is changed and the record is written back in its own format, so it still
    // parses and the refusal comes from the mismatch.
    meta->network = types::NetworkId::Testnet;
    storage_test::write_text(tmp / "chain-meta.json", meta->serialize());

    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // start has already succeeded, since the load fails later on its own thread. Status reports
    // that failure through last_dial_error.
    ASSERT_TRUE(node_test::eventually([&] {
        auto s = h->status_snapshot();
        return s && s->last_dial_error.has_value();
    }));
    auto s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->loading);
    ASSERT_TRUE(s->last_dial_error->starts_with("chain load: ")) << *s->last_dial_error;
    bool logged = false;
    for (const auto& e : log.events()) {
        // "chain load: " is 12 characters long, so substr(12) leaves the bare error, which the log
        // carries behind its own prefix.
        logged |= e.level == LogLevel::Error && e.message == "chain load failed: " + s->last_dial_error->substr(12);
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(h->shutdown().has_value());
    EXPECT_EQ(probe.plane_opened->load(), 0);
}

// --- the stop ---------------------------------------------------------------

TEST(NodeStop, EndsInTimeWithASocketBlockedInReadAndAWorkerInANonceSearch) {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value());

    node_test::LoopbackPair pair;
    // Begins at 1 because read gives 0 at end of stream and -1 on error. A read that never came
    // back would leave 1 and fail the check below.
    auto read_result = std::make_shared<std::atomic<long>>(1);
    auto registered = std::make_shared<std::atomic<bool>>(false);
    h->workers->spawn("connection", [stop = h->stop, fd = pair.server, read_result, registered] {
        auto guard = node::Shutdown::track_socket(stop, fd);
        if (!guard) throw std::runtime_error(guard.error().message());
        // Set only once the socket is tracked, so the stop cannot begin before it knows of this
        // descriptor.
        registered->store(true);
        char buf[64];
        read_result->store(::read(fd, buf, sizeof buf));
    });
    auto hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    h->workers->spawn("search", [stop = h->stop, hashes] {
        const std::array<std::uint8_t, 32> preimage{};
        const auto found =
            crypto::pow::mine_counted(preimage, UINT64_MAX, 0, crypto::pow::params_for(types::NetworkId::Devnet),
                                      node::stop_test(stop), hashes.get());
        // Only the stop test should end this search. A find would throw, and the stop would then
        // report a failed worker.
        if (found) throw std::runtime_error("a nonce met an impossible difficulty");
    });
    ASSERT_TRUE(node_test::eventually([&] { return registered->load() && hashes->load() > 8; }));

    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = h->shutdown();
    // Measured on the real steady clock, because the node itself runs on a manual one.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_LE(read_result->load(), 0);
    EXPECT_EQ(h->stop->tracked(), 0u);
}

TEST(NodeStop, APanickedWorkerIsReportedAfterTheChainIsSaved) {
    TempDir tmp;
    node_test::save_chain(tmp.path(), kBlocks - 1);
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value());
    {
        node::PoisonLock lock(h->inner->mu);
        const auto& blocks = node_test::devnet_blocks(kBlocks);
        // The sixth block goes into memory only; the disk still records 5, so a count of 6 after
        // the stop proves that it saved.
        ASSERT_TRUE(consensus::apply_block_from_own_disk(h->inner->inner.chain, blocks[kBlocks - 1]));
    }
    h->workers->spawn("broken", [] { throw std::runtime_error("unexpected state"); });
    auto stopped = h->shutdown();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "node worker panicked during shutdown");
    EXPECT_EQ(node_test::recorded_blocks(tmp.path()), kBlocks) << "the chain was saved all the same";
    EXPECT_EQ(probe.peers_saved->load(), 1);
    bool reported = false;
    for (const auto& e : log.events()) {
        reported |= e.level == LogLevel::Error && e.message == "node worker panicked" &&
                    e.fields == std::vector<std::pair<std::string, std::string>>{{"worker", "broken"},
                                                                                 {"panic", "unexpected state"}};
    }
    EXPECT_TRUE(reported);
}

TEST(NodeStop, WorkerThatDiedHoldingTheNodeLockKeepsTheStopFromSaving) {
    TempDir tmp;
    node_test::save_chain(tmp.path(), kBlocks - 1);
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value());
    h->workers->spawn("half-way", [state = h->inner] {
        // The exception below unwinds through this lock, and that poisons the mutex: the state may
        // be half changed.
        node::PoisonLock lock(state->mu);
        const auto& blocks = node_test::devnet_blocks(kBlocks);
        // Returning without a throw leaves the lock unpoisoned, so a block that does not apply
        // shows up as a failed wait below.
        if (!consensus::apply_block_from_own_disk(state->inner.chain, blocks[kBlocks - 1])) return;
        throw std::runtime_error("died after changing the chain");
    });
    ASSERT_TRUE(node_test::eventually([&] { return h->inner->mu.poisoned(); }));
    auto snap = h->status_snapshot();
    ASSERT_FALSE(snap.has_value());
    EXPECT_EQ(snap.error().message(), "node state lock poisoned");

    auto stopped = h->shutdown();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "node state lock poisoned during shutdown");
    // Still 5 although the sixth block was applied in memory: state behind a poisoned lock is not
    // written, and neither is the peer book.
    EXPECT_EQ(node_test::recorded_blocks(tmp.path()), kBlocks - 1);
    EXPECT_EQ(probe.peers_saved->load(), 0);
}

TEST(NodeStop, ThreadThatIgnoresTheStopFailsItAfterTheDeadlineAndNothingIsSaved) {
    TempDir tmp;
    node_test::save_chain(tmp.path(), kBlocks - 1);
    node::ManualClock clock;
    LogCapture log;
    Probe probe;
    auto h = NodeHandle::start(node_test::devnet_config(tmp.path()), options_with(clock, log, probe));
    ASSERT_TRUE(h.has_value());
    {
        node::PoisonLock lock(h->inner->mu);
        const auto& blocks = node_test::devnet_blocks(kBlocks);
        ASSERT_TRUE(consensus::apply_block_from_own_disk(h->inner->inner.chain, blocks[kBlocks - 1]));
    }
    // Shared with the worker, which is still running when shutdown returns.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The clock is captured by value, yet ticking the copy moves the node's time as well. The
    // lambda is mutable so that it can change its copy.
    h->workers->spawn("stubborn", [stop = h->stop, clock, release]() mutable {
        node_test::eventually([&] { return stop->requested(); }, 20s);
        // From here on every reading of the node's monotonic clock moves it
        // 1 s forward, so the 15 s deadline passes after a few polls.
        clock.tick_on_read(1000ms);
        // Keeps the worker alive past the deadline until the test lets it go; the 20 s limit stops
        // a failed test from hanging on it.
        node_test::eventually([&] { return release->load(); }, 20s);
    });
    auto stopped = h->shutdown();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "node shutdown timed out with 1 workers running");
    EXPECT_EQ(node_test::recorded_blocks(tmp.path()), kBlocks - 1) << "the chain was not written";
    EXPECT_EQ(probe.peers_saved->load(), 0) << "nor the peer book";
    release->store(true);
    ASSERT_TRUE(node_test::eventually([&] {
        // A finished worker counts as outstanding until it is reaped, so each poll reaps before it
        // looks at the count.
        h->workers->reap_finished();
        return h->workers->outstanding() == 0;
    }));
}

}  // namespace
