// The calls the desktop makes on a running node: adding a peer by hand, the
// prune switch, the proxy setting and the peer panel's view. Name lookups go
// through a resolver the test gives, so no query leaves the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devnet/node_fixture.h"
#include "loopback_port.h"
#include "node/node.h"
#include "node/peer/util.h"
#include "node/socks_fixture.h"
#include "p2p/dial.h"
#include "storage/chain_store.h"

namespace {

using node::NodeHandle;
using node_test::LogCapture;
using node_test::TempDir;

// Ignores the name it is handed and reports only how many addresses were found, which is all a
// p2p::Resolver returns. 0 stands for a lookup that succeeds but finds nothing.
p2p::Resolver answering(std::size_t addresses) {
    return [addresses](std::string_view) -> types::Result<std::size_t, p2p::NetError> { return addresses; };
}

// Keeps its own copy of `text`, so the resolver stays usable in a table of cases after this call
// has returned.
p2p::Resolver failing(std::string text) {
    return [text](std::string_view) -> types::Result<std::size_t, p2p::NetError> {
        return types::fail(p2p::NetError::other(text));
    };
}

// A devnet node without any service (no threads dial or listen), or with
// the peer plane and the proxy parser of a shipped node.
struct Node {
    // Declared before `h`, so the directory and the log are destroyed after the handle that uses
    // them.
    TempDir tmp;
    LogCapture log;
    std::optional<NodeHandle> h;

    struct Setup {
        std::size_t blocks = 4;
        bool foreign = false;  // stored as another installation would: the node starts loading
        bool plane = false;
        // Port 0 lets the system pick a free port, so nodes of several tests cannot collide.
        std::string listen = "127.0.0.1:0";
        std::vector<std::string> connect;
        std::optional<std::string> proxy;
        // When set, takes the place of the sink the test options bring.
        std::optional<node::LogSink> sink;
    };

    // The chain is written before the node starts, since the node reads it from the directory at
    // start. A test that wants to see loading in progress therefore needs `foreign` and a sink
    // that holds it up.
    explicit Node(const Setup& s) {
        if (s.foreign) {
            node_test::save_foreign_chain(tmp.path(), s.blocks);
        } else {
            node_test::save_chain(tmp.path(), s.blocks);
        }
        node::NodeConfig c = node_test::devnet_config(tmp.path());
        c.listen = s.listen;
        c.connect = s.connect;
        c.proxy = s.proxy;
        auto o = node_test::quiet_options(node::system_clocks(), log);
        if (s.sink) o.log = *s.sink;
        // Set with or without the peer plane, because the set_proxy tests also run on nodes that
        // have no plane.
        o.services.parse_proxy = node::default_services().parse_proxy;
        if (s.plane) node::install_peer_plane(o.services);
        auto started = NodeHandle::start(std::move(c), std::move(o));
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed start ends the program.
        if (!started) std::abort();
        h = std::move(started).value();
    }
    Node() : Node(Setup{}) {}
    ~Node() {
        // Skips the shutdown when a stop has already been requested.
        if (h && !h->stop->requested()) (void)h->shutdown();
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Runs `f` with the node lock held. The plain `auto` return type drops references, so a caller
    // gets a copy, such as the whole bootstrap_peers list, and can read it after the lock is
    // released.
    template <class F>
    auto with_inner(F f) {
        node::PoisonLock lock(h->inner->mu);
        return f(h->inner->inner);
    }
    // Aborts when peer_view fails, so it cannot be used once a test has poisoned the lock; such a
    // test calls peer_view itself. The same goes for proxy() below.
    std::vector<std::string> dial_targets() {
        auto v = h->peer_view();
        if (!v) std::abort();
        return v->dial_targets;
    }
    // An empty result means that dials go out directly, as after set_proxy("off").
    std::optional<p2p::SocksProxy> proxy() {
        auto v = h->peer_view();
        if (!v) std::abort();
        return v->proxy;
    }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// --- add_peer ---------------------------------------------------------------

TEST(AddPeer, EachInputAndLookup) {
    const std::string free_addr = "127.0.0.1:" + std::to_string(test_ports::free_loopback_port());
    struct Case {
        std::string input;
        p2p::Resolver resolve;
        bool lockdown;
        std::string error;  // "" when the peer is added
        std::string stored;
    };
    // The first row shows that spaces around the input are dropped before it is stored. The rows
    // refused for their form or for the lockdown still get a resolver that answers, so the error
    // cannot come from the lookup. Only the last two rows fail in the lookup itself.
    const std::vector<Case> cases{
        {"  " + free_addr + " ", answering(1), false, "", free_addr},
        {"127.0.0.1", answering(1), false, "enter an address as host:port", ""},
        {"h:0", answering(1), false, "enter an address as host:port", ""},
        {free_addr, answering(1), true, "privacy lockdown: configure SOCKS5 before adding a peer", ""},
        {"peer.example:17891", failing("no such host"), false, "peer.example:17891 is not reachable: no such host", ""},
        {"peer.example:17891", answering(0), false, "peer.example:17891 resolved to nothing", ""},
    };
    for (const auto& c : cases) {
        Node n;
        // A fresh node starts with the Tor default, and behind a proxy no lookup is made. Without
        // this switch the two lookup errors and the lockdown error would not appear.
        ASSERT_TRUE(n.h->set_proxy("off"));
        // Set for this one call and cleared before any assertion can return early, so it does not
        // reach the next case or test.
        if (c.lockdown) ::setenv("CORVANTIS_PRIVACY_LOCKDOWN", "1", 1);
        auto added = n.h->add_peer_with(c.input, c.resolve);
        ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");
        if (!c.error.empty()) {
            ASSERT_FALSE(added) << c.input;
            EXPECT_EQ(added.error(), c.error) << c.input;
            // A refused address must leave nothing behind to dial.
            EXPECT_TRUE(n.dial_targets().empty()) << c.input;
            continue;
        }
        ASSERT_TRUE(added) << c.input << ": " << added.error();
        EXPECT_EQ(n.dial_targets(), std::vector<std::string>{c.stored});
        EXPECT_TRUE(n.log.has(node::LogLevel::Info, "peer added: " + c.stored));
    }
}

TEST(AddPeer, ThroughAProxyNothingIsLookedUp) {
    Node n;  // the Tor default
    // Reports the failure but still answers, since a lambda that returns a value cannot use
    // ASSERT; the call then runs on to its end.
    const p2p::Resolver never = [](std::string_view) -> types::Result<std::size_t, p2p::NetError> {
        ADD_FAILURE() << "looked up behind a proxy";
        return std::size_t{1};
    };
    ASSERT_TRUE(n.h->add_peer_with("abcdefghij.onion:17891", never));
    EXPECT_EQ(n.dial_targets(), std::vector<std::string>{"abcdefghij.onion:17891"});
}

TEST(AddPeer, GossipNeverCrowdsOutTheUsersPeers) {
    Node n;
    std::vector<std::string> gossip;
    for (int i = 0; i < 200; ++i) gossip.push_back("8.8." + std::to_string(i) + ".1:17891");
    const std::size_t learned = n.with_inner([&](node::NodeInner& in) {
        return node::peer_detail::with_book(in, [&](p2p::PeerBook& b) { return b.learn_gossiped(gossip, false); });
    });
    ASSERT_EQ(learned, 128u);

    ASSERT_TRUE(n.h->add_peer_with("9.9.9.9:17891", answering(1)));
    // The outbound supervisor dials the pinned peers first.
    EXPECT_TRUE(contains(n.with_inner([](node::NodeInner& in) { return in.bootstrap_peers; }), "9.9.9.9:17891"));
    // Nor does the user's peer take a place of gossip's.
    const std::size_t more = n.with_inner([&](node::NodeInner& in) {
        // The same 200 are offered again. 72 of them were never stored, so a result of 0 shows
        // that the book is still full at 128; had the user's peer been counted among gossip's,
        // known_peers would have changed.
        return node::peer_detail::with_book(in, [&](p2p::PeerBook& b) { return b.learn_gossiped(gossip, false); });
    });
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(n.with_inner([](node::NodeInner& in) { return in.known_peers.size(); }), 128u);
}

TEST(AddPeer, ARemovedAddressIsTakenBack) {
    Node n;
    // Stands in for a peer the user removed earlier. Adding it by hand must clear that mark as
    // well as store the address.
    n.with_inner([](node::NodeInner& in) { in.removed_peers.insert("9.9.9.9:17891"); });
    ASSERT_TRUE(n.h->add_peer_with("9.9.9.9:17891", answering(1)));
    EXPECT_TRUE(n.with_inner([](node::NodeInner& in) { return in.removed_peers.empty(); }));
    EXPECT_EQ(n.dial_targets(), std::vector<std::string>{"9.9.9.9:17891"});
}

TEST(AddPeer, TheLookupRunsWithoutTheNodeLock) {
    Node n;
    // Without a proxy the name is looked up, so the resolver below really runs.
    ASSERT_TRUE(n.h->set_proxy("off"));
    // Both live outside the resolver, because the thread may still be waiting for the lock when
    // the lookup gives up. A promise can be set and asked for its future only once, so the
    // resolver serves a single lookup.
    std::thread other;
    std::promise<void> locked;
    // The resolver answers only once another thread has held the node lock:
    // were the lock held across the lookup, that thread would wait for the
    // lookup and the lookup for it, until the bound below ran out.
    const p2p::Resolver slow = [&](std::string_view) -> types::Result<std::size_t, p2p::NetError> {
        other = std::thread([&] {
            node::PoisonLock lock(n.h->inner->mu);
            locked.set_value();
        });
        if (locked.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return types::fail(p2p::NetError::other("the node lock was held during the lookup"));
        }
        return std::size_t{1};
    };
    auto added = n.h->add_peer_with("peer.example:17891", slow);
    // Joined only after the call has returned: by then the lock is free even if it was held during
    // the lookup, so the thread can finish in either case.
    other.join();
    EXPECT_TRUE(added) << added.error();
}

TEST(AddPeer, APoisonedLockIsReported) {
    Node n;
    n.h->inner->mu.poison();
    // The address is well formed and the resolver answers, so the lock is the only thing left to
    // fail.
    auto added = n.h->add_peer_with("9.9.9.9:17891", answering(1));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "node state lock poisoned");
}

// --- set_pruning ------------------------------------------------------------

std::optional<std::uint64_t> stored_first_height(const std::filesystem::path& dir) {
    // Reads the chain back from disk with a silent log, apart from the running node's memory.
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    auto chain = storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet, quiet);
    // An empty optional compares unequal to any height, so a chain that cannot be loaded fails the
    // caller's check instead of ending the program.
    if (!chain) return std::nullopt;
    return chain->first_height;
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
    // Keyed by relative path, so two snapshots compare equal whatever order the directory is
    // walked in. Directories themselves are left out.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().lexically_relative(dir).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

constexpr std::size_t kLong = 520;  // 20 bodies more than pruning keeps

TEST(SetPruning, EachSwitchOnEachChain) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::optional<bool> before;  // a switch made first
        bool on;
        std::string error;
        std::uint64_t first_height;                // held after the call
        std::optional<std::uint64_t> prune_keep;   // after the call
    };
    // With 520 blocks and 500 kept, first_height becomes 520 - 500 = 20 and heights 20 to 519
    // remain. Switching off is then refused and prune_keep stays 500, as the dropped bodies are
    // gone. With 8 blocks nothing is dropped, so switching on only sets prune_keep and switching
    // off clears it again.
    const std::vector<Case> cases{
        {"on prunes and saves", kLong, std::nullopt, true, "", kLong - 500, 500},
        {"off on a pruned chain", kLong, true, false, node::kAlreadyPruned, kLong - 500, 500},
        {"off on an archive chain", 8, true, false, "", 0, std::nullopt},
        {"on with nothing to drop", 8, std::nullopt, true, "", 0, 500},
    };
    for (const auto& c : cases) {
        Node::Setup setup;
        setup.blocks = c.blocks;
        Node n(setup);
        // Tests whether an earlier switch is given, not whether it is true.
        if (c.before) {
            ASSERT_TRUE(n.h->set_pruning(*c.before)) << c.name;
        }
        auto r = n.h->set_pruning(c.on);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        n.with_inner([&](node::NodeInner& in) {
            EXPECT_EQ(in.chain.first_height, c.first_height) << c.name;
            EXPECT_EQ(in.chain.blocks.size(), c.blocks - c.first_height) << c.name;
            EXPECT_EQ(in.prune_keep, c.prune_keep) << c.name;
        });
        // Read while the node still runs, so set_pruning itself must have saved the result, not
        // the later shutdown.
        EXPECT_EQ(stored_first_height(n.tmp.path()), c.first_height) << c.name << ": the saved chain";
        // Only the first case passes this test: there the call under test does the pruning, 520 -
        // 500 = 20 bodies. In the second case the earlier switch did it.
        if (c.first_height != 0 && !c.before) {
            EXPECT_EQ(n.log.count("pruned 20 old block bodies (keeping 500)"), 1u) << c.name;
        }
    }
}

TEST(SetPruning, WhileLoadingTheFilesStayUntilTheLoadedChainIsSaved) {
    // `release` and `seen` are declared before the node because its sink refers to both until the
    // node is gone.
    std::atomic<bool> release{false};
    LogCapture seen;
    Node::Setup setup;
    setup.blocks = kLong;
    setup.foreign = true;
    // The sink holds the load at this log line until `release` is set, which keeps `loading` true
    // for the checks in between.
    setup.sink = node_test::gated_sink(seen, "loading chain from disk — RPC and the light API are already up",
                                       [&] { return release.load(); });
    Node n(setup);
    ASSERT_TRUE(n.with_inner([](node::NodeInner& in) { return in.loading; }));
    const auto before = files_of(n.tmp.path());

    // While loading, the call only records the 500 to keep; the pruning waits for the real chain.
    ASSERT_TRUE(n.h->set_pruning(true));
    EXPECT_EQ(files_of(n.tmp.path()), before) << "the placeholder was not saved over the stored chain";
    EXPECT_EQ(n.with_inner([](node::NodeInner& in) { return in.prune_keep; }), std::optional<std::uint64_t>(500));

    release.store(true);
    ASSERT_TRUE(node_test::eventually([&] { return !n.with_inner([](node::NodeInner& in) { return in.loading; }); },
                                      std::chrono::seconds(60)));
    n.with_inner([](node::NodeInner& in) { EXPECT_EQ(in.chain.first_height, kLong - 500); });
    // Read as soon as `loading` has turned false, so the pruned chain must be on disk before that
    // flag drops.
    EXPECT_EQ(stored_first_height(n.tmp.path()), kLong - 500);
}

TEST(SetPruning, AFailedSaveIsTheResult) {
    Node n;
    // A regular file where the directory should be: the save fails.
    std::ofstream(n.tmp.path() / "missing") << "not a directory";
    // No directory can be made below a regular file, whatever rights the test runs with, so this
    // fails for root too.
    const std::filesystem::path bad = n.tmp.path() / "missing" / "deeper";
    n.with_inner([&](node::NodeInner& in) { in.datadir = bad; });
    // The chain has 4 blocks and nothing to drop, yet the switch still saves, and that save's
    // error is what comes back.
    auto r = n.h->set_pruning(true);
    ASSERT_FALSE(r);
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    // Saving to the same path directly yields the expected message, so the test does not spell out
    // the system's error text.
    auto direct = storage::ChainStore::save(bad, node_test::devnet_chain(1), quiet);
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error(), direct.error().message());
    // Points the node at its real directory again before ~Node shuts it down.
    n.with_inner([&](node::NodeInner& in) { in.datadir = n.tmp.path(); });
}

// --- set_proxy and peer_view ------------------------------------------------

TEST(SetProxy, EachSettingInTurn) {
    // Both name the same endpoint and differ only in the second member: false for the built-in
    // default, true for a proxy the user typed. Comparing them tells the two apart.
    const p2p::SocksProxy tor_default{"127.0.0.1:9050", false};
    const p2p::SocksProxy typed{"127.0.0.1:9050", true};
    struct Step {
        std::optional<std::string> setting;
        bool refused;
        std::optional<p2p::SocksProxy> after;
    };
    // The steps run in order on one node, so each refused setting must leave the one before it in
    // force. "off" counts only in lower case, while an empty text and an absent one both bring
    // back the default.
    const std::vector<Step> steps{
        {"off", false, std::nullopt}, {"", false, tor_default}, {" socks5h://127.0.0.1:9050 ", false, typed},
        {"bad", true, typed},         {"OFF", true, typed},     {std::nullopt, false, tor_default},
    };
    Node n;
    EXPECT_EQ(n.proxy(), tor_default) << "no proxy text at start";
    for (const auto& s : steps) {
        const std::string name = s.setting.value_or("absent");
        auto r = n.h->set_proxy(s.setting ? std::optional<std::string_view>(*s.setting) : std::nullopt);
        if (s.refused) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error(), "proxy must be host:port (Tor default is 127.0.0.1:9050)") << name;
        } else {
            EXPECT_TRUE(r) << name << ": " << r.error();
        }
        EXPECT_EQ(n.proxy(), s.after) << name;
    }
}

TEST(SetProxy, TheNextDialOfARunningNodeTakesTheNewProxy) {
    const std::string target = "127.0.0.1:" + std::to_string(test_ports::free_loopback_port());
    Node::Setup setup;
    setup.plane = true;
    // The node keeps dialling this address, where nothing listens, so each change of proxy shows
    // in a later dial.
    setup.connect = {target};
    setup.proxy = "off";
    Node n(setup);
    // Direct dials to the closed port fail first.
    ASSERT_TRUE(node_test::eventually(
        [&] { return n.with_inner([](node::NodeInner& in) { return in.last_dial_error.has_value(); }); }));
    node_test::FakeSocks socks;
    ASSERT_NE(socks.port(), 0);
    ASSERT_TRUE(n.h->set_proxy(socks.endpoint()));
    // Allows time for the next attempt, since the switch itself need not start a dial.
    ASSERT_TRUE(socks.wait_for(1, std::chrono::seconds(20)));
    const auto asked = socks.requests().front();
    // In SOCKS5, address type 1 is IPv4: a literal address is passed on as an address and not as a
    // name, which would be type 3.
    EXPECT_EQ(asked.atyp, 1);
    EXPECT_EQ(asked.host + ":" + std::to_string(asked.port), target);
}

TEST(PeerView, DialTargetsInByteOrder) {
    Node n;  // nothing dials them
    const std::vector<std::string> added{"b.example:1", "[::1]:5", "a.example:2", "10.0.0.1:1", "A.example:3"};
    for (const auto& a : added) ASSERT_TRUE(n.h->add_peer_with(a, answering(1))) << a;
    // Put in as a gossiped peer would be, to show that the view merges known peers with those
    // added by hand.
    n.with_inner([](node::NodeInner& in) { in.known_peers.insert("9.9.9.9:9"); });
    auto view = n.h->peer_view();
    ASSERT_TRUE(view);
    // Plain string order, not numeric: "10." comes before "9." because '1' is less than '9'.
    // Digits sort before 'A', 'A' before '[' and '[' before 'a'.
    EXPECT_EQ(view->dial_targets, (std::vector<std::string>{"10.0.0.1:1", "9.9.9.9:9", "A.example:3", "[::1]:5",
                                                            "a.example:2", "b.example:1"}));
    EXPECT_EQ(view->proxy, (p2p::SocksProxy{"127.0.0.1:9050", false}));

    // Comes last, since peer_view gives only an error from here on.
    n.h->inner->mu.poison();
    EXPECT_EQ(n.h->peer_view().error(), "node state lock poisoned");
}

TEST(PeerView, TheListenPortIsTheOneConfigured) {
    // A definite port instead of 0, so the test knows which number to expect in the view.
    const std::uint16_t port = test_ports::free_loopback_port();
    Node::Setup setup;
    setup.plane = true;
    setup.listen = "127.0.0.1:" + std::to_string(port);
    setup.proxy = "off";
    Node n(setup);
    // The listener comes up on that port.
    ASSERT_TRUE(node_test::eventually(
        [&] { return p2p::connect_direct("127.0.0.1:" + std::to_string(port), 1000).has_value(); }));
    auto view = n.h->peer_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->listen_port, port);
    EXPECT_EQ(view->proxy, std::nullopt);
}

}  // namespace
