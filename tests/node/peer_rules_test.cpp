// The peer plane's rules that need no network: inbound admission, the
// eviction choice, the dial list and the back-off.
#include <gtest/gtest.h>

#include "devnet/peer_fixture.h"
#include "node/peer/peer.h"
#include "p2p/peer_book.h"

namespace {

using node::Admission;
using node::EvictionCandidate;

// An admission is counted twice, in the total of live handlers and under its address. A refusal
// must leave both as they were, and a release must undo both.
TEST(InboundAdmission, FourPerAddressAndTheSlotComesBack) {
    node::InboundLimits limits;
    const std::optional<std::string> ip = "203.0.113.9";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(node::admit_inbound(limits, ip), Admission::admitted);
    EXPECT_EQ(node::admit_inbound(limits, ip), Admission::address_full);
    EXPECT_EQ(limits.live.load(), 4u);  // the refused one gave its handler slot back
    EXPECT_EQ(node::admit_inbound(limits, std::string("198.51.100.1")), Admission::admitted);
    // Releasing one of the four is enough for the same address to be admitted again, so the limit
    // counts live sessions, not past attempts.
    node::release_inbound(limits, ip);
    EXPECT_EQ(node::admit_inbound(limits, ip), Admission::admitted);
    // Five sessions are live here, four on the first address and one on the second. An address
    // whose count falls to zero must leave the map, or it would keep an entry for each address
    // ever seen.
    for (int i = 0; i < 4; ++i) node::release_inbound(limits, ip);
    node::release_inbound(limits, std::string("198.51.100.1"));
    EXPECT_TRUE(limits.per_ip.empty());
    EXPECT_EQ(limits.live.load(), 0u);
}

TEST(InboundAdmission, LoopbackIsLimitedOnlyByTheTotal) {
    node::InboundLimits limits;
    // Loopback addresses, the wider 127.x.x.x range included, yield no address to count, so they
    // skip the per-address limit.
    EXPECT_EQ(node::counted_ip("127.0.0.1:5000"), std::nullopt);
    EXPECT_EQ(node::counted_ip("127.9.9.9:5000"), std::nullopt);
    EXPECT_EQ(node::counted_ip("[::1]:5000"), std::nullopt);
    // Brackets and port are stripped, so connections from one host share a count whatever their
    // source ports.
    EXPECT_EQ(node::counted_ip("[2001:db8::1]:5000"), std::optional<std::string>("2001:db8::1"));
    EXPECT_EQ(node::counted_ip("10.1.2.3:7"), std::optional<std::string>("10.1.2.3"));
    for (std::size_t i = 0; i < node::kInboundLiveCap; ++i) {
        ASSERT_EQ(node::admit_inbound(limits, std::nullopt), Admission::admitted);
    }
    EXPECT_EQ(node::admit_inbound(limits, std::nullopt), Admission::handlers_full);
    // The total also binds an address with no sessions yet, and this refusal must not leave an
    // entry in the map.
    EXPECT_EQ(node::admit_inbound(limits, std::string("203.0.113.9")), Admission::handlers_full);
    EXPECT_TRUE(limits.per_ip.empty());
}

TEST(EvictionChoice, CaughtUpInboundOnlyHighestFirst) {
    // An unknown height, which is distinct from height 0.
    const std::optional<std::uint64_t> none;
    struct Case {
        const char* name;
        std::vector<EvictionCandidate> candidates;
        std::uint64_t tip;
        std::optional<std::string> victim;
    };
    // Caught up means at most 8 blocks behind: 992 passes at tip 1000, 991 does not. Neither side
    // of that comparison may wrap: at tip 5, tip - 8 would underflow, and UINT64_MAX - 3 plus 8
    // would overflow.
    const std::vector<Case> cases = {
        {"all outbound", {{1000, "out:a", true}, {none, "out:b", true}}, 1000, std::nullopt},
        {"992 is caught up at 1000", {{992, "in:a", false}}, 1000, "in:a"},
        {"991 is protected", {{991, "in:a", false}}, 1000, std::nullopt},
        {"young chain", {{0, "in:a", false}}, 5, "in:a"},
        {"highest first", {{1000, "in:a", false}, {1005, "in:b", false}}, 1000, "in:b"},
        {"unknown height first", {{1000, "in:a", false}, {1005, "in:b", false}, {none, "in:c", false}}, 1000, "in:c"},
        {"never the newcomer's key", {{1005, "in:new", false}, {1000, "in:a", false}}, 1000, "in:a"},
        {"no wrap near the top", {{UINT64_MAX - 3, "in:a", false}}, UINT64_MAX, "in:a"},
        {"equal heights keep pool order", {{1000, "in:x", false}, {1000, "in:y", false}}, 1000, "in:x"},
    };
    for (const auto& c : cases) {
        const auto v = node::pick_eviction_victim(c.candidates, "in:new", c.tip);
        EXPECT_EQ(v ? std::optional<std::string>(v->key) : std::nullopt, c.victim) << c.name;
    }
}

TEST(OutboundTargets, SeedsListAndBookAddresses) {
    node_test::LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log);
    node::PoisonLock lock(state->mu);
    node::NodeInner& n = state->inner;

    n.network = types::NetworkId::Mainnet;
    EXPECT_EQ(node::outbound_targets(n),
              (std::vector<std::string>{std::string(p2p::kSeedEndpoints[0]), std::string(p2p::kSeedEndpoints[1]),
                                        std::string(p2p::kSeedEndpoints[2])}));
    // Three seeds plus two bootstrap peers, less the repeated seed, make four.
    n.bootstrap_peers = {std::string(p2p::kSeedEndpoints[1]), "203.0.113.1:1"};
    EXPECT_EQ(node::outbound_targets(n).size(), 4u);  // the seed given again counts once

    n.network = types::NetworkId::Devnet;
    n.bootstrap_peers = {"203.0.113.1:1"};
    // Devnet contributes no seeds, so the bootstrap peer stands alone.
    EXPECT_TRUE(node::outbound_targets(n).size() == 1);
    for (int i = 0; i < 10; ++i) n.known_peers.insert("198.51.100." + std::to_string(i) + ":1");
    n.known_peers.insert("203.0.113.1:1");  // already listed: not one of the six
    n.confirmed_peers.insert("192.0.2.7:1");
    const auto t = node::outbound_targets(n);
    // The book offers eleven addresses not yet listed, more than one round takes. The assertion
    // stops the test before t[1] could be read out of range.
    ASSERT_EQ(t.size(), 1 + node::kBookTargetsPerRound);
    EXPECT_EQ(t[1], "192.0.2.7:1");  // the persisted set first
}

TEST(OutboundTargets, AGrowingDialListCannotGrowTheThreads) {
    node_test::LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log);
    node::PoisonLock lock(state->mu);
    node::NodeInner& n = state->inner;
    for (int i = 0; i < 5000; ++i)
        n.bootstrap_peers.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1");
    for (int i = 0; i < 128; ++i) n.known_peers.insert("192.0.2." + std::to_string(i) + ":2");
    const auto t = node::outbound_targets(n);
    EXPECT_EQ(t.size(), node::kOutboundTargetCap);
    // The cut falls on the tail: the first configured peer keeps its place.
    EXPECT_EQ(t.front(), n.bootstrap_peers.front());
}

TEST(Backoff, DoublesToEightSecondsAndResets) {
    node::Backoff b;
    std::vector<long> waits;
    // Each take returns the current wait and doubles the next: 250 ms reaches 8000 on the sixth
    // call and stays there.
    for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(b.take().count()));
    EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 8000, 8000}));
    b.reset();
    EXPECT_EQ(b.take().count(), 250);
    // A second take shows that doubling starts over after the reset.
    EXPECT_EQ(b.take().count(), 500);
}

}  // namespace
