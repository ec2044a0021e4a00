/*
 * Brings a node up in a fixed order: pick a chain, prune and save it, read the settings, fill the
 * shared state under its lock, then launch the workers and return the handle. Every error return
 * comes before the first worker is spawned, so a failed start leaves no worker running. When the
 * stored chain cannot be installed at once, a placeholder takes its place and the loader thread
 * does the rest, including opening the peer plane. State, stop, workers and tip signal are shared
 * pointers held by both the handle and the threads.
 */
#include <system_error>
#include <utility>

#include "crypto/pow.h"
#include "node/chain_save.h"
#include "node/node.h"
#include "storage/codec.h"

namespace node {

namespace {

NodeError store_error(const storage::StorageError& e) { return NodeError::text(NodeError::Kind::Store, e.message()); }

bool block_file_missing(const std::filesystem::path& dir) {
    const auto path = storage::ChainStore::blocks_path(dir);
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return ec || !std::filesystem::exists(st);
}

}  // namespace

types::Result<NodeHandle, NodeError> NodeHandle::start(NodeConfig config, StartOptions options) {
    const Logger log{options.log};

    // 1. A light API needs every body since genesis.
    if (config.prune && config.mobile_listen && !config.mobile_listen->empty()) {
        return types::fail(NodeError::of(NodeError::Kind::PrunedLightApi));
    }

    auto services = std::make_shared<const NodeServices>(std::move(options.services));
    auto state = std::make_shared<NodeState>(options.clocks, log, services);
    const storage::StoreOptions store = state->store_options();
    const std::filesystem::path& dir = config.datadir;

    // 2-4. Which chain can be installed now.
    const bool missing = block_file_missing(dir);
    const bool trusted = storage::ChainStore::is_own_file_trusted(dir);
    // A trusted file is loaded here, and a missing one costs no replay, so both are settled before
    // start returns. Only a file that exists but is not trusted gives false, which selects the
    // placeholder below and the loader thread in step 24.
    const bool load_now = trusted || missing;
    const std::optional<storage::MetaPeek> peek = storage::ChainStore::peek_meta(dir);

    // 5. The chain, or the placeholder that stands in while the loader runs.
    consensus::Chain chain;
    if (load_now) {
        auto loaded = storage::ChainStore::load_or_new(dir, config.network, store);
        if (!loaded) return types::fail(store_error(loaded.error()));
        chain = std::move(loaded).value();
    } else {
        auto fresh = consensus::Chain::new_fair(config.network);
        if (!fresh) return types::fail(NodeError::text(NodeError::Kind::Consensus, fresh.error().message()));
        chain = std::move(fresh).value();
    }

    // 6. Pruning keeps 500 bodies; a chain that lost some is saved at once.
    std::optional<std::uint64_t> prune_keep;
    // A chain whose first_height is above 0 has already lost bodies, so it stays in pruned mode
    // even when the setting is off: with first_height 1200 and prune false, prune_keep is still
    // set.
    if (config.prune || chain.first_height > 0) {
        auto dropped = chain.prune_keep(kPruneKeep);
        if (!dropped) return types::fail(NodeError::text(NodeError::Kind::Consensus, dropped.error().message()));
        if (*dropped > 0) {
            log.info("pruned " + std::to_string(*dropped) + " old block bodies (keeping " + std::to_string(kPruneKeep) +
                     ")");
            if (auto saved = storage::ChainStore::save(dir, chain, store); !saved) {
                return types::fail(store_error(saved.error()));
            }
        }
        prune_keep = kPruneKeep;
    }

    // 7. The genesis the peer directory is asked about.
    const std::string genesis_text = peek ? peek->genesis_hash : chain.genesis_hash.fmt();

    // 8. A new directory holds its genesis chain before start returns.
    if (missing) {
        if (auto saved = storage::ChainStore::save(dir, chain, store); !saved) {
            return types::fail(store_error(saved.error()));
        }
    }

    // 9. What status shows until the loader reports.
    std::string loading_tip;
    std::uint64_t loading_done = 0;
    if (peek) {
        // These describe the chain on disk, so during a replay status can show the stored tip and
        // block count instead of the placeholder's.
        loading_tip = peek->validated_tip;
        loading_done = peek->block_count;
    } else {
        loading_tip = chain.tip_hash().fmt();
        loading_done = chain_block_count(chain);
    }

    // 10. Shared objects.
    auto mining = std::make_shared<std::atomic<bool>>(config.mine);
    auto shutdown = std::make_shared<Shutdown>(options.clocks);
    auto workers = std::make_shared<Workers>(options.clocks, options.log);
    auto tip = std::make_shared<TipSignal>();

    // 11-14. Settings read at start.
    const std::size_t threads = mining_threads_from(options.env("CV_MINING_THREADS"), crypto::pow::default_threads());
    std::vector<std::string> book;
    if (services->load_known_peers) book = services->load_known_peers(dir);
    std::vector<std::string> book_again;
    if (services->load_known_peers) book_again = services->load_known_peers(dir);
    const std::uint16_t listen_port = listen_port_of(config.listen, config.network);

    // 15. Times.
    const std::uint64_t started_at = options.clocks.wall();
    const std::uint64_t hold_since = options.clocks.wall();
    const std::uint64_t last_clock = options.clocks.wall();

    // 16. The proxy of outbound dials.
    std::optional<p2p::SocksProxy> proxy;
    if (services->parse_proxy) {
        auto parsed = services->parse_proxy(config.proxy);
        // A setting that does not parse fails the start. Going on with an empty proxy would let
        // the node dial directly although the user had asked for a proxy.
        if (!parsed) return types::fail(NodeError::text(NodeError::Kind::Proxy, parsed.error()));
        proxy = std::move(parsed).value();
    }

    // 17. The node state.
    const bool loading = !load_now;
    {
        // The whole of inner is filled in one locked block before any worker is spawned, so no
        // worker sees a half-built state. The lock is released at the end of the block, before the
        // services that take it themselves are launched.
        PoisonLock lock(state->mu);
        NodeInner& n = state->inner;
        n.prune_keep = prune_keep;
        // The chain moves into the state here, so whatever is derived from it, such as
        // genesis_text, loading_tip and loading_done, has to be computed earlier.
        n.chain = std::move(chain);
        n.datadir = dir;
        n.known_peers.insert(book.begin(), book.end());
        n.bootstrap_peers = bootstrap_peer_list(config.network, config.connect, book_again);
        // The same atomic also goes into the returned handle, so a switch made through either one
        // is seen by both; tip_signal is shared in the same way.
        n.mining = mining;
        n.tip_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
        n.hashes_total = std::make_shared<std::atomic<std::uint64_t>>(0);
        n.blocks_found = std::make_shared<std::atomic<std::uint64_t>>(0);
        n.reorg_in_flight = std::make_shared<std::atomic<bool>>(false);
        n.dial_via_proxy = std::make_shared<std::atomic<bool>>(false);
        n.mining_threads = std::make_shared<std::atomic<std::size_t>>(threads);
        n.workers = workers;
        n.tip_signal = tip;
        n.proxy = std::move(proxy);
        n.miner = config.miner;
        n.loading_tip = std::move(loading_tip);
        n.loading_done = loading_done;
        n.started_at = started_at;
        n.hold_since = hold_since;
        n.last_clock = last_clock;
        n.listen_port = listen_port;
        n.introducer = config.introducer;
        // True while the placeholder stands in. In that case book_loaded() is skipped below,
        // because the chain in memory is not what the files hold.
        n.loading = loading;
        n.network = config.network;
        // What was read (or written whole) above is what the files hold.
        if (load_now) book_loaded(n);
    }

    // 18. The RPC binding rule: a refusal is logged and the node runs on
    // without an RPC server.
    const RpcBinding rpc = rpc_binding_rule(config.rpc_listen, options.env);
    if (!rpc.allowed) log.error(rpc.refusal);

    // 19. RPC server.
    if (rpc.allowed && services->rpc_server) {
        RpcServerStart s{config.rpc_listen,
                         shutdown,
                         state,
                         workers,
                         rpc.token,
                         std::make_shared<std::atomic<std::uint64_t>>(0),
                         std::make_shared<std::atomic<std::uint64_t>>(0)};
        // The closure owns copies of the hook and its arguments, since it outlives this call. It
        // is mutable so that it can move s into the hook, which also means it can be run only
        // once.
        workers->spawn("rpc server", [run = services->rpc_server, s = std::move(s)]() mutable { run(std::move(s)); });
    }

    // 20. Light API.
    if (config.mobile_listen && !config.mobile_listen->empty() && services->light_api) {
        // Only the exact text "1" turns the trust on; an unset variable, "true" or "01" leaves it
        // off.
        LightApiStart s{*config.mobile_listen, state, shutdown, workers,
                        options.env("CORVANTIS_TRUST_LOOPBACK_PROXY") == std::optional<std::string>("1")};
        workers->spawn("light api", [run = services->light_api, s = std::move(s)]() mutable { run(std::move(s)); });
    }

    // 21. Peer directory.
    if (services->privacy_lockdown && services->privacy_lockdown()) {
        // Lockdown is asked first, so a configured peers_url has no effect under it. Without
        // lockdown, a missing address or an empty hook skips the directory with no log line.
        log.warn("privacy lockdown: direct HTTPS peer directory disabled");
    } else if (auto url = peer_directory_address(config.peers_url, config.network); url && services->peer_directory) {
        PeerDirectoryStart s{std::move(*url), genesis_text, state, shutdown};
        workers->spawn("peer directory",
                       [run = services->peer_directory, s = std::move(s)]() mutable { run(std::move(s)); });
    }

    // 22-23. The periodic loops.
    workers->spawn("persistence loop", [state, shutdown] { persist_loop(state, shutdown); });
    // Both loops hold their own references to the state and the stop, so these objects stay alive
    // until the loops end, even if the handle is gone by then.
    workers->spawn("clock watcher", [state, shutdown] { clock_watch(state, shutdown); });

    // 24. The loader, which opens the peer plane after its replay, or the
    // peer plane now.
    if (loading) {
        // The loader gets the listen address and the miner flag because it opens the peer plane
        // itself once the replay is done. Opening it here as well would start the plane twice,
        // hence the else.
        LoaderStart s{dir, config.network, config.listen, config.miner.has_value(), state, shutdown, workers};
        workers->spawn("chain loader", [s = std::move(s)]() mutable { chain_loader(std::move(s)); });
    } else if (services->open_peer_plane) {
        services->open_peer_plane(PeerPlaneStart{state, config.listen, config.miner.has_value(), shutdown, workers});
    }

    // 25.
    NodeHandle h;
    // dir is a reference to config.datadir, so this move must come after its last use; the state
    // and the loader hold copies of the path.
    h.datadir = std::move(config.datadir);
    h.inner = std::move(state);
    h.mining = std::move(mining);
    h.tip = std::move(tip);
    h.stop = std::move(shutdown);
    h.workers = std::move(workers);
    return h;
}

}  // namespace node
