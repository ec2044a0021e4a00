// Dandelion relay on fake sessions: socket pairs registered in the pool,
// read from their far ends, and a wall clock the test moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/devnet_fixture.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "devnet/start_probe.h"
#include "node/peer/util.h"
#include "node/relay.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "p2p/wire.h"

namespace {

using namespace std::chrono_literals;

ledger::Transaction payment(std::size_t height, std::uint64_t amount = 1'000'000) {
    const auto& blocks = node_test::devnet_blocks(height + 1);
    return consensus::testing::pay(consensus::testing::coinbase_coin(blocks[height], consensus::testing::wallet(3)),
                                   consensus::testing::wallet(3), consensus::testing::wallet(5).address(), amount,
                                   1'000'000);
}

// A session whose far end the test reads.
struct FakePeer {
    std::string key;
    p2p::TcpStream far;
    std::unique_ptr<p2p::StreamSource> source;
    std::unique_ptr<p2p::BufReader> reader;

    // The txids that arrived within `wait`.
    std::vector<std::string> txids(std::chrono::milliseconds wait = 300ms) {
        std::vector<std::string> out;
        (void)far.set_read_timeout(wait);
        while (true) {
            auto m = p2p::read_msg(*reader);
            if (!m) break;
            if (const auto* tx = m->get<p2p::PeerMsg::Tx>()) out.push_back(tx->tx.txid().fmt());
        }
        return out;
    }
};

// Scripted draws, one per call, in order.
node::runtime::RandomDraw script(std::vector<std::uint64_t> values) {
    auto q = std::make_shared<std::deque<std::uint64_t>>(values.begin(), values.end());
    return [q] {
        if (q->empty()) ADD_FAILURE() << "more draws than scripted";
        const std::uint64_t v = q->empty() ? 0 : q->front();
        if (!q->empty()) q->pop_front();
        return v;
    };
}

// Draws that make the fluff draw say stem (0.0) or fluff (just below 1).
constexpr std::uint64_t kStem = 0;
constexpr std::uint64_t kFluff = ~0ULL;

struct Relay {
    node::ManualClock clock;
    node_test::LogCapture log;
    std::shared_ptr<node::NodeState> state = peer_test::bare_state(clock.clocks(), log, 12);
    std::vector<std::unique_ptr<FakePeer>> peers;

    FakePeer& add(const std::string& key, bool outbound) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        auto p = std::make_unique<FakePeer>();
        p->key = key;
        p->far = p2p::TcpStream(fds[1]);
        p->source = std::make_unique<p2p::StreamSource>(p->far);
        p->reader = std::make_unique<p2p::BufReader>(*p->source, 8192);
        {
            node::PoisonLock lock(state->mu);
            state->inner.sessions->insert(key, p2p::TcpStream(fds[0]), outbound, false);
        }
        peers.push_back(std::move(p));
        return *peers.back();
    }
    // Pools the transaction and starts its relay.
    void offer(const ledger::Transaction& tx, std::optional<std::string> origin, bool local,
               const node::runtime::RandomDraw& draw) {
        node::WriterStarts sends;
        {
            node::PoisonLock lock(state->mu);
            ASSERT_EQ(state->inner.mempool.insert_checked(tx, clock.wall()), consensus::InsertOutcome::Inserted);
            sends = node::runtime::propagate_from_inner(*state, tx, origin, local, draw);
        }
        node::start_writers(sends);
    }
    std::optional<std::uint64_t> embargo(const ledger::Transaction& tx) {
        node::PoisonLock lock(state->mu);
        const auto it = state->inner.stem_embargo.find(tx.txid().fmt());
        if (it == state->inner.stem_embargo.end()) return std::nullopt;
        return it->second;
    }
    std::shared_ptr<node::Workers> workers() {
        node::PoisonLock lock(state->mu);
        return state->inner.workers;
    }
    std::vector<p2p::SessionHandle> sessions() {
        node::PoisonLock lock(state->mu);
        return state->inner.sessions->all();
    }
    // Who received what, once every send worker is done.
    std::map<std::string, std::vector<std::string>> received() {
        const auto w = workers();
        node_test::eventually([&] {
            w->reap_finished();
            return w->outstanding() == 0;
        });
        std::map<std::string, std::vector<std::string>> out;
        for (auto& p : peers) {
            // Each send has a worker of its own, so their order is free.
            auto ids = p->txids(50ms);
            std::sort(ids.begin(), ids.end());
            if (!ids.empty()) out[p->key] = std::move(ids);
        }
        return out;
    }
};

using Received = std::map<std::string, std::vector<std::string>>;

TEST(Relay, LocalTransactionsStemToOneOutboundSession) {
    struct Case {
        std::uint64_t pick;
        std::uint64_t embargo;
        std::uint64_t seconds;
    };
    // The pick is r mod 2 among the outbound sessions; the embargo 12 + r mod 17.
    for (const Case c : {Case{0, 0, 12}, Case{1, 16, 28}, Case{3, 17, 12}}) {
        Relay r;
        for (const char* k : {"out:a", "in:1", "out:b", "in:2", "in:3"}) r.add(k, std::string(k).starts_with("out:"));
        // The pool hands out its sessions in no fixed order; the pick is
        // made over the order it gives.
        std::vector<std::string> outbound;
        for (const auto& h : r.sessions()) {
            if (h.outbound()) outbound.push_back(h.key());
        }
        const std::string expected = outbound[c.pick % 2];
        const ledger::Transaction tx = payment(0);
        r.offer(tx, std::nullopt, true, script({c.pick, c.embargo}));
        EXPECT_EQ(r.received(), (Received{{expected, {tx.txid().fmt()}}}));
        EXPECT_EQ(r.embargo(tx), r.clock.wall() + c.seconds);
    }
}

TEST(Relay, RelayedTransactionsNeverGoBackToTheirOrigin) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> sessions;
        std::uint64_t fluff_draw;
        std::vector<std::string> receivers;  // who may get it
        std::size_t sends;
        bool embargo;
    };
    const std::vector<Case> cases = {
        {"stem among inbound only",
         {{"in:1", false}, {"in:2", false}, {"in:3", false}},
         kStem,
         {"in:2", "in:3"},
         1,
         true},
        {"stem prefers outbound", {{"in:1", false}, {"in:2", false}, {"out:x", true}}, kStem, {"out:x"}, 1, true},
        {"fluff to all others",
         {{"in:1", false}, {"in:2", false}, {"out:x", true}},
         kFluff,
         {"in:2", "out:x"},
         2,
         false},
        // Nobody to send to: the deadline stays, so the fluff loop sends it
        // once other peers are there.
        {"origin alone, stem", {{"in:1", false}}, kStem, {}, 0, true},
        {"origin alone, fluff", {{"in:1", false}}, kFluff, {}, 0, true},
    };
    for (const Case& c : cases) {
        Relay r;
        for (const auto& [k, out] : c.sessions) r.add(k, out);
        const ledger::Transaction tx = payment(0);
        {
            // A deadline left by an earlier stem decision.
            node::PoisonLock lock(r.state->mu);
            r.state->inner.stem_embargo[tx.txid().fmt()] = 1;
        }
        r.offer(tx, std::string("in:1"), false, script({c.fluff_draw, 0, 0}));
        const Received got = r.received();
        std::size_t sends = 0;
        for (const auto& [k, ids] : got) {
            EXPECT_NE(std::find(c.receivers.begin(), c.receivers.end(), k), c.receivers.end()) << c.name << " " << k;
            EXPECT_EQ(ids.size(), 1u) << c.name;
            sends += ids.size();
        }
        EXPECT_EQ(sends, c.sends) << c.name;
        EXPECT_EQ(r.embargo(tx).has_value(), c.embargo) << c.name;
        if (c.embargo) {
            EXPECT_GE(*r.embargo(tx), r.clock.wall() + 12) << c.name;
        }
    }
}

// A stemmed transaction that arrives again has left its stem: it goes to
// every peer but the one it came from, once; a fluffed one is not sent
// again, nor is one we never stemmed.
TEST(Relay, ASecondSightOfAStemmedTransactionFluffsItOnce) {
    Relay r;
    for (const auto& [k, out] : std::vector<std::pair<std::string, bool>>{
             {"in:1", false}, {"in:2", false}, {"out:x", true}, {"out:y", true}}) {
        r.add(k, out);
    }
    const ledger::Transaction tx = payment(0);
    const std::string id = tx.txid().fmt();
    r.offer(tx, std::string("in:1"), false, script({kStem, 0, 0}));
    const Received stem = r.received();
    ASSERT_EQ(stem.size(), 1u);
    ASSERT_TRUE(stem.begin()->first.starts_with("out:"));
    ASSERT_TRUE(r.embargo(tx).has_value());

    struct Case {
        const char* name;
        std::string from;
        Received sent;
    };
    const std::vector<Case> cases = {
        {"back from the stem's peer", stem.begin()->first,
         Received{{"in:1", {id}}, {"in:2", {id}}, {stem.begin()->first == "out:x" ? "out:y" : "out:x", {id}}}},
        {"once fluffed, again from another peer", "in:2", {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(node::runtime::admit_from_peer(*r.state, tx, c.from)) << c.name;
        EXPECT_EQ(r.received(), c.sent) << c.name;
        EXPECT_FALSE(r.embargo(tx).has_value()) << c.name;
    }

    // Pooled but never stemmed here (fluffed on arrival): nothing more.
    Relay fluffed;
    fluffed.add("in:1", false);
    fluffed.add("out:x", true);
    fluffed.offer(tx, std::string("in:1"), false, script({kFluff}));
    EXPECT_EQ(fluffed.received(), (Received{{"out:x", {id}}}));
    ASSERT_TRUE(node::runtime::admit_from_peer(*fluffed.state, tx, "out:x"));
    EXPECT_TRUE(fluffed.received().empty());
}

// Two peers send the same transaction at once: both copies pass admission
// before either is pooled. The one pooled second is a second sight all the
// same, so the stem that the first started ends in a fluff.
TEST(Relay, ACopyAdmittedBesideTheFirstIsASecondSight) {
    const ledger::Transaction tx = payment(0);
    const std::string id = tx.txid().fmt();
    Relay r;
    for (const auto& [k, out] :
         std::vector<std::pair<std::string, bool>>{{"in:1", false}, {"in:2", false}, {"out:x", true}}) {
        r.add(k, out);
    }
    const node::runtime::Admission first = node::runtime::admit_tx(*r.state, tx);
    const node::runtime::Admission second = node::runtime::admit_tx(*r.state, tx);
    ASSERT_EQ(first.kind, node::runtime::Admission::Kind::Checked);
    ASSERT_EQ(second.kind, node::runtime::Admission::Kind::Checked);

    // The first copy is stemmed (the only outbound session) and embargoed.
    ASSERT_TRUE(node::runtime::relay_admitted(*r.state, tx, first, "in:1", script({kStem, 0, 0})));
    const Received stem = r.received();
    ASSERT_EQ(stem, (Received{{"out:x", {id}}}));
    ASSERT_TRUE(r.embargo(tx).has_value());

    // The second goes to every peer but its own origin, and the embargo ends.
    ASSERT_TRUE(node::runtime::relay_admitted(*r.state, tx, second, "in:2", script({})));
    EXPECT_EQ(r.received(), (Received{{"in:1", {id}}, {"out:x", {id}}}));
    EXPECT_FALSE(r.embargo(tx).has_value());
}

// A stem whose session ends soon after the send was most likely lost with
// it (the far end hung up with our line unread, or the write failed): it is
// handed to another peer, never its origin, and keeps its deadline. Nothing
// is sent again for a session that ends later, for another session, or for
// a transaction no longer pooled or no longer under its embargo.
TEST(Relay, AStemLostWithItsSessionIsStemmedAgain) {
    using Sessions = std::vector<std::pair<std::string, bool>>;
    const Sessions four = {{"in:1", false}, {"in:2", false}, {"out:a", true}, {"out:b", true}};
    const auto nothing = [](Relay&, const ledger::Transaction&) {};
    struct Case {
        const char* name;
        Sessions sessions;
        std::chrono::seconds after;  // from the stem to the end of a session
        std::function<void(Relay&, const ledger::Transaction&)> meanwhile;
        bool stem_session_ends;                // else "in:2" ends
        std::vector<std::string> may_receive;  // the new stem is one of these; none: no send
    };
    const std::vector<Case> cases = {
        {"ends at once", four, 0s, nothing, true, {"out:a", "out:b"}},
        {"ends within the window", four, 11s, nothing, true, {"out:a", "out:b"}},
        {"ends after the window", four, 13s, nothing, true, {}},
        {"another session ends", four, 0s, nothing, false, {}},
        {"only inbound sessions left",
         {{"in:1", false}, {"in:2", false}, {"out:a", true}},
         0s,
         nothing,
         true,
         {"in:2"}},
        {"only the origin left", {{"in:1", false}, {"out:a", true}}, 0s, nothing, true, {}},
        {"mined meanwhile",
         four,
         0s,
         [](Relay& r, const ledger::Transaction& tx) {
             node::PoisonLock lock(r.state->mu);
             r.state->inner.mempool.drop_ids(std::vector<std::string>{tx.txid().fmt()});
         },
         true,
         {}},
        {"fluffed meanwhile",
         four,
         0s,
         [](Relay& r, const ledger::Transaction& tx) {
             ASSERT_TRUE(node::runtime::admit_from_peer(*r.state, tx, "in:2"));
             ASSERT_FALSE(r.received().empty());
         },
         true,
         {}},
    };
    const auto end_session = [](Relay& r, const std::string& key, const node::runtime::RandomDraw& draw) {
        node::WriterStarts sends;
        {
            node::PoisonLock lock(r.state->mu);
            r.state->inner.sessions->remove(key);
            sends = node::runtime::restem_after_session_end(*r.state, key, draw);
        }
        node::start_writers(sends);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay r;
        for (const auto& [k, out] : c.sessions) r.add(k, out);
        const ledger::Transaction tx = payment(0);
        const std::string id = tx.txid().fmt();
        r.offer(tx, std::string("in:1"), false, script({kStem, 0, 0}));
        const Received stem = r.received();
        ASSERT_EQ(stem.size(), 1u);
        const std::string first = stem.begin()->first;
        const std::optional<std::uint64_t> deadline = r.embargo(tx);
        ASSERT_TRUE(deadline.has_value());

        r.clock.advance(c.after);
        c.meanwhile(r, tx);
        const bool embargoed = r.embargo(tx).has_value();
        end_session(r, c.stem_session_ends ? first : "in:2",
                    script(c.may_receive.empty() ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{0}));
        const Received got = r.received();
        if (c.may_receive.empty()) {
            EXPECT_EQ(got, Received{});
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got.begin()->first, first);
            EXPECT_NE(std::find(c.may_receive.begin(), c.may_receive.end(), got.begin()->first), c.may_receive.end())
                << got.begin()->first;
            EXPECT_EQ(got.begin()->second, std::vector<std::string>{id});
        }
        EXPECT_EQ(r.embargo(tx), embargoed ? deadline : std::nullopt) << "the deadline moved";
    }

    // A second stem lost the same way is handed on again, from where it
    // was sent last.
    Relay r;
    for (const auto& [k, out] : four) r.add(k, out);
    const ledger::Transaction tx = payment(0);
    r.offer(tx, std::string("in:1"), false, script({kStem, 0, 0}));
    std::string at = r.received().begin()->first;
    for (const char* expected : {"out:", "in:2"}) {
        end_session(r, at, script({0}));
        const Received got = r.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got.begin()->first.starts_with(expected)) << got.begin()->first;
        at = got.begin()->first;
    }
}

TEST(Relay, WithoutSessionsOnlyTheFirstTargetIsDialledOnce) {
    // Two listeners that never answer: the handshake fails, and only the
    // accepts are counted.
    peer_test::SilentListener first;
    peer_test::SilentListener second;
    Relay r;
    std::vector<std::string> targets;
    {
        node::PoisonLock lock(r.state->mu);
        node::NodeInner& n = r.state->inner;
        n.bootstrap_peers = {"127.0.0.1:" + std::to_string(first.port), "127.0.0.1:" + std::to_string(second.port)};
        const types::NetworkId network = n.network;
        targets = node::peer_detail::with_book(n, [&](p2p::PeerBook& b) { return b.dialable_peers(network, 11, 0); });
    }
    ASSERT_EQ(targets.size(), 2u);
    const ledger::Transaction tx = payment(0);
    r.offer(tx, std::nullopt, true, script({0}));
    EXPECT_TRUE(r.embargo(tx).has_value());

    for (const int fd : {first.listener, second.listener}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto pending = [](int listener) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    const int dialled = targets[0].ends_with(std::to_string(first.port)) ? first.listener : second.listener;
    const int other = dialled == first.listener ? second.listener : first.listener;
    EXPECT_TRUE(node_test::eventually([&] { return pending(dialled); }, 5s));
    r.workers()->reap_finished();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pending(other));
    EXPECT_FALSE(pending(dialled));

    // No target at all: nothing is dialled, the deadline is still set.
    Relay alone;
    const ledger::Transaction tx2 = payment(1);
    alone.offer(tx2, std::nullopt, true, script({0}));
    EXPECT_EQ(alone.workers()->outstanding(), 0u);
    EXPECT_TRUE(alone.embargo(tx2).has_value());
}

TEST(Relay, FluffPassSendsToEverySessionOnceAtTheDeadline) {
    Relay r;
    r.add("out:a", true);
    r.add("in:1", false);
    const ledger::Transaction kept = payment(0);
    const ledger::Transaction mined = payment(1);
    r.offer(kept, std::nullopt, true, script({0, 0}));    // deadline now + 12
    r.offer(mined, std::nullopt, true, script({0, 16}));  // deadline now + 28
    const std::string kept_id = kept.txid().fmt();
    const std::string mined_id = mined.txid().fmt();
    EXPECT_EQ(r.received(), (Received{{"out:a", std::min(kept_id, mined_id) == kept_id
                                                    ? std::vector<std::string>{kept_id, mined_id}
                                                    : std::vector<std::string>{mined_id, kept_id}}}));

    r.clock.advance(11s);
    node::runtime::fluff_pass(*r.state);
    EXPECT_EQ(r.received(), Received{});

    // At the deadline: every session, the stem peer included, once.
    r.clock.advance(1s);
    node::runtime::fluff_pass(*r.state);
    EXPECT_EQ(r.received(), (Received{{"out:a", {kept_id}}, {"in:1", {kept_id}}}));
    EXPECT_FALSE(r.embargo(kept).has_value());
    node::runtime::fluff_pass(*r.state);
    EXPECT_EQ(r.received(), Received{});

    // A transaction mined meanwhile loses its deadline without a send.
    {
        node::PoisonLock lock(r.state->mu);
        r.state->inner.mempool.drop_ids(std::vector<std::string>{mined_id});
    }
    r.clock.advance(16s);
    node::runtime::fluff_pass(*r.state);
    EXPECT_EQ(r.received(), Received{});
    EXPECT_FALSE(r.embargo(mined).has_value());
}

TEST(Relay, FluffPassStartsNoWriterPastTheCap) {
    Relay r;
    r.add("out:a", true);
    r.add("in:1", false);
    const ledger::Transaction tx = payment(0);
    r.offer(tx, std::nullopt, true, script({0, 0}));
    EXPECT_EQ(r.received().size(), 1u);
    std::shared_ptr<std::atomic<std::size_t>> writers;
    {
        node::PoisonLock lock(r.state->mu);
        writers = r.state->inner.tx_writers;
    }
    ASSERT_TRUE(node_test::eventually([&] { return writers->load() == 0; }, 5s));
    writers->store(node::kTxWriterCap);
    r.clock.advance(12s);
    node::runtime::fluff_pass(*r.state);
    EXPECT_EQ(r.workers()->outstanding(), 0u) << "every writer slot was taken";
    EXPECT_EQ(r.received(), Received{});
    writers->store(0);
}

// Every way a transaction leaves the node starts its writers with the node
// lock let go: a thread start per session under it held the lock for up to
// two seconds on a loaded node with 60 sessions.
TEST(Relay, EverySendStartsItsWriterWithTheLockFree) {
    struct Case {
        const char* name;
        // Brings the relay to just before the send (the probe sees these
        // starts too).
        std::function<void(Relay&, const ledger::Transaction&)> before;
        std::function<void(Relay&, const ledger::Transaction&)> send;
    };
    const auto stemmed = [](Relay& r, const ledger::Transaction& tx) {
        r.offer(tx, std::string("in:1"), false, script({kStem, 0, 0}));
        ASSERT_EQ(r.received().size(), 1u);
    };
    const std::vector<Case> cases = {
        {"a peer's new transaction", [](Relay&, const ledger::Transaction&) {},
         [](Relay& r, const ledger::Transaction& tx) {
             ASSERT_TRUE(node::runtime::admit_from_peer(*r.state, tx, "in:1"));
         }},
        {"a second sight under the embargo", stemmed,
         [](Relay& r, const ledger::Transaction& tx) {
             ASSERT_TRUE(node::runtime::admit_from_peer(*r.state, tx, "in:2"));
         }},
        {"the fluff pass at the deadline", stemmed,
         [](Relay& r, const ledger::Transaction&) {
             r.clock.advance(28s);
             node::runtime::fluff_pass(*r.state);
         }},
        {"the RPC's submit_tx", [](Relay&, const ledger::Transaction&) {},
         [](Relay& r, const ledger::Transaction& tx) {
             auto req = node::rpc::read_request(R"({"method":"submit_tx","id":1,"params":{"tx":)" +
                                                codec::json::to_text(tx) + "}}");
             ASSERT_TRUE(req.has_value());
             node::rpc::MethodContext ctx;
             const auto res = node::rpc::dispatch(*req, *r.state, ctx);
             ASSERT_TRUE(res.has_value());
             EXPECT_NE(node::rpc::write_response(*res).find(R"("accepted":true)"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay r;
        for (const auto& [k, out] : std::vector<std::pair<std::string, bool>>{
                 {"in:1", false}, {"in:2", false}, {"out:x", true}, {"out:y", true}}) {
            r.add(k, out);
        }
        const ledger::Transaction tx = payment(0);
        c.before(r, tx);
        const auto probe = node_test::StartProbe::install(r.state);
        c.send(r, tx);
        const Received got = r.received();
        probe->join();
        EXPECT_FALSE(got.empty()) << "nothing was sent";
        EXPECT_FALSE(probe->started().empty());
        EXPECT_EQ(probe->held(), std::vector<std::string>{}) << "writers started under the node lock";
    }
}

TEST(Relay, FluffLoopRunsEveryTwoSecondsUntilTheStop) {
    Relay r;
    r.add("out:a", true);
    const ledger::Transaction tx = payment(0);
    r.offer(tx, std::nullopt, true, script({0, 0}));
    EXPECT_EQ(r.received().size(), 1u);
    auto shutdown = std::make_shared<node::Shutdown>(r.clock.clocks());
    std::thread loop([&] { node::runtime::spawn_dandelion_fluff(shutdown, r.state); });
    // Cycles at 2, 4, ... 12 s: the one at 12 s sends.
    for (int i = 0; i < 5; ++i) {
        r.clock.advance(2s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(r.embargo(tx).has_value());
    r.clock.advance(2s);
    EXPECT_TRUE(node_test::eventually([&] { return !r.embargo(tx).has_value(); }, 5s));
    EXPECT_EQ(r.received(), (Received{{"out:a", {tx.txid().fmt()}}}));
    shutdown->request();
    loop.join();
}

TEST(Relay, DrawRules) {
    EXPECT_FALSE(node::runtime::fluff_now(0));
    // 0.9 * 2^53 rounded up, shifted back: the first value that fluffs.
    const std::uint64_t first_fluff = 8'106'479'329'266'893ULL << 11;
    EXPECT_TRUE(node::runtime::fluff_now(first_fluff));
    EXPECT_FALSE(node::runtime::fluff_now(first_fluff - (1ULL << 11)));
    EXPECT_TRUE(node::runtime::fluff_now(kFluff));
    EXPECT_EQ(node::runtime::embargo_length(0), 12u);
    EXPECT_EQ(node::runtime::embargo_length(16), 28u);
    EXPECT_EQ(node::runtime::embargo_length(17), 12u);
}

}  // namespace
