// What start hands to the layers built on the runtime, and when: the RPC
// server under its binding rule, the light API, the peer directory, the
// proxy parser and the peer book.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "devnet/node_fixture.h"
#include "node/node.h"

namespace {

using node::NodeHandle;
using node_test::LogCapture;
using node_test::TempDir;
using types::NetworkId;

// What the services were started with, recorded from the node's threads.
struct Seen {
    // Each recording callback holds this while it appends. The tests read the lists without it,
    // once the node has stopped or its start has failed.
    std::mutex mu;
    std::vector<std::string> rpc;  // "<listen> <token or ->"
    std::vector<std::string> light_api;
    std::vector<std::string> directory;  // "<url> <genesis>"
};

// Builds a table whose three starters only write down their arguments, so no real server or
// directory client comes up and a public address in a test case is never bound. The callbacks hold
// the shared pointer by value, which keeps the record alive as long as the node keeps them. The
// other entries stay as a new NodeServices has them, unless a test fills them through adjust.
node::NodeServices recording(const std::shared_ptr<Seen>& seen) {
    node::NodeServices s;
    s.rpc_server = [seen](node::RpcServerStart r) {
        std::lock_guard lock(seen->mu);
        // A missing token is written as a dash, so a start without a token differs from one with a
        // token in the recorded text.
        seen->rpc.push_back(r.listen + " " + r.token.value_or("-"));
    };
    s.light_api = [seen](node::LightApiStart l) {
        std::lock_guard lock(seen->mu);
        seen->light_api.push_back(l.listen);
    };
    s.peer_directory = [seen](node::PeerDirectoryStart d) {
        std::lock_guard lock(seen->mu);
        seen->directory.push_back(d.url + " " + d.genesis_hex);
    };
    return s;
}

// Member order matters here: h is declared last because its initialiser calls start(), which
// already uses tmp, clock, log and seen. It is also destroyed first, while the directory, clock
// and log that the node was given still exist.
struct Started {
    TempDir tmp;
    node::ManualClock clock;
    LogCapture log;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    types::Result<NodeHandle, node::NodeError> h;

    Started(node::NodeConfig config, std::map<std::string, std::string> env,
            const std::function<void(node::NodeServices&)>& adjust = {})
        : h(start(std::move(config), std::move(env), adjust)) {}
    // Runs inside the constructor's initialiser list, so it may touch only members declared before
    // h. A failed start is kept in h as an error, not asserted here, so a test can examine it.
    types::Result<NodeHandle, node::NodeError> start(node::NodeConfig config, std::map<std::string, std::string> env,
                                                     const std::function<void(node::NodeServices&)>& adjust) {
        // Replaces whatever directory the config carried, so every node gets fresh storage under
        // its own temporary directory.
        config.datadir = tmp / "data";
        auto o = node_test::quiet_options(clock.clocks(), log, std::move(env));
        o.services = recording(seen);
        // The recording table is set first and adjust changes it afterwards; the other way round,
        // the assignment would wipe out the test's hooks. The check is needed because calling an
        // empty std::function throws.
        if (adjust) adjust(o.services);
        return NodeHandle::start(std::move(config), std::move(o));
    }
    // Stops the node, so every worker has run before the test looks.
    void stop() {
        // A fatal assertion returns only from stop(), which must therefore return void; the
        // calling test carries on with its next statement.
        ASSERT_TRUE(h.has_value());
        ASSERT_TRUE(h->shutdown().has_value());
    }
};

// The listen addresses are set again after the network changes, since the devnet config was built
// for another network's defaults. A test may still override them on the returned copy.
node::NodeConfig config_on(NetworkId network) {
    auto c = node_test::devnet_config({});
    c.network = network;
    c.listen = node::default_listen(network);
    c.rpc_listen = node::default_rpc_listen(network);
    return c;
}

// An empty want means the server must not be started. stop() asserts a running node in every case,
// so a refused binding leaves the node up without RPC instead of failing its start. A short token
// is refused even on loopback, and a token alone does not open a public address.
TEST(StartServices, RpcServerStartsOnlyWhenTheBindingRuleAllows) {
    const std::string token(40, 'k');
    struct Case {
        const char* name;
        const char* rpc_listen;
        std::map<std::string, std::string> env;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"loopback", "127.0.0.1:17883", {}, {"127.0.0.1:17883 -"}},
        {"loopback with token", "127.0.0.1:17883", {{"CV_RPC_TOKEN", token}}, {"127.0.0.1:17883 " + token}},
        {"short token", "127.0.0.1:17883", {{"CV_RPC_TOKEN", "short"}}, {}},
        {"public without switch", "0.0.0.0:17883", {{"CV_RPC_TOKEN", token}}, {}},
        {"public with switch and token",
         "0.0.0.0:17883",
         {{"CV_ALLOW_PUBLIC_RPC", "1"}, {"CV_RPC_TOKEN", token}},
         {"0.0.0.0:17883 " + token}},
    };
    for (const auto& c : cases) {
        auto config = config_on(NetworkId::Devnet);
        config.rpc_listen = c.rpc_listen;
        Started s(config, c.env);
        s.stop();
        EXPECT_EQ(s.seen->rpc, c.want) << c.name;
    }
}

// The built-in URL applies on mainnet but not on devnet, where only an explicit setting starts the
// directory. Settings are trimmed first: "  off " counts as off, and the spaces around the
// override URL are gone from the recorded start.
TEST(StartServices, PeerDirectoryFollowsTheNetworkTheSettingAndTheLockdown) {
    struct Case {
        const char* name;
        NetworkId network;
        std::optional<std::string> peers_url;
        bool lockdown;
        std::optional<std::string> want_url;
    };
    const Case cases[] = {
        {"mainnet default", NetworkId::Mainnet, std::nullopt, false, std::string(node::kPeerDirectoryUrl)},
        {"devnet default", NetworkId::Devnet, std::nullopt, false, std::nullopt},
        {"devnet override", NetworkId::Devnet, " https://peers.test/peers ", false, "https://peers.test/peers"},
        {"switched off", NetworkId::Mainnet, "  off ", false, std::nullopt},
        {"lockdown", NetworkId::Mainnet, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = config_on(c.network);
        config.peers_url = c.peers_url;
        Started s(config, {}, [&](node::NodeServices& svc) {
            // Copied into a local so that the hook stored in the node owns its value and holds no
            // reference to the table row.
            const bool on = c.lockdown;
            svc.privacy_lockdown = [on] { return on; };
        });
        ASSERT_TRUE(s.h.has_value()) << c.name << ": " << s.h.error().message();
        const std::string genesis = s.h->genesis_hex();
        s.stop();
        std::vector<std::string> want;
        if (c.want_url) want.push_back(*c.want_url + " " + genesis);
        EXPECT_EQ(s.seen->directory, want) << c.name;
        // Both "off" and the lockdown leave the directory list empty; this log line, expected once
        // or not at all, tells the two apart.
        EXPECT_EQ(s.log.count("privacy lockdown: direct HTTPS peer directory disabled"), c.lockdown ? 1u : 0u)
            << c.name;
    }
}

TEST(StartServices, LightApiStartsWhenConfigured) {
    auto config = config_on(NetworkId::Devnet);
    config.mobile_listen = "127.0.0.1:17999";
    Started s(config, {});
    s.stop();
    EXPECT_EQ(s.seen->light_api, std::vector<std::string>{"127.0.0.1:17999"});
}

// The proxy setting as every embedder's node keeps it: the parser is one of
// the default services, so the desktop's node holds the same proxy as the
// daemon's.
TEST(ProxySetting, EachSettingAsTheNodeKeepsIt) {
    // An empty kept with refused false means the setting is accepted and no proxy is used; with
    // refused true the parser must return an error.
    struct Case {
        std::optional<std::string> setting;
        std::optional<p2p::SocksProxy> kept;
        bool refused = false;
    };
    const p2p::SocksProxy tor_default{"127.0.0.1:9050", false};
    // Blank text counts as absent, and surrounding spaces are ignored. The words that switch the
    // proxy off are case-sensitive, so "OFF" is read as an address and refused, as is port 0.
    const std::vector<Case> cases{
        {std::nullopt, tor_default},
        {"", tor_default},
        {"  \t", tor_default},
        {"off", std::nullopt},
        {"none", std::nullopt},
        {"clearnet", std::nullopt},
        {" off ", std::nullopt},
        {" socks5h://127.0.0.1:9050 ", p2p::SocksProxy{"127.0.0.1:9050", true}},
        {"10.0.0.1:9050", p2p::SocksProxy{"10.0.0.1:9050", true}},
        {"OFF", std::nullopt, true},
        {"bad", std::nullopt, true},
        {"127.0.0.1:0", std::nullopt, true},
    };
    const auto parse = node::default_services().parse_proxy;
    ASSERT_TRUE(parse);
    for (const auto& c : cases) {
        const std::string name = c.setting ? "'" + *c.setting + "'" : "absent";
        auto kept = parse(c.setting);
        if (c.refused) {
            ASSERT_FALSE(kept) << name;
            EXPECT_EQ(kept.error(), "proxy must be host:port (Tor default is 127.0.0.1:9050)") << name;
            continue;
        }
        // Two layers are checked: this one says that parsing succeeded, and the optional inside
        // may still be empty, as it is for "off".
        ASSERT_TRUE(kept) << name << ": " << kept.error();
        EXPECT_EQ(*kept, c.kept) << name;
    }
}

// The recording table has no proxy parser, so the default one is put in; the proxy then comes from
// the parser's answer to an absent setting.
TEST(StartServices, WithoutProxyTextTheNodeHoldsTheTorDefault) {
    Started s(config_on(NetworkId::Devnet), {},
              [](node::NodeServices& svc) { svc.parse_proxy = node::default_services().parse_proxy; });
    ASSERT_TRUE(s.h.has_value());
    {
        node::PoisonLock lock(s.h->inner->mu);
        EXPECT_EQ(s.h->inner->inner.proxy, (p2p::SocksProxy{"127.0.0.1:9050", false})) << "marked as the default";
    }
    s.stop();
}

// There is no handle after a failed start, so stop() is not called. The saved chain and the empty
// RPC record together fix the order: disk work, then the proxy parser, then the services.
TEST(StartServices, ProxyParserErrorFailsStartAfterTheDiskWork) {
    auto config = config_on(NetworkId::Devnet);
    config.proxy = "bad";
    Started s(config, {}, [](node::NodeServices& svc) { svc.parse_proxy = node::default_services().parse_proxy; });
    ASSERT_FALSE(s.h.has_value());
    EXPECT_EQ(s.h.error().message(), "proxy must be host:port (Tor default is 127.0.0.1:9050)");
    EXPECT_TRUE(node_test::recorded_blocks(s.tmp / "data").has_value()) << "the fresh chain was saved first";
    EXPECT_TRUE(s.seen->rpc.empty()) << "nothing was started";
}

TEST(StartServices, PeerBookAndProxyGoIntoTheNodeState) {
    auto config = config_on(NetworkId::Devnet);
    config.connect = {"10.0.0.9:17893", "10.0.0.1:17893"};
    config.proxy = "socks5h://127.0.0.1:9150";
    config.listen = "[::]:9000";
    config.mine = true;
    config.introducer = true;
    Started s(config, {{"CV_MINING_THREADS", "+5"}}, [](node::NodeServices& svc) {
        svc.load_known_peers = [](const std::filesystem::path&) {
            return std::vector<std::string>{"10.0.0.1:17893", "10.0.0.2:17893"};
        };
        svc.parse_proxy = node::default_services().parse_proxy;
    });
    ASSERT_TRUE(s.h.has_value());
    {
        node::NodeState& st = *s.h->inner;
        node::PoisonLock lock(st.mu);
        EXPECT_EQ(st.inner.known_peers, (std::set<std::string>{"10.0.0.1:17893", "10.0.0.2:17893"}));
        auto boot = st.inner.bootstrap_peers;
        // Sorted on a copy, so the comparison does not depend on the order in which the two
        // sources were merged.
        std::sort(boot.begin(), boot.end());
        EXPECT_EQ(boot, (std::vector<std::string>{"10.0.0.1:17893", "10.0.0.2:17893", "10.0.0.9:17893"}));
        EXPECT_EQ(st.inner.proxy, (p2p::SocksProxy{"127.0.0.1:9150", true}));
        EXPECT_EQ(st.inner.listen_port, 9000);
        // The thread count comes from the environment, and a leading plus sign is accepted: "+5"
        // gives 5.
        EXPECT_EQ(st.inner.mining_threads->load(), 5u);
        EXPECT_TRUE(st.inner.introducer);
        // Pointers are compared, not values: the handle and the state must share one object, or a
        // change made through one would not be seen through the other.
        EXPECT_EQ(st.inner.mining.get(), s.h->mining.get()) << "the handle's switch is the state's";
        EXPECT_EQ(st.inner.tip_signal.get(), s.h->tip.get());
        EXPECT_EQ(st.inner.workers.get(), s.h->workers.get());
        // Exact equality works because the node was given this test's manual clock, and nothing
        // here moves it between the start and the check.
        EXPECT_EQ(st.inner.started_at, s.clock.wall());
        EXPECT_EQ(st.inner.hold_since, s.clock.wall());
        EXPECT_EQ(st.inner.last_clock, s.clock.wall());
        EXPECT_FALSE(st.inner.prune_keep.has_value());
    }
    EXPECT_TRUE(s.h->mining->load());
    s.stop();
    EXPECT_FALSE(s.h->mining->load()) << "the stop switches mining off";
}

TEST(StartServices, TheDefaultTableFillsEveryEntry) {
    // An empty entry is skipped without a word, so a hook that no layer
    // fills is a safeguard that never runs.
    const node::NodeServices s = node::default_services();
    // The table is written by hand, so an entry added to NodeServices goes unchecked until it gets
    // a row here.
    const std::pair<const char*, bool> entries[] = {
        {"rpc_server", bool(s.rpc_server)},
        {"light_api", bool(s.light_api)},
        {"peer_directory", bool(s.peer_directory)},
        {"parse_proxy", bool(s.parse_proxy)},
        {"open_peer_plane", bool(s.open_peer_plane)},
        {"privacy_lockdown", bool(s.privacy_lockdown)},
        {"load_known_peers", bool(s.load_known_peers)},
        {"persist_peers", bool(s.persist_peers)},
        {"recent_peer_versions", bool(s.recent_peer_versions)},
        {"fresh_reachable_count", bool(s.fresh_reachable_count)},
        {"catchup_behind", bool(s.catchup_behind)},
        {"live_sessions", bool(s.live_sessions)},
        {"take_sessions_for_disconnect", bool(s.take_sessions_for_disconnect)},
        {"publishable_peers", bool(s.publishable_peers)},
        {"announce_block", bool(s.announce_block)},
        {"request_blocks_from", bool(s.request_blocks_from)},
        {"announce_tip", bool(s.announce_tip)},
    };
    for (const auto& [name, set] : entries) EXPECT_TRUE(set) << name;
}

TEST(StartServices, TheDefaultPeerBookFileIsWrittenAndReadBack) {
    TempDir tmp;
    const std::filesystem::path dir = tmp / "book";
    std::filesystem::create_directories(dir);
    const node::NodeServices s = node::default_services();
    node::NodeInner n;
    n.network = NetworkId::Devnet;
    n.bootstrap_peers = {"10.0.0.9:17893"};
    n.confirmed_peers = {"10.0.0.7:17893"};
    n.known_peers = {"10.0.0.5:17893"};  // heard of, never confirmed: not kept
    // persist_peers touches no file itself; it returns the write as a function for the caller to
    // run later. Loading before that finds no book and gives an empty list, not an error.
    const std::function<void()> write = s.persist_peers(n, dir);
    EXPECT_EQ(s.load_known_peers(dir), std::vector<std::string>{}) << "written before the write was run";
    ASSERT_TRUE(write);
    write();
    EXPECT_EQ(s.load_known_peers(dir), (std::vector<std::string>{"10.0.0.7:17893", "10.0.0.9:17893"}));
    EXPECT_EQ(n.confirmed_peers, std::set<std::string>{"10.0.0.7:17893"}) << "the book went back into the state";
}

// With prune set, the state holds a keep count of 500; without it, the count stays empty, as the
// peer book test checks.
TEST(StartServices, PruningKeepsFiveHundredBodies) {
    auto config = config_on(NetworkId::Devnet);
    config.prune = true;
    Started s(config, {});
    ASSERT_TRUE(s.h.has_value());
    {
        node::NodeState& st = *s.h->inner;
        node::PoisonLock lock(st.mu);
        EXPECT_EQ(st.inner.prune_keep, 500u);
    }
    s.stop();
}

}  // namespace
