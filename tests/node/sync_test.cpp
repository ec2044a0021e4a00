// Catching up from peers: download pages with the early-page buffer and the
// cursor, single blocks and their proof-of-work strikes, competing branches,
// hostile pages, and whole nodes syncing and reorganising over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "consensus/devnet_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"
#include "storage/chain_store.h"

namespace {

using consensus::Block;
using node_test::eventually;
using node_test::LogCapture;
using p2p::PeerMsg;

constexpr std::uint64_t kLateEnough = consensus::testing::T0 + 100'000'000;

p2p::TcpStream dup_of(int fd) {
    const int d = ::dup(fd);
    if (d < 0) std::abort();
    return p2p::TcpStream(d);
}

// How many log lines contain `text`.
std::size_t lines_with(const LogCapture& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::vector<Block> slice(std::size_t from, std::size_t to) {
    const auto& all = node_test::devnet_blocks(to);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// A bare node state and one outbound session to a peer whose end the test
// reads: what the node asks for next arrives there.
struct Harness {
    node::ManualClock clock;
    LogCapture log;
    std::shared_ptr<node::NodeState> state;
    node_test::LoopbackPair pair;
    p2p::SessionHandle session{"out:peer", dup_of(pair.server), true, false};
    p2p::TcpStream peer = dup_of(pair.client);
    p2p::StreamSource source{peer};
    p2p::BufReader reader{source, 8192};
    std::shared_ptr<node::Shutdown> shutdown;
    node::SessionSync sync;
    node_test::TempDir dir;  // where the node saves its chain

    explicit Harness(std::size_t blocks, std::uint64_t peer_height) {
        clock.set_wall(kLateEnough);
        state = peer_test::bare_state(clock.clocks(), log, blocks);
        {
            node::PoisonLock lock(state->mu);
            state->inner.datadir = dir.path();
        }
        shutdown = std::make_shared<node::Shutdown>(state->clocks);
        sync.peer_height = peer_height;
        (void)peer.set_read_timeout(std::chrono::milliseconds(300));
    }
    ~Harness() { shutdown->request(); }

    types::Result<void, p2p::NetError> page(std::vector<Block> blocks) {
        return node::handle_blocks_page(*state, session, "peer", std::move(blocks), sync, state, shutdown, nullptr);
    }
    // The start of the get_blocks the node sent, or none.
    std::optional<std::uint64_t> asked() {
        auto m = p2p::read_msg(reader);
        if (!m) return std::nullopt;
        const auto* g = m->get<PeerMsg::GetBlocks>();
        if (g == nullptr) return std::nullopt;
        EXPECT_EQ(g->limit, 128u);
        return g->from_height;
    }
    // Every get_blocks start sent since the last look.
    std::vector<std::uint64_t> asks() {
        std::vector<std::uint64_t> all;
        for (int i = 0; i < 16; ++i) {
            const auto a = asked();
            if (!a) break;
            all.push_back(*a);
        }
        return all;
    }
    std::uint64_t tip() const {
        node::PoisonLock lock(state->mu);
        return node::tip_height_of(state->inner.chain);
    }
    template <class F>
    auto with(F&& f) {
        node::PoisonLock lock(state->mu);
        return f(state->inner);
    }
};

TEST(RequestNextPage, FourPagesOutThenTheFirstMissingOneAgain) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 11);  // tip 10
    node::PoisonLock lock(state->mu);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 6; ++i) got.push_back(node::peer_detail::request_next_page(state->inner));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{11, 139, 267, 395, 11, 11}));
    EXPECT_EQ(state->inner.ibd_cursor, 523u);
}

TEST(DownloadPages, AnEarlyPageWaitsAndIsDrainedBehindTheMissingOne) {
    Harness h(10, 400);
    h.with([](node::NodeInner& n) {
        node::peer_detail::request_next_page(n);  // 10..137 out
        return node::peer_detail::request_next_page(n);  // 138..265 out
    });
    // 138..265 arrives before 10..137: held, and the window is filled up to
    // the peer's height.
    ASSERT_TRUE(h.page(slice(138, 266)));
    EXPECT_EQ(h.tip(), 9u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.ibd_buffer.size(); }), 1u);
    EXPECT_EQ(h.asks(), (std::vector<std::uint64_t>{266, 394}));

    ASSERT_TRUE(h.page(slice(10, 138)));
    EXPECT_EQ(h.tip(), 265u);
    EXPECT_EQ(h.log.count("extended +256 from peer"), 1u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.ibd_buffer.size(); }), 0u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.ibd_buffer_bytes; }), 0u);
    // A full page, peer still ahead: the next page past those already out.
    EXPECT_EQ(h.asks(), (std::vector<std::uint64_t>{522}));

    // A short page: the successor of the new tip, the cursor 128 above it.
    ASSERT_TRUE(h.page(slice(266, 300)));
    EXPECT_EQ(h.tip(), 299u);
    EXPECT_TRUE(h.log.has(node::LogLevel::Debug, "short IBD response; request successor 300"));
    EXPECT_EQ(h.asks(), (std::vector<std::uint64_t>{300}));
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.ibd_cursor; }), 428u);

    // Empty and stale pages change nothing and ask for nothing.
    ASSERT_TRUE(h.page({}));
    ASSERT_TRUE(h.page(slice(100, 110)));
    EXPECT_EQ(h.tip(), 299u);
    EXPECT_FALSE(h.asked().has_value());
    EXPECT_EQ(h.sync.bad_pages, 0u);
}

TEST(DownloadPages, NineEarlyPagesKeepTheEightLowest) {
    Harness h(10, 400);
    {
        node::PoisonLock lock(h.state->mu);
        h.state->inner.ibd_cursor = 40;  // pages up to 40 are out
    }
    const auto blocks = slice(11, 20);
    for (std::size_t i = blocks.size(); i > 0; --i) ASSERT_TRUE(h.page({blocks[i - 1]}));
    const auto keys = h.with([](node::NodeInner& n) {
        std::vector<std::uint64_t> k;
        for (const auto& [first, batch] : n.ibd_buffer) k.push_back(first);
        return k;
    });
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{11, 12, 13, 14, 15, 16, 17, 18}));
    // The missing block 10 drains them all.
    ASSERT_TRUE(h.page(slice(10, 11)));
    EXPECT_EQ(h.tip(), 18u);
}

TEST(DownloadPages, HostilePagesAreDroppedBeforeProofOfWorkAndEndTheSession) {
    // Pages that cannot be what this node asked for.
    const auto far_away = [] { return slice(10, 12); };
    struct Case {
        const char* what;
        std::function<std::vector<Block>()> make;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"zero difficulty",
         [] {
             auto p = slice(5, 7);
             p[0].header.difficulty = 0;
             return p;
         },
         "peer: page dropped: it links to nothing asked for"},
        {"far above the window",
         [&] {
             auto p = far_away();
             for (auto& b : p) b.header.height += 100'000;
             return p;
         },
         "peer: page dropped: it links to nothing asked for"},
        {"heights that skip",
         [] {
             auto p = slice(5, 8);
             p[2].header.height = 9;
             return p;
         },
         "peer: page dropped: it links to nothing asked for"},
        {"bad proof of work",
         [] {
             auto p = slice(5, 7);
             consensus::testing::spoil(p[0], consensus::pow_params(types::NetworkId::Devnet));
             return p;
         },
         "peer: page dropped: its first block has invalid proof of work"},
    };
    for (const Case& c : cases) {
        Harness h(5, 400);
        for (std::uint32_t i = 0; i < node::kBadPagesTolerated; ++i) {
            ASSERT_TRUE(h.page(c.make())) << c.what;
        }
        EXPECT_EQ(h.tip(), 4u) << c.what;
        EXPECT_EQ(h.log.count(c.log), node::kBadPagesTolerated) << c.what;
        EXPECT_EQ(h.with([](node::NodeInner& n) { return n.ibd_buffer.size(); }), 0u) << c.what;
        auto last = h.page(c.make());
        ASSERT_FALSE(last) << c.what;
        EXPECT_EQ(last.error().text, "peer keeps sending block pages that do not attach") << c.what;
    }
}

TEST(DownloadPages, AnOversizedPageEndsTheSessionAtOnce) {
    Harness h(5, 400);
    auto r = h.page(std::vector<Block>(node::kMaxBlocksPerPage + 1, slice(5, 6)[0]));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "peer sent an oversized block batch");
    EXPECT_TRUE(h.page(slice(5, 5 + node::kMaxBlocksPerPage)));
    EXPECT_EQ(h.tip(), 4 + node::kMaxBlocksPerPage);
}

TEST(DownloadPages, AForkingPageCostsItsSenderWorkAndStallsNothingWithoutAFetch) {
    // The harness has no workers, so no reorganisation fetch can start: the
    // fork must then leave mining alone, whatever its proof of work.
    const auto params = consensus::pow_params(types::NetworkId::Devnet);
    auto forged = slice(10, 12);
    forged[0].header.prev_hash.bytes[0] ^= 1;
    consensus::testing::spoil(forged[0], params);
    auto mined = forged;
    consensus::testing::mine(mined[0], params);
    auto wild = mined;
    wild[0].header.difficulty *= 64;
    struct Case {
        const char* what;
        std::vector<Block> page;
        std::uint64_t peer_height;
        std::uint32_t bad_pages;
        const char* log;
    };
    const Case cases[] = {
        {"forged", forged, 400, 1, "peer: page dropped: its forking block has invalid proof of work"},
        {"forged, reaching the claim", forged, 11, 1,
         "peer: page dropped: its forking block has invalid proof of work"},
        {"implausible", wild, 400, 1, "peer: page dropped: it forks at a difficulty nobody could have"},
        {"mined", mined, 400, 0, nullptr},
        {"mined, from a peer not ahead", mined, 9, 0, nullptr},
    };
    for (const Case& c : cases) {
        Harness h(10, c.peer_height);
        ASSERT_TRUE(h.page(c.page)) << c.what;
        EXPECT_FALSE(h.with([](node::NodeInner& n) { return n.stalled_on_fork.load(); })) << c.what;
        EXPECT_FALSE(h.asked().has_value()) << c.what;
        EXPECT_EQ(h.sync.bad_pages, c.bad_pages) << c.what;
        if (c.log != nullptr) {
            EXPECT_EQ(h.log.count(c.log), 1u) << c.what;
        }
    }
}

TEST(SingleBlocks, SevenBadProofsAreToleratedAndTheEighthEndsTheSession) {
    Harness h(10, 20);
    Block bad = slice(10, 11)[0];
    consensus::testing::spoil(bad, consensus::pow_params(types::NetworkId::Devnet));
    for (std::uint32_t i = 0; i < node::kPowStrikesTolerated; ++i) {
        ASSERT_TRUE(node::handle_single_block(*h.state, "peer", bad, h.sync));
    }
    EXPECT_EQ(h.log.count("peer: block 10 has invalid proof of work"), node::kPowStrikesTolerated);
    auto r = node::handle_single_block(*h.state, "peer", bad, h.sync);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "peer keeps sending blocks with invalid proof of work");
    EXPECT_EQ(h.tip(), 9u);
}

// Another session of the node, whose far end the test reads.
struct OtherSession {
    node_test::LoopbackPair pair;
    p2p::TcpStream end = dup_of(pair.client);
    p2p::StreamSource source{end};
    p2p::BufReader reader{source, 8192};
    OtherSession() { (void)end.set_read_timeout(std::chrono::milliseconds(3000)); }
};

// A peer that pushes blocks one after another may read nothing until it is
// done; a full block written back to it would block both ends.
TEST(SingleBlocks, AnAcceptedBlockGoesToTheOtherSessionsButNotBackToItsSender) {
    Harness h(10, 20);
    OtherSession other;
    h.with([&](node::NodeInner& n) {
        n.sessions->insert("in:peer", dup_of(h.pair.server), false, false);
        n.sessions->insert("out:other", dup_of(other.pair.server), true, false);
        return 0;
    });
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", slice(10, 11)[0], h.sync));
    EXPECT_EQ(h.tip(), 10u);
    auto sent = p2p::read_msg(other.reader);
    ASSERT_TRUE(sent && sent->is<PeerMsg::InvBlock>());
    sent = p2p::read_msg(other.reader);
    ASSERT_TRUE(sent && sent->is<PeerMsg::Block>());
    EXPECT_EQ(sent->get<PeerMsg::Block>()->block.header.height, 10u);
    EXPECT_FALSE(p2p::read_msg(h.reader)) << "the block went back to the peer it came from";
}

TEST(SingleBlocks, AnOrphanCostsNoProofOfWorkAndIsNotKept) {
    Harness h(10, 20);
    Block orphan = slice(12, 13)[0];  // its parent, 11, is unknown here
    consensus::testing::spoil(orphan, consensus::pow_params(types::NetworkId::Devnet));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(node::handle_single_block(*h.state, "peer", orphan, h.sync));
    EXPECT_EQ(h.sync.pow_strikes, 0u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 0u);

    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", slice(10, 11)[0], h.sync));
    EXPECT_EQ(h.tip(), 10u);
    EXPECT_TRUE(h.log.has(node::LogLevel::Info, "accepted block 10 from peer"));
}

TEST(SingleBlocks, ABlockThatLinksToNothingAtOurHeightIsAStrike) {
    // Not ahead of us, so no missing parent explains it: the filter spends
    // no hash on it, and the eighth ends the session as a bad proof would.
    Harness h(10, 20);
    Block stray = slice(9, 10)[0];
    stray.header.prev_hash.bytes[0] ^= 1;
    for (std::uint32_t i = 0; i < node::kPowStrikesTolerated; ++i) {
        ASSERT_TRUE(node::handle_single_block(*h.state, "peer", stray, h.sync));
    }
    EXPECT_EQ(h.log.count("peer: block 9 links to nothing we hold"), node::kPowStrikesTolerated);
    auto last = node::handle_single_block(*h.state, "peer", stray, h.sync);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text, "peer keeps sending blocks with invalid proof of work");
    EXPECT_EQ(h.tip(), 9u);
}

// A rival of the last `depth` blocks of devnet_chain(n): same parent, other payout.
std::vector<Block> rival_branch(std::size_t n, std::size_t depth, std::size_t length, std::uint8_t payout) {
    consensus::Chain c = node_test::devnet_chain(n - depth);
    return consensus::testing::grow(c, length, consensus::testing::wallet(payout).address());
}

TEST(Branches, ATiedSiblingWaitsAndItsChildWinsTheReorganisation) {
    Harness h(20, 20);
    const auto rival = rival_branch(20, 1, 2, 7);
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[0], h.sync));
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 1u);
    EXPECT_EQ(h.tip(), 19u);
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[1], h.sync));
    EXPECT_EQ(h.tip(), 20u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.chain.tip_hash(); }), rival[1].hash());
    EXPECT_TRUE(h.log.has(node::LogLevel::Info, "reorged onto a heavier branch from peer: 20 -> 21 blocks, work " +
                                                    consensus::work_to_decimal(h.with(
                                                        [](node::NodeInner& n) { return n.chain.total_work; }))));
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 0u);
    EXPECT_FALSE(h.with([](node::NodeInner& n) { return n.reorg_in_flight->load(); }));
}

// Peers must not wait for the next status tick to hear that our tip moved
// to another branch.
TEST(Branches, AReorganisationAnnouncesTheNewTipToEveryPeerButItsSender) {
    Harness h(20, 20);
    OtherSession other;
    h.with([&](node::NodeInner& n) {
        n.sessions->insert("in:peer", dup_of(h.pair.server), false, false);
        n.sessions->insert("out:other", dup_of(other.pair.server), true, false);
        return 0;
    });
    const auto rival = rival_branch(20, 1, 2, 7);
    for (const auto& b : rival) ASSERT_TRUE(node::handle_single_block(*h.state, "peer", b, h.sync));
    ASSERT_EQ(h.with([](node::NodeInner& n) { return n.chain.tip_hash(); }), rival[1].hash());
    auto sent = p2p::read_msg(other.reader);
    ASSERT_TRUE(sent && sent->is<PeerMsg::InvBlock>());
    EXPECT_EQ(sent->get<PeerMsg::InvBlock>()->height, 20u);
    sent = p2p::read_msg(other.reader);
    ASSERT_TRUE(sent && sent->is<PeerMsg::Block>());
    EXPECT_EQ(sent->get<PeerMsg::Block>()->block.hash(), rival[1].hash());
    EXPECT_FALSE(p2p::read_msg(h.reader)) << "the branch went back to the peer it came from";
}

TEST(Branches, TheFirstOfTwoEqualSiblingsStaysAndImplausibleOnesAreRefused) {
    Harness h(20, 20);
    const auto a = rival_branch(20, 1, 1, 7);
    const auto b = rival_branch(20, 1, 1, 8);
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", a[0], h.sync));
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", b[0], h.sync));
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.begin()->second->hash(); }), a[0].hash());

    // A claimed difficulty far above ours is not even hashed.
    Block greedy = a[0];
    greedy.header.difficulty *= 1'000;
    EXPECT_FALSE(h.with([&](node::NodeInner& n) { return node::branch_candidate(n, greedy); }));
    Block zero = a[0];
    zero.header.difficulty = 0;
    EXPECT_FALSE(h.with([&](node::NodeInner& n) { return node::branch_candidate(n, zero); }));
}

// Every peer passes each block on, so copies of blocks we already hold
// arrive all the time: they are no branch, and none may keep a real
// sibling out of the side store.
TEST(SingleBlocks, ACopyOfABlockWeHoldIsPassedOverAndLeavesItsSiblingTheSideStore) {
    const struct {
        const char* what;
        std::size_t depth;  // 1 is our tip
    } cases[] = {{"our tip", 1}, {"the block below the tip", 2}, {"a block five below the tip", 5}};
    for (const auto& c : cases) {
        Harness h(20, 20);
        const Block copy = slice(20 - c.depth, 21 - c.depth)[0];
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(node::handle_single_block(*h.state, "peer", copy, h.sync)) << c.what;
        EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 0u) << c.what;
        EXPECT_EQ(h.sync.pow_strikes, 0u) << c.what;
        EXPECT_EQ(h.tip(), 19u) << c.what;

        // A rival at the copy's height, as heavy as it.
        const auto rival = rival_branch(20, c.depth, 1, 7);
        ASSERT_EQ(rival[0].header.difficulty, copy.header.difficulty) << c.what;
        ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[0], h.sync)) << c.what;
        EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 1u) << c.what;
        EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.begin()->second->hash(); }), rival[0].hash())
            << c.what;
    }
}

TEST(Branches, AReorganisationAlreadyBeingVerifiedMakesTheSecondGiveUp) {
    Harness h(20, 20);
    h.with([](node::NodeInner& n) {
        n.reorg_in_flight->store(true);
        return 0;
    });
    const auto rival = rival_branch(20, 1, 2, 7);
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[0], h.sync));
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[1], h.sync));
    EXPECT_EQ(h.tip(), 19u);
    EXPECT_TRUE(h.log.has(node::LogLevel::Debug, "branch from peer skipped \u2014 a reorg is already being verified"));
}

// After a heal, a peer pushes its branch one block at a time while blocks
// of our own side keep arriving: the branch must outlive them.
TEST(Branches, ABranchPushedBlockByBlockOutlivesBlocksAcceptedOnOurChain) {
    Harness h(20, 30);
    const auto rival = rival_branch(20, 2, 4, 7);  // heights 18..21, forking at 17
    const Block ours = slice(20, 21)[0];
    ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[0], h.sync));
    ASSERT_TRUE(node::handle_single_block(*h.state, "other", ours, h.sync));
    EXPECT_EQ(h.tip(), 20u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.side_blocks.size(); }), 1u) << "the branch was dropped";
    for (std::size_t i = 1; i < rival.size(); ++i) {
        ASSERT_TRUE(node::handle_single_block(*h.state, "peer", rival[i], h.sync));
    }
    EXPECT_EQ(h.sync.pow_strikes, 0u);
    EXPECT_EQ(lines_with(h.log, "links to nothing we hold"), 0u);
    EXPECT_EQ(h.tip(), 21u);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.chain.tip_hash(); }), rival.back().hash());
}

// Once the chain left a block, what builds on it is no strike for a while;
// a block whose parent we never held still is.
TEST(Branches, ABlockOnOneWeLetGoOfIsNoStrikeAndAStrayStillIs) {
    const Block left_behind = slice(20, 21)[0];  // on our old tip, 19
    Block stray = left_behind;
    stray.header.prev_hash.bytes[0] ^= 1;
    const struct {
        const char* what;
        Block block;
        std::uint32_t strikes;
    } cases[] = {
        {"the next block of the branch we left", left_behind, 0},
        {"a block on a parent we never held", stray, 1},
    };
    for (const auto& c : cases) {
        Harness h(20, 30);
        const auto rival = rival_branch(20, 2, 3, 7);  // heights 18..20, heavier than ours
        for (const auto& b : rival) ASSERT_TRUE(node::handle_single_block(*h.state, "peer", b, h.sync)) << c.what;
        ASSERT_EQ(h.with([](node::NodeInner& n) { return n.chain.tip_hash(); }), rival.back().hash()) << c.what;
        ASSERT_TRUE(node::handle_single_block(*h.state, "old", c.block, h.sync)) << c.what;
        EXPECT_EQ(h.sync.pow_strikes, c.strikes) << c.what;
        EXPECT_EQ(h.tip(), 20u) << c.what;
    }
}

TEST(StaleClaims, APeerThatNeverServesItsHeightIsForgottenAfterThirtySeconds) {
    Harness h(10, 5'000);
    h.with([&](node::NodeInner& n) {
        n.sessions->insert("out:peer", dup_of(h.pair.server), true, false);
        n.peer_heights["out:peer"] = 5'000;
        n.best_peer_height = 5'000;
        n.best_peer_seen_at = h.clock.wall();
        return node::request_page_for(n, "out:peer", 5'000, h.clock.wall());
    });
    h.clock.advance(std::chrono::seconds(29));
    node::forget_stale_claims(*h.state);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.best_peer_height; }), 5'000u);
    h.clock.advance(std::chrono::seconds(1));
    node::forget_stale_claims(*h.state);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.best_peer_height; }), 0u);
    // Its next report of the same height is not believed again.
    node::note_session_height(*h.state, "out:peer", 5'000);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.best_peer_height; }), 0u);
    // A page that attaches restores its credit.
    ASSERT_TRUE(h.page(slice(10, 12)));
    node::note_session_height(*h.state, "out:peer", 5'000);
    EXPECT_EQ(h.with([](node::NodeInner& n) { return n.best_peer_height; }), 5'000u);
}

// A peer on the other branch answers with forking pages: they back its
// claim as pages that attach do, but only when their blocks reach it with
// their proof of work; a single real block must not keep a claim believed.
TEST(StaleClaims, AForkingPageBacksTheClaimItReachesWithProofOfWork) {
    const auto params = consensus::pow_params(types::NetworkId::Devnet);
    const auto rival = rival_branch(20, 1, 3, 7);  // heights 19..21; ours ends at 19
    const std::vector<Block> branch(rival.begin() + 1, rival.end());
    auto spoiled_last = branch;
    consensus::testing::spoil(spoiled_last.back(), params);
    const struct {
        const char* what;
        std::vector<Block> page;
        std::uint64_t claimed;
        std::uint64_t believed;
    } cases[] = {
        {"its blocks reach the claim", branch, 21, 21},
        {"the claim is above its blocks", branch, 5'000, 19},
        {"its last block lacks its proof of work", spoiled_last, 21, 19},
        {"no page at all", {}, 21, 19},
    };
    for (const auto& c : cases) {
        Harness h(20, c.claimed);
        h.with([&](node::NodeInner& n) {
            n.sessions->insert("out:peer", dup_of(h.pair.server), true, false);
            n.peer_heights["out:peer"] = c.claimed;
            n.best_peer_height = c.claimed;
            n.best_peer_seen_at = h.clock.wall();
            return node::request_page_for(n, "out:peer", c.claimed, h.clock.wall());
        });
        h.clock.advance(std::chrono::seconds(20));
        ASSERT_TRUE(h.page(c.page)) << c.what;
        EXPECT_EQ(h.sync.bad_pages, 0u) << c.what;
        h.clock.advance(std::chrono::seconds(20));
        node::forget_stale_claims(*h.state);
        EXPECT_EQ(h.with([](node::NodeInner& n) { return n.peer_heights["out:peer"]; }), c.believed) << c.what;
    }
}

TEST(Hooks, ResyncAndAdoptionReachEveryLiveSession) {
    Harness h(10, 10);
    node::NodeServices s;
    node::install_peer_plane(s);
    ASSERT_TRUE(s.request_blocks_from && s.announce_tip);
    std::function<void()> ask;
    std::function<void()> announce;
    h.with([&](node::NodeInner& n) {
        n.sessions->insert("out:peer", dup_of(h.pair.server), true, false);
        ask = s.request_blocks_from(n, 7);
        announce = s.announce_tip(n);
        return 0;
    });
    ask();
    EXPECT_EQ(h.asked(), std::optional<std::uint64_t>(7));
    announce();
    auto inv = p2p::read_msg(h.reader);
    ASSERT_TRUE(inv && inv->is<PeerMsg::InvBlock>());
    EXPECT_EQ(inv->get<PeerMsg::InvBlock>()->height, 9u);
    auto block = p2p::read_msg(h.reader);
    ASSERT_TRUE(block && block->is<PeerMsg::Block>());
}

// A node state with a worker registry for the fetches kick_reorg_fetch starts.
struct FetchStarts {
    node::ManualClock clock;
    LogCapture log;
    std::shared_ptr<node::NodeState> state = peer_test::bare_state(clock.clocks(), log, 3);
    std::shared_ptr<node::Shutdown> shutdown = std::make_shared<node::Shutdown>(state->clocks);
    std::shared_ptr<node::Workers> workers = std::make_shared<node::Workers>(state->clocks, log.sink());
    node_test::LoopbackPair pair;
};

TEST(ReorgFetchStart, OnePerAddressEveryFifteenSecondsAndNoneWhileBarred) {
    FetchStarts f;
    node::ManualClock& clock = f.clock;
    LogCapture& log = f.log;
    auto& state = f.state;
    auto& shutdown = f.shutdown;
    auto& workers = f.workers;
    node_test::LoopbackPair& pair = f.pair;
    // A port nobody listens on: each fetch that starts fails at its dial.
    const std::string target = "127.0.0.1:1";
    const p2p::SessionHandle out("out:" + target, dup_of(pair.server), true, false);
    const p2p::SessionHandle in("in:" + target, dup_of(pair.server), false, false);
    const std::string started = "peer " + target + " is ahead on a fork \u2014 fetching their chain";
    struct Step {
        std::chrono::seconds after;
        const p2p::SessionHandle* session;
        std::size_t starts;  // fetches started so far
    };
    const std::vector<Step> steps = {
        {std::chrono::seconds(0), &out, 1},
        {std::chrono::seconds(10), &out, 1},
        {std::chrono::seconds(6), &out, 2},  // 16 s after the first
        {std::chrono::seconds(20), &in, 2},  // never for an inbound session that gave no address
    };
    for (const Step& step : steps) {
        clock.advance(step.after);
        node::kick_reorg_fetch(state, *step.session, shutdown, workers);
        EXPECT_EQ(log.count(started), step.starts);
    }
    {
        node::PoisonLock lock(state->mu);
        state->inner.reorg_fetch_barred[target] = clock.wall() + 600;
    }
    clock.advance(std::chrono::seconds(599));
    node::kick_reorg_fetch(state, out, shutdown, workers);
    EXPECT_EQ(log.count(started), 2u);
    clock.advance(std::chrono::seconds(1));
    node::kick_reorg_fetch(state, out, shutdown, workers);
    EXPECT_EQ(log.count(started), 3u);
    shutdown->request();
    ASSERT_TRUE(workers->join_all_bounded());
}

// After a heal the heavier half may reach a node only on inbound sessions.
// Such a peer is fetched from at the address it gave, unless an outbound
// peer is ahead of us as far, which is fetched from instead.
TEST(ReorgFetchStart, AnInboundPeerIsFetchedFromAtItsAddressWhenNoOutboundPeerIsAhead) {
    const std::string key = "in:127.0.0.1:40000";
    const std::string dial = "127.0.0.1:1";  // nobody listens: the fetch fails at its dial
    const struct {
        const char* what;
        bool gave_address;
        std::optional<std::uint64_t> outbound_height;  // an outbound peer's claim; our tip is 2
        std::size_t starts;
    } cases[] = {
        {"no outbound peer", true, std::nullopt, 1},    {"no address to dial", false, std::nullopt, 0},
        {"an outbound peer as far ahead", true, 50, 0}, {"an outbound peer less far ahead", true, 49, 1},
        {"an outbound peer at our height", true, 2, 1},
    };
    for (const auto& c : cases) {
        FetchStarts f;
        const p2p::SessionHandle in(key, dup_of(f.pair.server), false, false);
        {
            node::PoisonLock lock(f.state->mu);
            f.state->inner.peer_heights[key] = 50;
            if (c.gave_address) f.state->inner.session_addrs[key] = dial;
            if (c.outbound_height) f.state->inner.peer_heights["out:127.0.0.1:2"] = *c.outbound_height;
        }
        EXPECT_EQ(node::kick_reorg_fetch(f.state, in, f.shutdown, f.workers), c.starts > 0) << c.what;
        EXPECT_EQ(f.log.count("peer " + dial + " is ahead on a fork \u2014 fetching their chain"), c.starts) << c.what;
        f.shutdown->request();
        ASSERT_TRUE(f.workers->join_all_bounded());
    }
}

// --- whole nodes over loopback -------------------------------------------------------------

struct Node {
    node_test::TempDir dir;
    node::NodeHandle handle;
    std::uint16_t port = 0;
    ~Node() {
        if (handle.stop && !handle.stop->requested()) (void)handle.shutdown();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    types::Hash256 tip() const {
        node::PoisonLock lock(handle.inner->mu);
        return handle.inner->inner.chain.tip_hash();
    }
    template <class F>
    auto with(F&& f) const {
        node::PoisonLock lock(handle.inner->mu);
        return f(handle.inner->inner);
    }
};

std::unique_ptr<Node> start_with(const consensus::Chain& chain, const LogCapture& log,
                                 std::vector<std::string> connect = {}) {
    auto n = std::make_unique<Node>();
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    if (!storage::ChainStore::save(n->dir.path(), chain, quiet)) std::abort();
    node::NodeConfig cfg = node_test::devnet_config(n->dir.path());
    cfg.listen = "127.0.0.1:0";
    cfg.connect = std::move(connect);
    node::StartOptions o = node_test::quiet_options(node::system_clocks(), log);
    o.services = node::NodeServices{};
    node::install_peer_plane(o.services);
    auto started = node::NodeHandle::start(std::move(cfg), std::move(o));
    if (!started) std::abort();
    n->handle = std::move(*started);
    eventually([&] { return n->with([](node::NodeInner& i) { return i.listen_port; }) != 0; });
    n->port = n->with([](node::NodeInner& i) { return i.listen_port; });
    return n;
}

TEST(NodesOverLoopback, SyncAChainThenBothFollowAHeavierBranch) {
    LogCapture log;
    const consensus::Chain ours = node_test::devnet_chain(300);
    auto a = start_with(ours, log);
    auto b = start_with(node_test::devnet_chain(0), log, {a->addr()});
    ASSERT_TRUE(eventually([&] { return b->tip() == ours.tip_hash(); }, std::chrono::seconds(60)));

    // A third node on a branch that leaves ours at height 199 and is longer.
    consensus::Chain theirs = node_test::devnet_chain(200);
    (void)consensus::testing::grow(theirs, 150, consensus::testing::wallet(9).address());
    auto c = start_with(theirs, log);
    for (Node* n : {a.get(), b.get()}) {
        n->with([&](node::NodeInner& i) { return i.known_peers.insert(c->addr()).second; });
    }
    ASSERT_TRUE(eventually([&] { return a->tip() == theirs.tip_hash() && b->tip() == theirs.tip_hash(); },
                           std::chrono::seconds(90)));
    // Each of a and b fetched the branch as a fork: from c, or from the other
    // once that one had moved onto it (which comes first is up to the timing).
    std::size_t fork_fetches = 0;
    for (const Node* n : {a.get(), b.get(), c.get()})
        fork_fetches += log.count("peer " + n->addr() + " is ahead on a fork \u2014 fetching their chain");
    EXPECT_GE(fork_fetches, 2u);
    for (Node* n : {a.get(), b.get()}) {
        EXPECT_FALSE(n->with([](node::NodeInner& i) { return i.stalled_on_fork.load(); }));
    }
}

// A node whose whole chain lost a split, joined to the winner: the branch
// is several fetch pages deeper than ours, and when the two sides mined
// from the very first block on, only the genesis is common.
TEST(NodesOverLoopback, TheLighterSideOfASplitReorganisesOntoTheHeavierOne) {
    struct Case {
        const char* name;
        std::size_t prefix;  // blocks both sides share
        std::size_t lighter;
        std::size_t heavier;
    };
    const Case cases[] = {
        {"the sides share only the genesis", 0, 44, 300},
        {"the sides share a prefix", 20, 24, 300},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        consensus::Chain light = node_test::devnet_chain(k.prefix);
        consensus::Chain heavy = light;
        (void)consensus::testing::grow(light, k.lighter, consensus::testing::wallet(8).address());
        (void)consensus::testing::grow(heavy, k.heavier, consensus::testing::wallet(9).address());
        auto winner = start_with(heavy, log);
        auto loser = start_with(light, log, {winner->addr()});
        ASSERT_TRUE(eventually([&] { return loser->tip() == heavy.tip_hash(); }, std::chrono::seconds(90)));
        EXPECT_FALSE(loser->with([](node::NodeInner& i) { return i.stalled_on_fork.load(); }));
        EXPECT_EQ(winner->tip(), heavy.tip_hash());
    }
}

// A peer that answers every request with blocks of a chain of its own
// making: the hostile peer of the fork tests. It listens on loopback and
// serves each connection on a thread until the test ends.
struct ScriptedPeer {
    int listener = -1;
    std::uint16_t port = 0;
    std::uint64_t height = 0;
    std::string tip;
    std::string genesis;
    std::function<std::vector<Block>(std::uint64_t from, std::uint64_t limit)> serve;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> pages{0};
    std::atomic<std::uint64_t> blocks_pushed{0};   // block lines the node sent us
    std::atomic<std::uint64_t> session_asks{0};  // get_peers and get_status lines
    // Lines written in the same write as the hello_ok, and before every
    // page, on each connection after the first: the node's session dials
    // first, its fork fetches after it.
    std::string fetch_after_hello_ok;
    std::string fetch_before_pages;
    // When set and it gives a text for a request, that text goes instead of
    // the page; an empty one hangs up.
    std::function<std::optional<std::string>(std::uint64_t from, std::uint64_t limit)> instead_of_page;
    // When set, what the connections after the first are served.
    std::function<std::vector<Block>(std::uint64_t from, std::uint64_t limit)> fetch_serve;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fetch_asks;  // under mu: from and limit
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<int> conns;

    void start() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port = ntohs(a.sin_port);
        threads.emplace_back([this] { accept_loop(); });
    }
    void accept_loop() {
        while (!stop.load()) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu);
            const bool later = !conns.empty();
            conns.push_back(fd);
            threads.emplace_back([this, fd, later] { answer(fd, later); });
        }
    }
    void answer(int fd, bool later) {
        p2p::TcpStream s(::dup(fd));
        p2p::TcpStream r(::dup(fd));
        (void)r.set_read_timeout(std::chrono::seconds(20));
        p2p::StreamSource src(r);
        p2p::BufReader reader(src, 1 << 16);
        for (int i = 0; i < 10'000 && !stop.load(); ++i) {
            auto m = p2p::read_msg(reader);
            if (!m) return;
            if (m->is<PeerMsg::Hello>()) {
                PeerMsg::HelloOk ok;
                ok.wire = p2p::kWireVersion;
                ok.network = types::NetworkId::Devnet;
                ok.genesis = genesis;
                ok.height = height;
                ok.tip = tip;
                (void)s.write_all(*p2p::encode_line(PeerMsg{ok}, false) + (later ? fetch_after_hello_ok : ""));
            } else if (const auto* g = m->get<PeerMsg::GetBlocks>()) {
                ++pages;
                if (later) {
                    std::lock_guard lock(mu);
                    fetch_asks.emplace_back(g->from_height, g->limit);
                }
                if (instead_of_page) {
                    if (const auto text = instead_of_page(g->from_height, g->limit)) {
                        if (text->empty()) {
                            ::shutdown(fd, SHUT_WR);
                            return;
                        }
                        (void)s.write_all(*text);
                        continue;
                    }
                }
                const auto& from = later && fetch_serve ? fetch_serve : serve;
                const auto page = p2p::encode_line(PeerMsg{PeerMsg::Blocks{from(g->from_height, g->limit)}}, false);
                if (page) (void)s.write_all((later ? fetch_before_pages : "") + *page);
            } else if (m->is<PeerMsg::GetPeers>()) {
                ++session_asks;
                (void)p2p::write_msg_mode(s, PeerMsg{PeerMsg::Peers{}}, false);
            } else if (m->is<PeerMsg::GetStatus>()) {
                ++session_asks;
                (void)p2p::write_msg_mode(s, PeerMsg{PeerMsg::Status{height, tip, 1, 1, 0}}, false);
            } else if (m->is<PeerMsg::Block>()) {
                ++blocks_pushed;
            }
        }
    }
    ~ScriptedPeer() {
        stop.store(true);
        ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard lock(mu);
            for (const int fd : conns) ::shutdown(fd, SHUT_RDWR);
        }
        for (;;) {
            std::thread t;
            {
                std::lock_guard lock(mu);
                if (threads.empty()) break;
                t = std::move(threads.back());
                threads.pop_back();
            }
            t.join();
        }
        ::close(listener);
        for (const int fd : conns) ::close(fd);
    }
};

// Our blocks with every id changed from `from` on: a chain that shares
// nothing with ours above `from - 1`. The first changed block of each answer
// carries a real proof of work, as a fork must before anyone looks at it;
// the rest do not.
std::vector<Block> other_chain(const std::vector<Block>& ours, std::uint64_t from, std::uint64_t first,
                               std::uint64_t limit, std::uint64_t height) {
    std::vector<Block> out;
    for (std::uint64_t h = first; h <= height && out.size() < std::min<std::uint64_t>(limit, 128); ++h) {
        Block b = ours[static_cast<std::size_t>(h % ours.size())];
        b.header.height = h;
        if (h >= from) {
            b.header.nonce ^= 0x5555;
            b.header.prev_hash.bytes[31] ^= 0x77;
            if (h == std::max(first, from))
                consensus::testing::mine(b, consensus::pow_params(types::NetworkId::Devnet));
        }
        out.push_back(std::move(b));
    }
    return out;
}

// Two chains that share heights 0..19, as the halves of a cut network do:
// ours grown by `ours_more` blocks, the peer's by `theirs_more` of another
// payout.
constexpr std::size_t kSplitShared = 20;
struct SplitChains {
    consensus::Chain ours;
    consensus::Chain theirs;
};
SplitChains split_chains(std::size_t ours_more, std::size_t theirs_more) {
    SplitChains out{node_test::devnet_chain(kSplitShared), node_test::devnet_chain(kSplitShared)};
    (void)consensus::testing::grow(out.ours, ours_more, consensus::testing::wallet(8).address());
    (void)consensus::testing::grow(out.theirs, theirs_more, consensus::testing::wallet(9).address());
    return out;
}

// The answer to a get_blocks from a peer holding `chain`.
std::vector<Block> page_of(const consensus::Chain& chain, std::uint64_t from, std::uint64_t limit) {
    std::vector<Block> out;
    for (std::uint64_t h = from; h < chain.blocks.size() && out.size() < std::min(limit, node::kPageLimit); ++h)
        out.push_back(chain.blocks[static_cast<std::size_t>(h)]);
    return out;
}

p2p::TcpStream dial_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    p2p::TcpStream s(fd);
    (void)s.set_read_timeout(std::chrono::seconds(20));
    return s;
}

// Our chain and the peer's share heights 0..19. The peer's claimed height
// sets how far above the fork the search starts; a page of answer covers up
// to 128 heights, so a fork up to 127 below costs one round trip.
TEST(CommonAncestor, FoundAPageOfHeightsPerRoundTrip) {
    constexpr std::size_t kShared = kSplitShared;
    const SplitChains split = split_chains(220, 230);
    const consensus::Chain& ours = split.ours;
    const consensus::Chain& theirs = split.theirs;
    const struct {
        const char* what;
        std::uint64_t peer_height;
        std::uint64_t piece;  // most blocks in one answer
        std::optional<std::uint64_t> shared;
        std::uint64_t round_trips;
        std::size_t branch;  // the peer's blocks above the fork in the last answer
    } cases[] = {
        {"the peer's tip is on our chain", 15, 128, 16, 0, 0},
        {"a fork 6 below the peer's tip", 25, 128, kShared, 1, 6},
        {"a fork 127 below it", kShared - 1 + 127, 128, kShared, 1, 127},
        {"a fork 128 below it", kShared - 1 + 128, 128, kShared, 2, 0},
        {"a fork 220 below our tip, which is lower", 249, 128, kShared, 2, 92},
        {"answers of 8 blocks at most, one a round trip", 40, 8, kShared, 6, 21},
    };
    for (const auto& c : cases) {
        node::ManualClock clock;
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log.sink(), ours);
        const consensus::Chain& served = c.peer_height <= kShared - 1 ? ours : theirs;
        ScriptedPeer peer;
        peer.height = c.peer_height;
        peer.genesis = ours.genesis_hash.fmt();
        peer.tip = served.hash_at(c.peer_height)->fmt();
        peer.serve = [&](std::uint64_t from, std::uint64_t limit) {
            std::vector<Block> out;
            for (std::uint64_t h = from; h <= c.peer_height && out.size() < std::min(limit, c.piece); ++h)
                out.push_back(served.blocks[static_cast<std::size_t>(h)]);
            return out;
        };
        peer.start();
        p2p::TcpStream stream = dial_loopback(peer.port);
        p2p::StreamSource source(stream);
        p2p::BufReader reader(source, node::kPeerReadBuffer);
        const auto found = node::common_ancestor(*state, stream, reader, c.peer_height, peer.tip);
        ASSERT_TRUE(found) << c.what << ": " << found.error().text;
        ASSERT_TRUE(found->has_value()) << c.what;
        const node::AncestorFound& f = **found;
        EXPECT_EQ(f.shared, c.shared) << c.what;
        ASSERT_EQ(f.branch.size(), c.branch) << c.what;
        for (std::size_t i = 0; i < f.branch.size(); ++i)
            EXPECT_EQ(f.branch[i].hash(), served.blocks[static_cast<std::size_t>(f.shared + i)].hash()) << c.what;
        EXPECT_EQ(peer.pages.load(), c.round_trips) << c.what;
        stream.shutdown_both();
    }
}

// A push to a peer found behind on our chain sends what we had then. One
// that outlives its moment (a slow link, a cut in the network) used to follow
// our tip and our chain wherever they went, and pushed a losing branch to a
// peer that was by then on the winning one.
TEST(PushOurBlocks, SendsUpToTheTipItWasJudgedAtAndStopsWhereOurChainLeftWhatWasSent) {
    const consensus::Chain base = node_test::devnet_chain(200);
    consensus::Chain rival = node_test::devnet_chain(100);
    (void)consensus::testing::grow(rival, 120, consensus::testing::wallet(9).address());
    enum class Meanwhile : std::uint8_t { nothing, grows, leaves_for_a_rival, send_fails };
    const struct {
        const char* what;
        std::uint64_t peer_height;
        bool peer_on_ours;
        Meanwhile meanwhile;  // at the first block sent
        std::uint64_t sent;
        bool failed;
    } cases[] = {
        {"nothing moves", 50, true, Meanwhile::nothing, 149, false},
        {"our tip moves on", 50, true, Meanwhile::grows, 149, false},
        {"our chain leaves for a branch above the fork", 10, true, Meanwhile::leaves_for_a_rival, 128, false},
        {"the peer's tip is no longer ours", 50, false, Meanwhile::nothing, 0, false},
        {"the connection fails", 50, true, Meanwhile::send_fails, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        node::ManualClock clock;
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log.sink(), base);
        const std::string tip = c.peer_on_ours ? base.hash_at(c.peer_height)->fmt() : std::string(64, 'e');
        std::uint64_t seen = 0;
        std::optional<types::Hash256> last;
        bool linked = true;
        const auto send = [&](const Block& b) {
            if (seen++ == 0) {
                node::PoisonLock lock(state->mu);
                consensus::Chain& chain = state->inner.chain;
                if (c.meanwhile == Meanwhile::grows)
                    (void)consensus::testing::grow(chain, 5, consensus::testing::wallet(8).address());
                if (c.meanwhile == Meanwhile::leaves_for_a_rival) chain = rival;
                if (c.meanwhile == Meanwhile::send_fails) return false;
            }
            linked = linked && b.header.prev_hash == last.value_or(*base.hash_at(c.peer_height));
            last = b.hash();
            return true;
        };
        const auto p = node::peer_detail::push_our_blocks(*state, c.peer_height, tip, node::tip_height_of(base), send);
        EXPECT_EQ(p.sent, c.sent);
        EXPECT_EQ(p.failed, c.failed);
        EXPECT_TRUE(linked);  // every block sent is the child of the one before
    }
}

TEST(NodesOverLoopback, APeerForkedDeeperThanTheWindowSetsTheStallAndCostsNoProofOfWork) {
    LogCapture log;
    constexpr std::uint64_t kOurs = 520;
    const auto& blocks = node_test::devnet_blocks(kOurs);
    ScriptedPeer peer;
    peer.height = 5'000;
    peer.tip = std::string(64, 'e');
    peer.genesis = node_test::devnet_chain(0).genesis_hash.fmt();
    peer.serve = [&](std::uint64_t from, std::uint64_t limit) {
        return other_chain(blocks, 10, from, limit, peer.height);
    };
    peer.start();
    auto a = start_with(node_test::devnet_chain(kOurs), log, {"127.0.0.1:" + std::to_string(peer.port)});
    ASSERT_TRUE(eventually([&] { return a->with([](node::NodeInner& i) { return i.stalled_on_fork.load(); }); },
                           std::chrono::seconds(30)));
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_TRUE(
        eventually([&] { return log.count("peer " + addr + ": no common ancestor inside MAX_REORG_DEPTH") > 0; },
                   std::chrono::seconds(30)));
    EXPECT_EQ(a->with([](node::NodeInner& i) { return node::tip_height_of(i.chain); }), kOurs - 1);
    // The ancestor search gave up inside its probe budget.
    EXPECT_LE(peer.pages.load(), 64u);
}

TEST(NodesOverLoopback, APeerOfferingABranchThatDoesNotValidateIsBarred) {
    LogCapture log;
    constexpr std::uint64_t kOurs = 30;
    const auto& blocks = node_test::devnet_blocks(kOurs);
    ScriptedPeer peer;
    peer.height = 60;
    peer.tip = std::string(64, 'd');
    peer.genesis = node_test::devnet_chain(0).genesis_hash.fmt();
    peer.serve = [&](std::uint64_t from, std::uint64_t limit) {
        return other_chain(blocks, 20, from, limit, peer.height);
    };
    peer.start();
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    auto a = start_with(node_test::devnet_chain(kOurs), log, {addr});
    const auto offered = [&] {
        for (const auto& e : log.events()) {
            if (e.level == node::LogLevel::Warn &&
                e.message.rfind("peer " + addr + " offered an invalid chain: ", 0) == 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(offered, std::chrono::seconds(30)));
    // The ancestor search found the last shared block, 19: ten of ours above it.
    EXPECT_EQ(a->with([](node::NodeInner& i) { return i.fork_rewind.load(); }), 10u);
    EXPECT_TRUE(a->with([&](node::NodeInner& i) { return i.reorg_fetch_barred.contains(addr); }));
    EXPECT_EQ(a->tip(), node_test::devnet_chain(kOurs).tip_hash());
    EXPECT_FALSE(a->with([](node::NodeInner& i) { return i.reorg_in_flight->load(); }));
}

// A peer that goes quiet while it serves a branch, as one does when the
// network is cut in the middle of its answer: its fetch holds the node's one
// branch gate. The quiet one must end within its time-out, and the fetch
// that came meanwhile, here from the same peer once it answers again, must
// be waiting to take the branch.
TEST(NodesOverLoopback, AFetchWhosePeerWentQuietHoldsTheBranchGateOnlyForItsTimeOut) {
    LogCapture log;
    // A branch past the pages the fetch reads before it takes the gate: the
    // catch-up page from our next height, 44, reaches 171.
    const SplitChains split = split_chains(24, 300);
    constexpr std::uint64_t kPastRead = kSplitShared + 24 + node::kPageLimit;
    ScriptedPeer peer;
    peer.height = node::tip_height_of(split.theirs);
    peer.tip = split.theirs.tip_hash().fmt();
    peer.genesis = split.theirs.genesis_hash.fmt();
    std::atomic<bool> went_quiet{false};
    peer.serve = [&](std::uint64_t from, std::uint64_t limit) { return page_of(split.theirs, from, limit); };
    peer.fetch_serve = [&](std::uint64_t from, std::uint64_t limit) {
        // The first request for the branch itself goes unanswered until the
        // test ends; the connection stays open.
        if (from == kPastRead && limit == node::kPageLimit && !went_quiet.exchange(true)) {
            for (int i = 0; i < 3'000 && !peer.stop.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return page_of(split.theirs, from, limit);
    };
    peer.start();
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    auto a = start_with(split.ours, log, {addr});
    ASSERT_TRUE(eventually([&] { return went_quiet.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(a->with([](node::NodeInner& i) { return i.reorg_in_flight->load(); }));
    // Well short of the two minutes a quiet fetch used to keep the gate.
    ASSERT_TRUE(eventually([&] { return a->tip() == split.theirs.tip_hash(); }, std::chrono::seconds(60)));
    EXPECT_GE(log.count("peer " + addr + " is ahead on a fork \u2014 fetching their chain"), 2u);
    // The fetch that came while the quiet one held the gate waited for it
    // and went on, rather than giving up until the next round.
    EXPECT_EQ(log.count("peer " + addr + " diverges, but a reorg is already being verified"), 0u);
    EXPECT_FALSE(a->with([](node::NodeInner& i) { return i.stalled_on_fork.load(); }));
}

// A peer writes when it likes, and lines travel together: the fork fetch's
// connection gets the peer's peers line and a status ask in the write of
// its hello_ok, and every page behind an announcement of the peer's tip,
// the page running past the end of the reader's buffer. The fetch reads
// each line where it lies; one reader per exchange dropped what came with
// the hello_ok, the peers line with it.
TEST(NodesOverLoopback, AFetchReadsTheLinesAPeerWroteTogetherWithItsAnswers) {
    LogCapture log;
    const SplitChains split = split_chains(24, 60);
    // An address only the fetch's connection names; nobody listens there.
    const int parked = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in pa{};
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t pl = sizeof pa;
    ASSERT_EQ(::bind(parked, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
    ASSERT_EQ(::getsockname(parked, reinterpret_cast<sockaddr*>(&pa), &pl), 0);
    const std::string gossiped = "127.0.0.1:" + std::to_string(ntohs(pa.sin_port));
    ScriptedPeer peer;
    peer.height = node::tip_height_of(split.theirs);
    peer.tip = split.theirs.tip_hash().fmt();
    peer.genesis = split.theirs.genesis_hash.fmt();
    peer.fetch_after_hello_ok = *p2p::encode_line(PeerMsg{PeerMsg::Peers{{gossiped}}}, false) +
                                *p2p::encode_line(PeerMsg{PeerMsg::GetStatus{}}, false);
    peer.fetch_before_pages = *p2p::encode_line(PeerMsg{PeerMsg::InvBlock{peer.tip, peer.height}}, false) +
                              *p2p::encode_line(PeerMsg{PeerMsg::Block{split.theirs.blocks.back()}}, false);
    peer.serve = [&](std::uint64_t from, std::uint64_t limit) { return page_of(split.theirs, from, limit); };
    peer.start();
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    auto a = start_with(split.ours, log, {addr});
    ASSERT_TRUE(eventually([&] { return a->tip() == split.theirs.tip_hash(); }, std::chrono::seconds(60)));
    EXPECT_GE(lines_with(log, "reorged to heavier chain from " + addr), 1u);
    EXPECT_TRUE(a->with([&](node::NodeInner& i) { return i.known_peers.contains(gossiped); }));
    ::close(parked);
}

// A request of the ancestor search that fails is the fetch's error, logged
// with the failure's own text, cleaned of what the peer put in it; only a
// fork deeper than the window is "no common ancestor".
TEST(NodesOverLoopback, AnAncestorSearchThatFailsIsLoggedWithItsCause) {
    const SplitChains split = split_chains(24, 60);
    // Our tip is 43 and the peer's 79: the search asks for heights 0 to 43.
    constexpr std::uint64_t kSearchFrom = 0;
    constexpr std::uint64_t kSearchSize = kSplitShared + 24;
    const struct {
        const char* what;
        std::string answer;  // empty: the peer hangs up
        std::string logged;
    } cases[] = {
        {"the peer hangs up", "", "peer closed"},
        {"blocks of other heights", *p2p::encode_line(PeerMsg{PeerMsg::Blocks{page_of(split.theirs, 1, 3)}}, false),
         "unexpected block height 1, expected 0"},
        {"an error that forges a log line",
         *p2p::encode_line(PeerMsg{PeerMsg::Error{"busy\n[info] reorged to a forged chain"}}, false),
         "busy\xEF\xBF\xBD[info] reorged to a forged chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ScriptedPeer peer;
        peer.height = node::tip_height_of(split.theirs);
        peer.tip = split.theirs.tip_hash().fmt();
        peer.genesis = split.theirs.genesis_hash.fmt();
        peer.serve = [&](std::uint64_t from, std::uint64_t limit) { return page_of(split.theirs, from, limit); };
        peer.instead_of_page = [&](std::uint64_t from, std::uint64_t limit) -> std::optional<std::string> {
            if (from == kSearchFrom && limit == kSearchSize) return c.answer;
            return std::nullopt;
        };
        peer.start();
        const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
        auto a = start_with(split.ours, log, {addr});
        const std::string line = "reorg fetch " + addr + ": " + c.logged;
        ASSERT_TRUE(eventually([&] { return log.count(line) > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(lines_with(log, "no common ancestor"), 0u);
        EXPECT_EQ(lines_with(log, "no discoverable common ancestor"), 0u);
        EXPECT_EQ(a->tip(), split.ours.tip_hash());
    }
}

// The branch download starts where the blocks the fetch has read end: the
// ancestor search's answer holds the branch's first blocks, the catch-up
// page that did not attach the ones after them. Where the two do not link
// (the peer's chain moved between them) the branch is asked for again
// from there.
TEST(NodesOverLoopback, TheBranchDownloadAsksOnlyForBlocksTheFetchHasNotRead) {
    using Asks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    constexpr std::uint64_t kPage = node::kPageLimit;
    // Our tip is 43: the catch-up asks from 44, the search for heights 0 to
    // 43. A request answered short asks once more for the rest.
    const struct {
        const char* what;
        std::size_t theirs_more;
        bool moved;  // the catch-up page comes from another chain of the peer's
        Asks asks;
    } cases[] = {
        {"a branch the two answers cover", 60, false, {{44, kPage}, {80, 92}, {0, 44}}},
        {"a branch past them", 300, false, {{44, kPage}, {0, 44}, {172, kPage}, {300, kPage}, {320, 108}}},
        {"the peer's chain moved between them", 60, true, {{44, kPage}, {80, 92}, {0, 44}, {44, kPage}, {80, 92}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const SplitChains split = split_chains(24, c.theirs_more);
        consensus::Chain moved = node_test::devnet_chain(kSplitShared);
        (void)consensus::testing::grow(moved, c.theirs_more, consensus::testing::wallet(7).address());
        ScriptedPeer peer;
        peer.height = node::tip_height_of(split.theirs);
        peer.tip = split.theirs.tip_hash().fmt();
        peer.genesis = split.theirs.genesis_hash.fmt();
        peer.serve = [&](std::uint64_t from, std::uint64_t limit) { return page_of(split.theirs, from, limit); };
        std::atomic<bool> first_catch_up{true};
        peer.fetch_serve = [&](std::uint64_t from, std::uint64_t limit) {
            if (c.moved && from == 44 && first_catch_up.exchange(false)) return page_of(moved, from, limit);
            return page_of(split.theirs, from, limit);
        };
        peer.start();
        const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
        auto a = start_with(split.ours, log, {addr});
        ASSERT_TRUE(eventually([&] { return a->tip() == split.theirs.tip_hash(); }, std::chrono::seconds(60)));
        EXPECT_GE(lines_with(log, "reorged to heavier chain from " + addr), 1u);
        std::lock_guard lock(peer.mu);
        EXPECT_EQ(peer.fetch_asks, c.asks);
    }
}

// A fork fetch over a slow link: while the heavier branch comes in page by
// page, our own side keeps sending blocks that extend our tip. The branch
// forks below all of them, so once it is checked it still replaces our
// chain, the new blocks with it; before, every such fetch was thrown away
// and tried again 15 s later, for as long as our side kept mining.
TEST(NodesOverLoopback, ABranchFetchedWhileOurTipMovesOnStillReorganises) {
    LogCapture log;
    constexpr std::size_t kShared = 20;
    consensus::Chain light = node_test::devnet_chain(kShared);
    consensus::Chain heavy = light;
    (void)consensus::testing::grow(light, 24, consensus::testing::wallet(8).address());
    // Deeper than two fetch pages past the fork.
    (void)consensus::testing::grow(heavy, 300, consensus::testing::wallet(9).address());
    consensus::Chain light_later = light;
    const std::vector<Block> ours_meanwhile =
        consensus::testing::grow(light_later, 3, consensus::testing::wallet(8).address());

    std::unique_ptr<Node> loser;  // outlives the winner's threads
    std::atomic<Node*> fed_to{nullptr};
    std::atomic<std::size_t> fed{0};
    ScriptedPeer winner;
    winner.height = node::tip_height_of(heavy);
    winner.tip = heavy.tip_hash().fmt();
    winner.genesis = heavy.genesis_hash.fmt();
    winner.serve = [&](std::uint64_t from, std::uint64_t limit) { return page_of(heavy, from, limit); };
    winner.fetch_serve = [&](std::uint64_t from, std::uint64_t limit) {
        // The first page the branch download asks for, past the catch-up
        // page from 44 it read before: one more block of our side reaches
        // the node before the page does.
        Node* to = fed_to.load();
        if (from == kShared + 24 + node::kPageLimit && limit == node::kPageLimit && to != nullptr &&
            fed.load() < ours_meanwhile.size()) {
            const std::size_t next = fed.fetch_add(1);
            node::SessionSync sync;
            (void)node::handle_single_block(*to->handle.inner, "our side", ours_meanwhile[next], sync);
        }
        std::vector<Block> out;
        for (std::uint64_t h = from; h <= winner.height && out.size() < std::min(limit, node::kPageLimit); ++h) {
            out.push_back(heavy.blocks[static_cast<std::size_t>(h)]);
        }
        return out;
    };
    winner.start();
    const std::string addr = "127.0.0.1:" + std::to_string(winner.port);
    loser = start_with(light, log, {addr});
    fed_to.store(loser.get());
    ASSERT_TRUE(eventually([&] { return loser->tip() == heavy.tip_hash(); }, std::chrono::seconds(60)));
    EXPECT_GE(fed.load(), 1u);
    EXPECT_EQ(log.count("peer " + addr + " chain lost the race \u2014 ours moved on meanwhile"), 0u);
    EXPECT_EQ(log.count("peer " + addr + " is ahead on a fork \u2014 fetching their chain"), 1u);
    EXPECT_FALSE(loser->with([](node::NodeInner& i) { return i.stalled_on_fork.load(); }));
}

// A fork fetch cut off after its first page of branch leaves that page's
// proofs of work behind; the fetch that starts over takes them instead of
// hashing the blocks again, unless our chain left the fork block meanwhile.
TEST(NodesOverLoopback, AFetchThatStartsOverReusesThePagesItAlreadyChecked) {
    constexpr std::size_t kShared = kSplitShared;
    // Our side outweighs the branch's first page, not the whole branch.
    const SplitChains split = split_chains(140, 300);
    const consensus::Chain& light = split.ours;
    const consensus::Chain& heavy = split.theirs;
    consensus::Chain forked_off = node_test::devnet_chain(kShared - 5);
    (void)consensus::testing::grow(forked_off, 30, consensus::testing::wallet(7).address());
    const struct {
        const char* what;
        const consensus::Chain* between;  // installed between the two fetches
        std::size_t reused;
    } cases[] = {
        {"our chain kept the fork block", nullptr, 12},
        {"our chain left the fork block", &forked_off, 0},
    };
    for (const auto& c : cases) {
        node::ManualClock clock;
        clock.set_wall(kLateEnough);
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log.sink(), light);
        node_test::TempDir dir;  // where the node saves its chain
        {
            node::PoisonLock lock(state->mu);
            state->inner.datadir = dir.path();
        }
        auto shutdown = std::make_shared<node::Shutdown>(state->clocks);
        std::atomic<bool> cut{true};
        // The ancestor search's last answer holds the branch up to 31; the
        // branch download asks from 32 on, as the search did once before.
        constexpr std::uint64_t kPastHeld = kShared + 12;
        std::atomic<int> asked_past_held{0};
        ScriptedPeer peer;
        peer.height = node::tip_height_of(heavy);
        peer.tip = heavy.tip_hash().fmt();
        peer.genesis = heavy.genesis_hash.fmt();
        peer.serve = [&](std::uint64_t from, std::uint64_t limit) {
            if (cut.load() && from == kPastHeld && ++asked_past_held == 2)
                return std::vector<Block>{};  // the link fails
            return page_of(heavy, from, limit);
        };
        peer.start();
        const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
        node::sync_from_peer(addr, state, shutdown);
        EXPECT_EQ(log.count("peer " + addr + " chain is not heavier"), 1u) << c.what;
        {
            node::PoisonLock lock(state->mu);
            if (c.between != nullptr) {
                state->inner.chain = *c.between;
                node::keep_live_branches(state->inner);
            }
            EXPECT_EQ(state->inner.checked_pow.size(), c.reused) << c.what;
        }
        cut.store(false);
        node::sync_from_peer(addr, state, shutdown);
        {
            node::PoisonLock lock(state->mu);
            EXPECT_EQ(state->inner.chain.tip_hash(), heavy.tip_hash()) << c.what;
        }
        const std::string line =
            "branch page at " + std::to_string(kShared) + ": " + std::to_string(c.reused) + " block(s) checked before";
        EXPECT_EQ(log.count(line), c.reused > 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(lines_with(log, "checked before"), c.reused > 0 ? 1u : 0u) << c.what;
        shutdown->request();
    }
}

// The heavier half reaches this node only on an inbound session, as after a
// heal when the sessions across the cut died: the page it answers with
// forks, and the node fetches the branch at the address the peer gave in its
// hello. Before, only outbound sessions were fetched from.
TEST(NodesOverLoopback, ABranchOfferedOnlyOnAnInboundSessionIsFetched) {
    LogCapture log;
    const SplitChains split = split_chains(24, 60);
    const consensus::Chain& light = split.ours;
    const consensus::Chain& heavy = split.theirs;
    const auto heavy_blocks = [&heavy](std::uint64_t from, std::uint64_t limit) { return page_of(heavy, from, limit); };
    ScriptedPeer winner;
    winner.height = node::tip_height_of(heavy);
    winner.tip = heavy.tip_hash().fmt();
    winner.genesis = heavy.genesis_hash.fmt();
    winner.serve = heavy_blocks;
    winner.start();
    auto loser = start_with(light, log);  // it dials nobody

    p2p::TcpStream in = dial_loopback(loser->port);
    ASSERT_TRUE(p2p::handshake(in, types::NetworkId::Devnet, heavy.genesis_hash, winner.height, heavy.tip_hash(),
                               winner.port, false, 0));
    std::atomic<bool> stop{false};
    std::thread session([&] {
        p2p::TcpStream r = dup_of(in.fd());
        (void)r.set_read_timeout(std::chrono::seconds(2));
        p2p::StreamSource src(r);
        p2p::BufReader reader(src, 1 << 16);
        for (int i = 0; i < 1'000 && !stop.load(); ++i) {
            auto m = p2p::read_msg(reader);
            if (!m) continue;
            if (const auto* g = m->get<PeerMsg::GetBlocks>()) {
                (void)p2p::write_msg_mode(in, PeerMsg{PeerMsg::Blocks{heavy_blocks(g->from_height, g->limit)}}, false);
            } else if (m->is<PeerMsg::GetStatus>()) {
                (void)p2p::write_msg_mode(in, PeerMsg{PeerMsg::Status{winner.height, winner.tip, 1, 1, 0}}, false);
            }
        }
    });
    const std::string addr = "127.0.0.1:" + std::to_string(winner.port);
    EXPECT_TRUE(eventually([&] { return loser->tip() == heavy.tip_hash(); }, std::chrono::seconds(60)));
    EXPECT_GE(log.count("peer " + addr + " is ahead on a fork \u2014 fetching their chain"), 1u);
    stop.store(true);
    in.shutdown_both();
    session.join();
}

// The node that took a fetched branch tells its other peers at once; the
// bystander here is on the branch it left and asks for nothing.
TEST(NodesOverLoopback, ANodeThatReorganisesAnnouncesItsNewTip) {
    LogCapture log;
    const SplitChains split = split_chains(24, 60);
    const consensus::Chain& light = split.ours;
    const consensus::Chain& heavy = split.theirs;
    ScriptedPeer winner;
    winner.height = node::tip_height_of(heavy);
    winner.tip = heavy.tip_hash().fmt();
    winner.genesis = heavy.genesis_hash.fmt();
    // The winner answers no page until the bystander's session is in the
    // loser's pool: a reorganisation before it would announce to nobody.
    std::atomic<bool> watching{false};
    winner.serve = [&heavy, &watching](std::uint64_t from, std::uint64_t limit) {
        for (int i = 0; i < 4000 && !watching.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return page_of(heavy, from, limit);
    };
    winner.start();
    auto loser = start_with(light, log, {"127.0.0.1:" + std::to_string(winner.port)});

    p2p::TcpStream in = dial_loopback(loser->port);
    ASSERT_TRUE(p2p::handshake(in, types::NetworkId::Devnet, light.genesis_hash, node::tip_height_of(light),
                               light.tip_hash(), 0, false, 0));
    const bool registered =
        eventually([&] { return loser->with([](node::NodeInner& i) { return i.sessions->all().size(); }) >= 2; });
    watching.store(true);
    ASSERT_TRUE(registered);
    (void)in.set_read_timeout(std::chrono::seconds(2));
    p2p::StreamSource src(in);
    p2p::BufReader reader(src, 1 << 16);
    bool announced = false;
    for (int i = 0; i < 60 && !announced; ++i) {
        auto m = p2p::read_msg(reader);
        if (!m) continue;
        if (const auto* b = m->get<PeerMsg::Block>()) {
            announced = b->block.hash() == heavy.tip_hash();
        } else if (m->is<PeerMsg::GetStatus>()) {
            (void)p2p::write_msg_mode(
                in, PeerMsg{PeerMsg::Status{node::tip_height_of(light), light.tip_hash().fmt(), 1, 1, 0}}, false);
        }
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(loser->tip(), heavy.tip_hash());
    in.shutdown_both();
}

// The first exchange pushes our blocks to a peer below us only when the
// peer's tip is our block at its height. A peer on another branch would
// strike blocks that link to nothing it holds and hang up, and be pushed to
// again on every dial; its fork is the reorganisation fetch's to judge.
TEST(NodesOverLoopback, TheFirstExchangePushesOnlyToAPeerBehindOnOurChain) {
    const SplitChains split = split_chains(24, 10);
    const consensus::Chain shared = node_test::devnet_chain(kSplitShared);
    struct Case {
        const char* name;
        const consensus::Chain* peer;
        bool pushed;
    };
    for (const Case& c :
         {Case{"behind on our chain", &shared, true}, Case{"behind on another branch", &split.theirs, false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedPeer peer;
        peer.height = node::tip_height_of(*c.peer);
        peer.tip = c.peer->tip_hash().fmt();
        peer.genesis = c.peer->genesis_hash.fmt();
        peer.serve = [chain = c.peer](std::uint64_t from, std::uint64_t limit) { return page_of(*chain, from, limit); };
        peer.start();
        auto node = start_with(split.ours, log, {"127.0.0.1:" + std::to_string(peer.port)});
        // The push, when there is one, ends before the session loop asks
        // anything: an ask with no block before it means none was pushed.
        ASSERT_TRUE(eventually([&] { return peer.session_asks.load() > 0 || peer.blocks_pushed.load() > 0; },
                               std::chrono::seconds(20)));
        if (c.pushed) {
            EXPECT_TRUE(
                eventually([&] { return peer.blocks_pushed.load() >= split.ours.blocks.size() - shared.blocks.size(); },
                           std::chrono::seconds(20)));
        } else {
            // Lines already written reach the peer's reader within this.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(peer.blocks_pushed.load(), 0u);
        }
    }
}

}  // namespace
