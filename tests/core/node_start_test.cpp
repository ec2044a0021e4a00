// The embedded node: the start record from the command line, the
// environment and the settings; a real devnet node started off the GUI
// thread from a plaintext wallet's data directory, polled, resynced, and
// stopped and saved when App is dropped.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app_fixture.h"
#include "core/app/node_start.h"
#include "devnet/node_fixture.h"
#include "loopback_port.h"
#include "sync_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// The returned lookup owns the map, so it stays valid after the argument is gone. A name not in
// the map gives nullopt while one set to \"\" gives an empty string, a difference the proxy and
// peers-URL cases depend on.
app::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Builds the config from inputs alone, with no App and no node started. The defaults stand for a
// mainnet start with an empty environment and the proxy setting at its default.
node::NodeConfig config_for(Strings args, std::map<std::string, std::string> vars = {},
                            std::string proxy_text = std::string(app::DEFAULT_PROXY),
                            types::NetworkId network = types::NetworkId::Mainnet) {
    // The argument list includes the program name, so it goes in front of the flags each case
    // gives.
    args.insert(args.begin(), "corvantis-core");
    return app::node_config(app::NodeInputs{"/data", network, std::move(args), env_of(std::move(vars)),
                                            std::move(proxy_text), false, std::nullopt});
}

TEST(NodeConfig, ListenAddresses) {
    const struct {
        Strings args;
        types::NetworkId network;
        std::string listen, rpc;
    } cases[] = {
        {{}, types::NetworkId::Mainnet, "0.0.0.0:17891", "127.0.0.1:17881"},
        {{}, types::NetworkId::Devnet, "0.0.0.0:17893", "127.0.0.1:17883"},
        {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
         types::NetworkId::Mainnet,
         "127.0.0.1:1",
         "127.0.0.1:17881"},
        {{"--listen=127.0.0.1:3", "--rpc-listen=127.0.0.1:4"}, types::NetworkId::Mainnet, "127.0.0.1:3", "127.0.0.1:4"},
        {{"--listen"}, types::NetworkId::Mainnet, "0.0.0.0:17891", "127.0.0.1:17881"},  // last argument: no value
        {{"--listen", "-x"}, types::NetworkId::Mainnet, "0.0.0.0:17891", "127.0.0.1:17881"},
    };
    for (const auto& c : cases) {
        const node::NodeConfig cfg = config_for(c.args, {}, std::string(app::DEFAULT_PROXY), c.network);
        EXPECT_EQ(cfg.listen, c.listen) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cfg.rpc_listen, c.rpc) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cfg.network, c.network);
        EXPECT_FALSE(cfg.mine || cfg.introducer || cfg.mobile_listen);
    }
}

// Repeated --connect values add up, unlike --listen. SEED_NODE is split at commas, trimmed, and
// its blank pieces dropped: \" a:1 , ,b:2,, \" leaves a:1 and b:2. A --connect followed by another
// flag gives no peer.
TEST(NodeConfig, PeersFromConnectOrSeedNode) {
    const struct {
        Strings args;
        std::optional<std::string> seed_node;
        Strings peers;
    } cases[] = {
        {{"--connect", "a:1", "--connect", "b:2"}, std::nullopt, {"a:1", "b:2"}},
        {{"--connect=a:1,b:2"}, std::nullopt, {"a:1,b:2"}},  // command-line values are not split
        {{"--connect", "--listen", "127.0.0.1:5"}, std::nullopt, {}},
        {{}, " a:1 , ,b:2,, ", {"a:1", "b:2"}},
        {{}, " , ", {}},
        {{}, std::string("a:1,\xff"), {}},  // not UTF-8: ignored
        {{"--connect", "c:3"}, "a:1,b:2", {"c:3"}},  // any --connect value wins
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        // Added only when the case has a value, so the other cases see the variable as unset, not
        // as empty.
        if (c.seed_node) vars["SEED_NODE"] = *c.seed_node;
        EXPECT_EQ(config_for(c.args, vars).connect, c.peers) << ::testing::PrintToString(c.args);
    }
}

// A variable that is neither blank nor invalid UTF-8 wins and keeps its spaces; otherwise the
// setting's text is used, trimmed. Blank text, or text equal to the default endpoint, leaves the
// config's proxy unset.
TEST(NodeConfig, ProxyAndPeerDirectory) {
    const struct {
        std::optional<std::string> env;
        std::string text;
        std::optional<std::string> proxy;
    } cases[] = {
        {std::nullopt, "127.0.0.1:9050", std::nullopt},  // the node's own default: the same endpoint
        {std::nullopt, " 127.0.0.1:9051 ", "127.0.0.1:9051"},
        {" 10.0.0.1:9050 ", "off", " 10.0.0.1:9050 "},       // the variable verbatim
        {"   ", "off", "off"},                                // blank: the shown setting, as the page shows
        {"", "off", "off"},
        {std::string("\xff"), " clearnet ", "clearnet"},
        {std::nullopt, "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.env) vars["CORVANTIS_PROXY"] = *c.env;
        EXPECT_EQ(config_for({}, vars, c.text).proxy, c.proxy) << c.text;
    }
    // Here an empty variable is kept as an empty string, where the proxy treats it as blank and
    // falls back. Only an unset variable or one that is not UTF-8 gives nullopt.
    EXPECT_EQ(config_for({}).peers_url, std::nullopt);
    EXPECT_EQ(config_for({}, {{"CORVANTIS_PEERS_URL", ""}}).peers_url, "");
    EXPECT_EQ(config_for({}, {{"CORVANTIS_PEERS_URL", "off"}}).peers_url, "off");
    EXPECT_EQ(config_for({}, {{"CORVANTIS_PEERS_URL", "\xfe"}}).peers_url, std::nullopt);
}

// A plaintext wallet's data directory starts a real devnet node on
// loopback ports the OS gave.
class EmbeddedNode : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before going on.
        if (HasFatalFailure()) return;
        data.legacy();
        p2p_port = test_ports::free_loopback_port();
        rpc_port = test_ports::free_loopback_port();
        ASSERT_NE(p2p_port, 0);
        ASSERT_NE(rpc_port, 0);
    }
    // Every App a test builds gets the same directory and ports, so one must be dropped before the
    // next is constructed. The launcher can be replaced to test a start without a real node.
    std::unique_ptr<App> construct(std::map<std::string, std::string> vars,
                                   app::NodeLauncher launch = app::embedded_node()) {
        AppEnv env;
        env.env = env_of(std::move(vars));
        env.hardware_threads = 2;
        env.args = {"corvantis-core",
                    "--network",
                    "devnet",
                    "--listen",
                    "127.0.0.1:" + std::to_string(p2p_port),
                    "--rpc-listen",
                    "127.0.0.1:" + std::to_string(rpc_port)};
        env.launch = std::move(launch);
        return App::construct(ctx(), data.lock, DEVNET, env);
    }
    // Frames until `done`, each a quick pass that never waits on the start.
    template <class F>
    bool frames_until(App& a, F done) {
        // At most 1000 passes with a 10 ms sleep, so about ten seconds or a little more. The
        // condition is tested before each pass and once more on return, so one met in the last
        // pass still counts.
        for (int i = 0; i < 1000 && !done(); ++i) {
            const auto t = Clock::now();
            a.take_node();
            a.take_status(t);
            a.poll_status(t);
            // Measures the pass without its sleep: a call that blocked on the node's start would
            // go over the second.
            EXPECT_LT(Clock::now() - t, std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Belongs to the fixture while each App is a local of the test body, so the directory outlives
    // the App that uses it.
    DataDir data;
    std::uint16_t p2p_port = 0, rpc_port = 0;
};

TEST_F(EmbeddedNode, StartsOffTheGuiThreadWithTheDefaultProxyAndStopsWithTheDrop) {
    auto app = construct({});
    EXPECT_EQ(app->node_starts, 1u);
    EXPECT_FALSE(app->node);  // construct only started the start thread
    // Also ends on an error, so a failed start does not use up the whole wait, and the next
    // assertion has a message to print.
    ASSERT_TRUE(frames_until(*app, [&] { return app->node || app->node_error; }));
    ASSERT_TRUE(app->node) << *app->node_error;
    auto view = app->node->peer_view();
    ASSERT_TRUE(view && view->proxy);
    // With no CORVANTIS_PROXY set and the setting untouched, the node uses its own default
    // endpoint and does not mark it as an explicit choice.
    EXPECT_EQ(view->proxy->endpoint, "127.0.0.1:9050");
    EXPECT_FALSE(view->proxy->explicit_setting);
    EXPECT_EQ(view->listen_port, p2p_port);
    ASSERT_TRUE(frames_until(*app, [&] { return app->status && !app->status->loading; }));
    EXPECT_FALSE(app->fast_start_offered);  // devnet

    // The file is looked for right after this returns, so the save has to be finished within the
    // drop, not left to a background thread.
    app.reset();  // stops the node and saves it
    EXPECT_TRUE(fs::exists(data.dir / "chain-meta.json"));
}

TEST_F(EmbeddedNode, AResyncMovesTheChainAsideAndARestartFindsTheChain) {
    auto app = construct({{"CORVANTIS_PROXY", "off"}});
    ASSERT_TRUE(frames_until(*app, [&] { return app->status && !app->status->loading; }));
    // The directory started without a chain, so the tip at this point is the genesis block.
    const std::string genesis = app->status->tip_hash;
    app->resync_chain(ctx());
    // The resync runs beside the frames, so the test keeps passing frames until the running flag
    // falls before it looks at the result.
    ASSERT_TRUE(frames_until(*app, [&] { return !app->resync_running->load(); }));
    {
        // The message is shared with the resync's thread and is read under its mutex; one being
        // present would mean that the resync reported a problem. The inner block frees the lock
        // before the test goes on.
        const std::lock_guard<std::mutex> g(app->sync_signal->mu);
        EXPECT_FALSE(app->sync_signal->message) << *app->sync_signal->message;
    }
    std::size_t backups = 0;
    for (const auto& e : fs::directory_iterator(data.dir))
        if (e.path().filename().string().starts_with("chain-backup-")) ++backups;
    // Exactly one: the old chain was set aside, and once only.
    EXPECT_EQ(backups, 1u);
    // The second App uses the same directory and ports, so the first must have let go of them
    // before it starts.
    app.reset();

    auto again = construct({{"CORVANTIS_PROXY", "off"}});
    ASSERT_TRUE(frames_until(*again, [&] { return again->status && !again->status->loading; }));
    EXPECT_EQ(again->status->tip_hash, genesis);
}

TEST_F(EmbeddedNode, TheDropSavesAMinedChainAndARestartFindsIt) {
    // Six blocks are written before any App exists, so the first start already has to load a chain
    // from disk.
    node_test::save_chain(data.dir, 6);
    std::string tip;
    // The first run records the tip and the second must find the same one. The saved block count
    // is read after each drop, so a save that lost blocks shows in the run that caused it.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "restart");
        auto app = construct({{"CORVANTIS_PROXY", "off"}});
        ASSERT_TRUE(frames_until(*app, [&] { return app->status && !app->status->loading; }));
        EXPECT_EQ(app->status->blocks, 6u);
        if (run == 0) tip = app->status->tip_hash;
        EXPECT_EQ(app->status->tip_hash, tip);
        app.reset();  // stops the node and saves it
        EXPECT_EQ(node_test::recorded_blocks(data.dir), 6u);
    }
}

TEST_F(EmbeddedNode, AStartThatFailsLeavesItsMessage) {
    // This launcher fails at once and opens no port, so the test depends only on how App takes the
    // error.
    auto app = construct({}, [](node::NodeConfig, app::NodeSwitches) -> types::Result<app::StartedNode, std::string> {
        return types::fail(std::string("p2p bind 127.0.0.1:1: Address already in use"));
    });
    // Waits for the start to end, not for a node, since none will come. The launcher's message
    // must then arrive word for word.
    ASSERT_TRUE(frames_until(*app, [&] { return !app->node_starting; }));
    EXPECT_EQ(app->node_error, "p2p bind 127.0.0.1:1: Address already in use");
    EXPECT_FALSE(app->node);
    EXPECT_FALSE(app->legacy_recovery_pending);
}

}  // namespace

namespace {

using namespace core;
using namespace core::test;

// The UPnP switch takes effect at the next start: the node's router line
// then says whether it looks for a router, through a client that answers
// no LAN request.
class UpnpStart : public Screen {
protected:
    // Starts a real embedded node whose router search is replaced. The callback holds its own
    // reference to the flag, so the flag stays alive for as long as the callback does.
    std::unique_ptr<App> start(std::map<std::string, std::string> vars) {
        node::upnp::Client client;
        client.find_router = [released = released]() -> types::Result<node::upnp::Router, std::string> {
            // Holds the worker until the test is done (bounded).
            for (int i = 0; i < 10'000 && !released->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Once released, or after 10,000 sleeps of 1 ms, the search ends with an error, so no
            // router is ever found.
            return types::fail(std::string("no router in this test"));
        };
        return App::construct(ctx(), data.lock, DEVNET,
                              devnet_app_env(std::move(vars), {}, app::embedded_node(client)));
    }
    // Gives the first router line a status carries, which is why the search is held: the line
    // could otherwise move on before a poll sees it. After 1000 passes it gives nullopt, which
    // fails the comparison.
    std::optional<std::string> router_line(App& a) {
        for (int i = 0; i < 1000; ++i) {
            const auto t = std::chrono::steady_clock::now();
            a.take_node();
            a.take_status(t);
            a.poll_status(t);
            if (a.status && a.status->upnp_status) return a.status->upnp_status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    DataDir data;
    // Shared between the test and the callback's thread, hence atomic and held by shared_ptr.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UpnpStart, TheRouterLineAfterARestartWithTheSwitchOn) {
    data.legacy();
    // Written before App is constructed, because the start reads the switch from this file.
    app::save_flag(data.dir, "upnp", true);
    struct Case {
        std::map<std::string, std::string> vars;
        const char* line;
    };
    // The switch is on in both cases, and the proxy decides: with the default one the node does
    // not look for a router, with \"off\" it does.
    const std::vector<Case> cases = {
        {{}, "off: this node keeps its address private"},  // the default Tor proxy
        {{{"CORVANTIS_PROXY", "off"}}, "looking for a UPnP router…"},
    };
    for (const Case& c : cases) {
        // The case before left it true, which would let this search end at once.
        released->store(false);
        auto app = start(c.vars);
        EXPECT_TRUE(app->upnp);
        EXPECT_EQ(router_line(*app), c.line);
        // Lets a held search return before the App that owns the node is dropped.
        released->store(true);
        app.reset();
    }
}

}  // namespace
