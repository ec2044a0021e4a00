// One session's loop driven over a socket pair, the target thread's
// back-off and giving up, and the eviction of a caught-up inbound peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "consensus/devnet_fixture.h"
#include "devnet/peer_fixture.h"
#include "devnet/start_probe.h"
#include "node/peer/peer.h"
#include "node/peer/sync.h"
#include "node/peer/util.h"
#include "p2p/wire.h"
#include "storage/chain_store.h"

namespace {

using node_test::eventually;
using node_test::LogCapture;
using p2p::PeerMsg;

p2p::TcpStream dup_of(int fd) {
    const int d = ::dup(fd);
    if (d < 0) std::abort();
    return p2p::TcpStream(d);
}

std::optional<PeerMsg> read_from(p2p::BufReader& r) {
    auto m = p2p::read_msg(r);
    if (!m) return std::nullopt;
    return std::move(*m);
}

// The node's end of a socket pair running the session loop on a thread.
struct LoopRun {
    node_test::LoopbackPair pair;
    p2p::TcpStream node_reader = dup_of(pair.server);
    p2p::StreamSource node_source{node_reader};
    p2p::BufReader node_buf{node_source, 8192};
    p2p::TcpStream peer = dup_of(pair.client);
    p2p::StreamSource peer_source{peer};
    p2p::BufReader peer_buf{peer_source, 8192};
    std::shared_ptr<node::Shutdown> shutdown;
    std::optional<p2p::SessionHandle> session;
    std::atomic<bool> done{false};
    std::optional<types::Result<void, p2p::NetError>> result;
    std::thread thread;

    LoopRun(const std::shared_ptr<node::NodeState>& state, bool outbound, std::uint64_t peer_height,
            std::chrono::milliseconds read_timeout)
        : shutdown(std::make_shared<node::Shutdown>(state->clocks)) {
        (void)node_reader.set_read_timeout(read_timeout);
        (void)peer.set_read_timeout(std::chrono::seconds(5));
        session.emplace(outbound ? "out:peer" : "in:peer", dup_of(pair.server), outbound, false);
        thread = std::thread([this, state, peer_height] {
            result = node::peer_io_loop(node_buf, *session, state, "peer", peer_height, shutdown, nullptr);
            done.store(true);
        });
    }
    ~LoopRun() {
        shutdown->request();
        session->disconnect();
        thread.join();
    }
};

TEST(SessionLoop, SilencePingsWithTheWallClockAndTheSessionGoesOn) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 3);
    LoopRun run(state, true, 2, std::chrono::milliseconds(100));
    const auto ping = read_from(run.peer_buf);
    ASSERT_TRUE(ping && ping->is<PeerMsg::Ping>());
    EXPECT_EQ(ping->get<PeerMsg::Ping>()->nonce, clock.wall());
    clock.advance(std::chrono::seconds(3600));
    // An outbound session is never hung up by the introduction rule.
    const auto again = read_from(run.peer_buf);
    ASSERT_TRUE(again && again->is<PeerMsg::Ping>());
    EXPECT_EQ(again->get<PeerMsg::Ping>()->nonce, clock.wall());
    EXPECT_FALSE(run.done.load());

    ASSERT_TRUE(run.peer.write_all("{\"type\":\"get_status\"}\n"));
    std::optional<PeerMsg> status;
    for (int i = 0; i < 4 && !(status && status->is<PeerMsg::Status>()); ++i) status = read_from(run.peer_buf);
    ASSERT_TRUE(status && status->is<PeerMsg::Status>());
    EXPECT_EQ(status->get<PeerMsg::Status>()->height, 2u);
}

TEST(SessionLoop, AnInboundPeerWithTheTipIsIntroducedAndHungUpAfterThirtySeconds) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 3);
    LoopRun run(state, false, 2, std::chrono::milliseconds(50));
    ASSERT_TRUE(read_from(run.peer_buf).has_value());  // a keep-alive ping while young
    EXPECT_FALSE(run.done.load());
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return run.done.load(); }));
    EXPECT_TRUE(run.result && run.result->has_value());
    EXPECT_TRUE(log.has(node::LogLevel::Info, "introduced peer \u2014 hanging up, they have the tip"));
    std::optional<PeerMsg> last;
    for (int i = 0; i < 4; ++i) {
        auto m = read_from(run.peer_buf);
        if (!m) break;
        last = std::move(m);
    }
    EXPECT_TRUE(last && last->is<PeerMsg::Peers>());
}

// The introduction's hang-up ends the connection in order: the peer reads our
// peers message and then the end of the stream, even when a line of its own
// crossed our last one. A close with bytes unread resets the connection
// instead, and on a slow link a reset throws away what is still on its way
// (over loopback everything has arrived before it).
TEST(SessionLoop, AnIntroductionHangUpEndsWithTheEndOfTheStreamNotAReset) {
    struct Case {
        const char* name;
        bool line_crosses;  // the peer writes once it has our peers message
    };
    for (const Case c : {Case{"nothing more from the peer", false}, Case{"a line crosses our last one", true}}) {
        SCOPED_TRACE(c.name);
        node::ManualClock clock;
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log, 3);
        auto shutdown = std::make_shared<node::Shutdown>(state->clocks);
        node_test::LoopbackPair pair;
        p2p::TcpStream peer = dup_of(pair.client);
        (void)peer.set_read_timeout(std::chrono::seconds(5));
        p2p::StreamSource peer_source{peer};
        p2p::BufReader peer_buf{peer_source, 8192};
        // The node's side as the listener runs it: once the loop returns, the
        // session is shut down and every descriptor of ours closed.
        std::thread node_side([&, fd = ::dup(pair.server)] {
            p2p::TcpStream reader(fd);
            (void)reader.set_read_timeout(std::chrono::milliseconds(50));
            p2p::StreamSource source{reader};
            p2p::BufReader buf{source, 8192};
            const p2p::SessionHandle session("in:peer", dup_of(fd), false, false);
            (void)node::peer_io_loop(buf, session, state, "peer", 2, shutdown, nullptr);
            session.disconnect();
        });
        ::close(pair.server);
        pair.server = -1;
        ASSERT_TRUE(read_from(peer_buf).has_value());  // a keep-alive ping while young
        clock.advance(std::chrono::seconds(30));
        bool peers = false;
        for (int i = 0; i < 8 && !peers; ++i) {
            auto m = read_from(peer_buf);
            if (!m) break;
            peers = m->is<PeerMsg::Peers>();
        }
        EXPECT_TRUE(peers);
        if (c.line_crosses) EXPECT_TRUE(peer.write_all("{\"type\":\"get_peers\"}\n"));
        std::string rest;
        const auto end = peer_buf.read_until_newline(rest, 1 << 16);
        EXPECT_TRUE(end.has_value()) << (end ? "" : end.error().message());
        EXPECT_EQ(rest, "");
        ::shutdown(peer.fd(), SHUT_WR);  // the end of ours, which the node waits for
        node_side.join();
        // Every descriptor of the node is closed now; a reset it sent is
        // the socket's pending error (a read after the end does not show it).
        int error = 0;
        socklen_t len = sizeof error;
        ASSERT_EQ(::getsockopt(peer.fd(), SOL_SOCKET, SO_ERROR, &error, &len), 0);
        EXPECT_EQ(error, 0) << std::strerror(error);
        shutdown->request();
        EXPECT_TRUE(log.has(node::LogLevel::Info, "introduced peer \u2014 hanging up, they have the tip"));
    }
}

// A peer at our height that asks for blocks far below it is fetching a rival
// branch from us: the introduction rule leaves it be until it has asked for
// none for thirty seconds. A request within the caught-up slack is no fetch.
TEST(SessionLoop, AnInboundPeerFetchingABranchIsHungUpOnlyOnceItStopsAsking) {
    struct Case {
        const char* name;
        std::uint64_t from;  // the peer claims height 39
        bool fetching;
    };
    for (const Case c : {Case{"within the slack", 31, false}, Case{"far below its height", 10, true}}) {
        SCOPED_TRACE(c.name);
        node::ManualClock clock;
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log, 40);
        LoopRun run(state, false, 39, std::chrono::milliseconds(50));
        // Two keep-alive pings stamped now: the loop has looked at the clock
        // since it was last moved.
        const auto looked = [&] {
            int stamped = 0;
            for (int i = 0; i < 200 && stamped < 2; ++i) {
                auto m = read_from(run.peer_buf);
                if (!m) return false;
                if (const auto* ping = m->get<PeerMsg::Ping>(); ping && ping->nonce == clock.wall()) ++stamped;
            }
            return stamped == 2;
        };
        ASSERT_TRUE(looked());  // the loop runs, and its age counts from now
        clock.advance(std::chrono::seconds(20));
        ASSERT_TRUE(run.peer.write_all("{\"type\":\"get_blocks\",\"from_height\":" + std::to_string(c.from) +
                                       ",\"limit\":8}\n"));
        ASSERT_TRUE(looked());
        clock.advance(std::chrono::seconds(10));  // 30 s old
        if (c.fetching) {
            ASSERT_TRUE(looked());
            EXPECT_FALSE(run.done.load());
            clock.advance(std::chrono::seconds(19));  // asked 29 s ago
            ASSERT_TRUE(looked());
            EXPECT_FALSE(run.done.load());
            clock.advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(eventually([&] { return run.done.load(); }));
        EXPECT_TRUE(run.result && run.result->has_value());
        EXPECT_TRUE(log.has(node::LogLevel::Info, "introduced peer \u2014 hanging up, they have the tip"));
    }
}

TEST(SessionLoop, GetBlocksAnswersAndBatchLimits) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 6);
    LoopRun run(state, true, 5, std::chrono::seconds(5));
    struct Case {
        std::uint64_t from, limit;
        std::size_t blocks;
    };
    for (const Case c : {Case{0, 1000, 6}, Case{2, 2, 2}, Case{5, 128, 1}, Case{6, 128, 0}, Case{1, 0, 0}}) {
        const std::string ask = "{\"type\":\"get_blocks\",\"from_height\":" + std::to_string(c.from) +
                                ",\"limit\":" + std::to_string(c.limit) + "}\n";
        ASSERT_TRUE(run.peer.write_all(ask));
        std::optional<PeerMsg> m;
        for (int i = 0; i < 4 && !(m && m->is<PeerMsg::Blocks>()); ++i) m = read_from(run.peer_buf);
        ASSERT_TRUE(m && m->is<PeerMsg::Blocks>()) << c.from;
        const auto& got = m->get<PeerMsg::Blocks>()->blocks;
        ASSERT_EQ(got.size(), c.blocks) << c.from << " " << c.limit;
        if (!got.empty()) {
            EXPECT_EQ(got.front().header.height, c.from);
        }
    }
    // 129 blocks in one page end the session.
    PeerMsg big{PeerMsg::Blocks{std::vector<consensus::Block>(129, node_test::devnet_blocks(1)[0])}};
    ASSERT_TRUE(p2p::write_msg_mode(run.peer, big, false));
    ASSERT_TRUE(eventually([&] { return run.done.load(); }));
    ASSERT_TRUE(run.result && !run.result->has_value());
    EXPECT_EQ(run.result->error().text, "peer sent an oversized block batch");
}

// Our end of a socket pair, read through a reader that reads ahead, and the
// peer's end.
struct AheadPair {
    node_test::LoopbackPair pair;
    p2p::TcpStream ours = dup_of(pair.server);
    p2p::StreamSource source{ours};
    p2p::BufReader reader{source, 8192};
    p2p::TcpStream theirs = dup_of(pair.client);
    node::ReadAhead ahead{reader};

    AheadPair() { (void)ours.set_read_timeout(std::chrono::seconds(5)); }
};

// The reader hands on what it read ahead exactly as a read on the session's
// own thread would give it: the message or the read's error, in order. A
// check that throws costs only its checks.
TEST(SessionLoop, AMessageReadAheadIsTheOneAReadNowGives) {
    struct Case {
        const char* name;
        bool ahead;     // read on the reader's thread, else on this one
        bool throws;    // the check throws
        bool hang_up;   // the peer closes instead of writing
    };
    const Case cases[] = {
        {"read now", false, false, false},
        {"read ahead", true, false, false},
        {"read ahead, the check throws", true, true, false},
        {"read now, the peer gone", false, false, true},
        {"read ahead, the peer gone", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AheadPair io;
        node::ReadAhead& ahead = io.ahead;
        p2p::TcpStream& theirs = io.theirs;
        bool checked = false;
        if (c.ahead) {
            ASSERT_TRUE(ahead.start(
                [&](const PeerMsg& m, std::optional<node::PagePow> early) -> std::optional<node::AheadChecks> {
                    checked = m.is<PeerMsg::Ping>() && !early;
                    if (c.throws) throw std::runtime_error("check failed");
                    node::AheadChecks k;
                    k.first_height = 7;
                    return k;
                }));
            EXPECT_TRUE(ahead.pending());
            EXPECT_FALSE(ahead.start({})) << "one read at a time";
        }
        if (c.hang_up) {
            theirs.shutdown_both();
        } else {
            ASSERT_TRUE(p2p::write_msg_mode(theirs, PeerMsg{PeerMsg::Ping{41}}, false));
            ASSERT_TRUE(p2p::write_msg_mode(theirs, PeerMsg{PeerMsg::Ping{42}}, false));
        }
        node::ReadAhead::Read got = ahead.next();
        EXPECT_FALSE(ahead.pending());
        if (c.hang_up) {
            ASSERT_FALSE(got.msg);
            EXPECT_EQ(got.msg.error().kind, p2p::NetErrorKind::unexpected_eof);
            EXPECT_FALSE(got.checks);
            continue;
        }
        ASSERT_TRUE(got.msg && got.msg->is<PeerMsg::Ping>());
        EXPECT_EQ(got.msg->get<PeerMsg::Ping>()->nonce, 41u);
        EXPECT_EQ(checked, c.ahead);
        EXPECT_EQ(got.checks.has_value(), c.ahead && !c.throws);
        // The next read takes the message after it, on this thread.
        const node::ReadAhead::Read after = ahead.next();
        ASSERT_TRUE(after.msg && after.msg->is<PeerMsg::Ping>());
        EXPECT_EQ(after.msg->get<PeerMsg::Ping>()->nonce, 42u);
        EXPECT_FALSE(after.checks);
    }
}

// The message after the next one, read early while the next one is checked,
// comes in its turn too: to the checks started after it, with what was
// worked out early of it, or else to the next read. Whatever fails early,
// the messages and the read's errors keep their order.
TEST(SessionLoop, AMessageReadEarlyComesInItsTurn) {
    struct Case {
        const char* name;
        bool followed;      // the first message is taken as followed
        bool early_throws;  // what is worked out early throws
        bool hang_up;       // the peer closes after the first message
        bool check_again;   // checks are started for the second message
    };
    const Case cases[] = {
        {"read early, checked with what was worked out", true, false, false, true},
        {"read early, taken by the next read", true, false, false, false},
        {"read early, the early work throws", true, true, false, true},
        {"read early, the peer gone", true, false, true, true},
        {"read early, the peer gone, taken by the next read", true, false, true, false},
        {"not followed", false, false, false, true},
    };
    constexpr std::size_t kMark = 3;  // the verdicts the early work gives
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AheadPair io;
        node::ReadAhead& ahead = io.ahead;
        p2p::TcpStream& theirs = io.theirs;
        std::vector<std::uint64_t> worked_early;  // nonces the early work saw
        std::optional<std::size_t> handed;        // the early verdicts the second check got
        const auto nonce = [](const PeerMsg& m) { return m.is<PeerMsg::Ping>() ? m.get<PeerMsg::Ping>()->nonce : 0; };
        const node::ReadAhead::Early early = [&](const PeerMsg& m) -> std::optional<node::PagePow> {
            worked_early.push_back(nonce(m));
            if (c.early_throws) throw std::runtime_error("early work failed");
            node::PagePow p;
            p.pow.resize(kMark);
            return p;
        };
        const auto check = [](const PeerMsg&, std::optional<node::PagePow>) -> std::optional<node::AheadChecks> {
            return node::AheadChecks{};
        };
        ASSERT_TRUE(ahead.start(check, early, [&](const PeerMsg& m) { return c.followed && nonce(m) == 41; }));
        ASSERT_TRUE(p2p::write_msg_mode(theirs, PeerMsg{PeerMsg::Ping{41}}, false));
        if (c.hang_up) {
            theirs.shutdown_both();
        } else {
            ASSERT_TRUE(p2p::write_msg_mode(theirs, PeerMsg{PeerMsg::Ping{42}}, false));
            ASSERT_TRUE(p2p::write_msg_mode(theirs, PeerMsg{PeerMsg::Ping{43}}, false));
        }
        const node::ReadAhead::Read first = ahead.next();
        ASSERT_TRUE(first.msg && nonce(*first.msg) == 41);
        EXPECT_TRUE(first.checks);
        // An early read is the session's to end until it is taken.
        EXPECT_EQ(ahead.pending(), c.followed);
        if (c.check_again) {
            ASSERT_TRUE(ahead.start([&](const PeerMsg&, std::optional<node::PagePow> pre) {
                if (pre) handed = pre->pow.size();
                return std::optional<node::AheadChecks>(node::AheadChecks{});
            }));
        }
        const node::ReadAhead::Read second = ahead.next();
        if (c.hang_up) {
            ASSERT_FALSE(second.msg);
            EXPECT_EQ(second.msg.error().kind, p2p::NetErrorKind::unexpected_eof);
            EXPECT_FALSE(second.checks);
            EXPECT_TRUE(worked_early.empty()) << "nothing is worked out of a failed read";
            EXPECT_FALSE(handed);
            continue;
        }
        ASSERT_TRUE(second.msg);
        EXPECT_EQ(nonce(*second.msg), 42u);
        EXPECT_EQ(second.checks.has_value(), c.check_again);
        EXPECT_EQ(worked_early, c.followed ? std::vector<std::uint64_t>{42} : std::vector<std::uint64_t>{});
        const bool worked = c.followed && !c.early_throws && c.check_again;
        EXPECT_EQ(handed, worked ? std::optional<std::size_t>(kMark) : std::nullopt);
        // Nothing more was read early: the third comes from a read now.
        EXPECT_FALSE(ahead.pending());
        const node::ReadAhead::Read third = ahead.next();
        ASSERT_TRUE(third.msg);
        EXPECT_EQ(nonce(*third.msg), 43u);
        EXPECT_FALSE(third.checks);
    }
}

// Full pages sent back to back: the session reads and checks each next page
// while the one before it is applied, and reads the page after it and works
// out its proof of work while that one is checked. Whatever a page holds,
// the chain, the log and the session's end are those of the same pages
// handled one at a time.
TEST(SessionLoop, PagesReadAheadEndAsPagesHandledOneAtATime) {
    constexpr std::size_t kBase = 10;
    constexpr std::size_t kPages = 3;
    constexpr std::uint64_t kLateEnough = consensus::testing::T0 + 100'000'000;
    const consensus::PowParams pow = consensus::pow_params(types::NetworkId::Devnet);
    using Change = void (*)(consensus::Block&, const consensus::PowParams&);
    const Change range_proof = [](consensus::Block& b, const consensus::PowParams& p) {
        b.body.outputs[0].range_proof[100] ^= 1;
        b.header.body_root = b.body.hash();
        consensus::testing::mine(b, p);
    };
    const Change wrong_root = [](consensus::Block& b, const consensus::PowParams& p) {
        b.header.utxo_root.bytes[0] ^= 1;
        consensus::testing::mine(b, p);
    };
    const Change spoil = [](consensus::Block& b, const consensus::PowParams& p) { consensus::testing::spoil(b, p); };
    struct Case {
        const char* name;
        std::size_t page;  // the page changed: page two is read ahead, page three early
        std::size_t at;    // its block changed
        Change change;
        // Page three starts this many blocks before page two ends, as a
        // page asked for again after a shorter one would.
        std::size_t overlap = 0;
    };
    const Case cases[] = {
        {"every page sound", 1, 0, [](consensus::Block&, const consensus::PowParams&) {}},
        {"a range proof in page two", 1, 5, range_proof},
        {"a wrong root in page two", 1, 3, wrong_root},
        {"page two's first proof of work", 1, 0, spoil},
        {"a proof of work inside page two", 1, 40, spoil},
        // Page three is checked along all of page two, which stops a block
        // short of that: the chain is not where its checks expect it.
        {"a wrong root at page two's last block", 1, node::kPageLimit - 1, wrong_root},
        {"page three's first proof of work", 2, 0, spoil},
        {"a proof of work inside page three", 2, 70, spoil},
        {"a range proof in page three", 2, 9, range_proof},
        {"page three overlapping page two, a proof of work inside it", 2, 100, spoil, 64},
    };
    const auto& all = node_test::devnet_blocks(kBase + kPages * node::kPageLimit);
    // The lines the page handling writes, in order.
    const auto page_lines = [](const LogCapture& log) {
        std::vector<std::string> lines;
        for (const auto& e : log.events()) {
            if (e.message.find("page dropped") != std::string::npos || e.message.find("extended") != std::string::npos)
                lines.push_back(e.message);
        }
        return lines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<consensus::Block>> pages;
        for (std::size_t p = 0; p < kPages; ++p) {
            const std::size_t back = p + 1 == kPages ? c.overlap : 0;
            const auto from = static_cast<std::ptrdiff_t>(kBase + p * node::kPageLimit - back);
            pages.emplace_back(all.begin() + from, all.begin() + from + static_cast<std::ptrdiff_t>(node::kPageLimit));
        }
        c.change(pages[c.page][c.at], pow);
        // The peer claims a page more than it sends: every page is then
        // followed by another, and each page's save, the last one's too, is
        // written behind the session.
        const std::uint64_t peer_height = kBase + (kPages + 1) * node::kPageLimit - 1;

        // One at a time: the page handler called directly, with no reader.
        node::ManualClock clock_one;
        clock_one.set_wall(kLateEnough);
        LogCapture log_one;
        auto one = peer_test::bare_state(clock_one.clocks(), log_one, kBase);
        node_test::TempDir dir_one;
        node_test::TempDir dir_ahead;
        {
            node::PoisonLock lock(one->mu);
            one->inner.datadir = dir_one.path();
        }
        node_test::LoopbackPair pair;
        const p2p::SessionHandle session("out:peer", dup_of(pair.server), true, false);
        const auto shutdown = std::make_shared<node::Shutdown>(one->clocks);
        node::SessionSync sync;
        sync.peer_height = peer_height;
        for (const auto& p : pages) {
            ASSERT_TRUE(node::handle_blocks_page(*one, session, "peer", p, sync, one, shutdown, nullptr));
        }

        // The same pages over a session.
        node::ManualClock clock;
        clock.set_wall(kLateEnough);
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log, kBase);
        {
            node::PoisonLock lock(state->mu);
            state->inner.datadir = dir_ahead.path();
        }
        std::optional<LoopRun> run;
        run.emplace(state, true, peer_height, std::chrono::seconds(5));
        for (const auto& p : pages) {
            ASSERT_TRUE(p2p::write_msg_mode(run->peer, PeerMsg{PeerMsg::Blocks{p}}, false));
        }
        // Messages are handled in order: the pong says the pages were.
        ASSERT_TRUE(p2p::write_msg_mode(run->peer, PeerMsg{PeerMsg::Ping{7}}, false));
        std::optional<PeerMsg> m;
        for (int i = 0; i < 64 && !(m && m->is<PeerMsg::Pong>()); ++i) m = read_from(run->peer_buf);
        ASSERT_TRUE(m && m->is<PeerMsg::Pong>());
        EXPECT_FALSE(run->done.load());

        EXPECT_EQ(page_lines(log), page_lines(log_one));
        {
            node::PoisonLock a(state->mu);
            node::PoisonLock b(one->mu);
            EXPECT_EQ(state->inner.chain.tip_hash(), one->inner.chain.tip_hash());
            EXPECT_EQ(state->inner.ibd_buffer.size(), one->inner.ibd_buffer.size());
            EXPECT_EQ(state->inner.ibd_buffer_bytes, one->inner.ibd_buffer_bytes);
            // Checks read ahead and not taken give their bytes back.
            EXPECT_EQ(state->inner.ibd_ahead_bytes, 0u);
        }
        // Each page's save is written while the next page is handled; once
        // the session is over the files hold what the saves one page at a
        // time left.
        run.reset();
        const auto saved = [](const std::filesystem::path& dir) {
            storage::StoreOptions quiet;
            quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
            auto chain = storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet, quiet);
            EXPECT_TRUE(chain);
            return chain ? chain->tip_hash() : types::Hash256{};
        };
        EXPECT_EQ(saved(dir_ahead.path()), saved(dir_one.path()));
        node::PoisonLock a(state->mu);
        EXPECT_EQ(saved(dir_ahead.path()), state->inner.chain.tip_hash());
        EXPECT_FALSE(state->inner.last_save_error);
    }
}

// A page over the line cap is cut to the longest prefix that fits, sent
// byte for byte as the blocks message of that prefix; a first block that
// cannot fit alone ends the session.
TEST(SessionLoop, GetBlocksCutsAPageOverTheCap) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 6);
    std::vector<consensus::Block> fat;
    {
        node::PoisonLock lock(state->mu);
        auto& blocks = state->inner.chain.blocks;
        // Range proofs of 400,000 bytes are about 1.4 MB of plain text:
        // two blocks fit under 4 MiB, three do not. The last block cannot fit at all.
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            blocks[i].body.outputs.resize(1);
            blocks[i].body.outputs[0].range_proof.assign(i + 1 == blocks.size() ? 1'300'000 : 400'000, 200);
        }
        fat.assign(blocks.begin() + 1, blocks.begin() + 3);
    }
    LoopRun run(state, true, 5, std::chrono::seconds(5));
    ASSERT_TRUE(run.peer.write_all("{\"type\":\"get_blocks\",\"from_height\":1,\"limit\":128}\n"));
    const auto want = p2p::encode_line(PeerMsg{PeerMsg::Blocks{fat}}, false);
    ASSERT_TRUE(want);
    std::string line;
    for (int i = 0; i < 4 && line.rfind("{\"type\":\"blocks\"", 0) != 0; ++i) {
        line.clear();
        ASSERT_TRUE(run.peer_buf.read_until_newline(line, p2p::kMaxLine + 1));
    }
    EXPECT_EQ(line, *want);

    ASSERT_TRUE(run.peer.write_all("{\"type\":\"get_blocks\",\"from_height\":5,\"limit\":128}\n"));
    ASSERT_TRUE(eventually([&] { return run.done.load(); }));
    ASSERT_TRUE(run.result && !run.result->has_value());
    EXPECT_EQ(run.result->error().text, "single block exceeds the P2P message limit");
}

// The ids of `blocks`, for readable comparisons.
std::vector<std::string> ids_of(const std::vector<consensus::Block>& blocks) {
    std::vector<std::string> ids;
    for (const auto& b : blocks) ids.push_back(std::to_string(b.header.height) + ":" + b.hash().fmt().substr(0, 12));
    return ids;
}

// Replaces our blocks from height `from` on with a branch of the same length:
// another nonce at `from`, every later block relinked onto it.
void branch_off(consensus::Chain& c, std::uint64_t from) {
    for (std::uint64_t h = from; h - c.first_height < c.blocks.size(); ++h) {
        consensus::Block& b = c.blocks[h - c.first_height];
        if (h == from) {
            b.header.nonce ^= 1;
        } else {
            b.header.prev_hash = c.blocks[h - 1 - c.first_height].hash();
        }
        c.headers[h] = consensus::CompactHeader::of(b);
    }
}

// A page is copied a slice at a time with the lock free in between. Whatever
// the chain does there, the page is one chain's run of blocks: the one a
// single hold would have copied when nothing moved or the change lies above
// what was copied, and otherwise the part copied before the change.
TEST(PageCopy, ASliceGoesOnOnlyFromTheBlockTheLastOneEndedWith) {
    enum class Move { none, branch, branch_and_back, grow, prune, shrink };
    struct Case {
        const char* name;
        std::uint64_t from, limit;
        std::size_t slice;
        Move move;
        std::size_t after_slices;  // the move runs after this many slices
        std::uint64_t fork;        // where a branch leaves our chain
        std::size_t want;          // blocks in the page
        bool want_branch;          // the page's later blocks are the branch's
    };
    const Case cases[] = {
        {"nothing moves, one block a slice", 3, 128, 1, Move::none, 0, 0, 37, false},
        {"nothing moves, a limit", 3, 10, 4, Move::none, 0, 0, 10, false},
        {"nothing moves, the limit ends a slice", 0, 8, 4, Move::none, 0, 0, 8, false},
        {"a branch below what was copied", 5, 128, 1, Move::branch, 3, 6, 3, false},
        {"a branch at the last copied block", 5, 128, 4, Move::branch, 1, 8, 4, false},
        {"a branch at the next block", 5, 128, 4, Move::branch, 1, 9, 35, true},
        {"a branch above what was copied", 5, 20, 2, Move::branch, 2, 30, 20, false},
        {"a branch that reaches the page's end", 5, 128, 2, Move::branch, 2, 30, 35, true},
        {"a branch and back again", 5, 128, 1, Move::branch_and_back, 3, 6, 35, false},
        {"blocks come on top", 30, 128, 2, Move::grow, 1, 0, 15, false},
        {"old bodies pruned", 12, 128, 3, Move::prune, 1, 0, 28, false},
        {"the tip taken back", 30, 128, 2, Move::shrink, 1, 0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node::ManualClock clock;
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log, 40);
        consensus::Chain ours;
        {
            node::PoisonLock lock(state->mu);
            ours = state->inner.chain;
        }
        consensus::Chain theirs = ours;
        if (c.fork != 0) branch_off(theirs, c.fork);
        const auto& more = node_test::devnet_blocks(45);

        std::size_t slices = 0;
        node::peer_detail::PageSlices slicing;
        slicing.blocks = c.slice;
        slicing.between = [&] {
            if (++slices != c.after_slices) return;
            node::PoisonLock lock(state->mu);
            consensus::Chain& live = state->inner.chain;
            switch (c.move) {
                case Move::none: break;
                case Move::branch: live = theirs; break;
                case Move::branch_and_back:
                    live = theirs;
                    live = ours;
                    break;
                case Move::grow:
                    for (std::size_t h = 40; h < 45; ++h) live.push_block(more[h]);
                    break;
                case Move::prune:
                    live.blocks.erase(live.blocks.begin(), live.blocks.begin() + 10);
                    live.first_height += 10;
                    break;
                case Move::shrink:
                    live.blocks.resize(36);
                    live.headers.resize(36);
                    break;
            }
        };
        auto page = node::peer_detail::copy_blocks_page(*state, p2p::PeerMsg::GetBlocks{c.from, c.limit}, slicing);
        ASSERT_TRUE(page);

        const consensus::Chain& source = c.want_branch ? theirs : ours;
        std::vector<consensus::Block> want;
        if (c.move == Move::grow) {
            want = ours.blocks_from(c.from, 10);
            for (std::size_t h = 40; h < 45; ++h) want.push_back(more[h]);
        } else {
            want = source.blocks_from(c.from, c.want);
        }
        ASSERT_EQ(want.size(), c.want);
        EXPECT_EQ(ids_of(*page), ids_of(want));
        EXPECT_TRUE(*page == want);
    }
}

// The page's byte estimate spans its slices: a page of blocks of about
// 1.36 MB each stops at three however it is sliced.
TEST(PageCopy, TheEstimateCapsThePageAcrossSlices) {
    node::ManualClock clock;
    LogCapture log;
    auto state = peer_test::bare_state(clock.clocks(), log, 12);
    std::vector<consensus::Block> want;
    {
        node::PoisonLock lock(state->mu);
        for (auto& b : state->inner.chain.blocks) b.body.outputs.resize(400);
        want = state->inner.chain.blocks_from(2, 3);
    }
    struct Case {
        std::size_t blocks;
        std::uint64_t estimate;
    };
    for (const Case c : {Case{1, 1 << 20}, Case{2, 1 << 20}, Case{128, 1}, Case{128, 1ull << 40}}) {
        node::peer_detail::PageSlices slicing;
        slicing.blocks = c.blocks;
        slicing.estimate = c.estimate;
        std::size_t breaks = 0;
        slicing.between = [&] { ++breaks; };
        auto page = node::peer_detail::copy_blocks_page(*state, p2p::PeerMsg::GetBlocks{2, 128}, slicing);
        ASSERT_TRUE(page);
        EXPECT_EQ(ids_of(*page), ids_of(want)) << c.blocks << " " << c.estimate;
        EXPECT_TRUE(*page == want);
        // One break between each slice: a slice holds one such block unless
        // both caps let more in.
        EXPECT_EQ(breaks, c.blocks >= 3 && c.estimate > (1ull << 23) ? 0u : 2u) << c.blocks << " " << c.estimate;
    }
}

std::uint16_t closed_port() {
    node_test::LoopbackPair pair;  // its listener is closed once the pair is made
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getpeername(pair.client, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(TargetThread, ABookTargetIsGivenUpAfterFiveFailuresAPinnedOneNever) {
    for (const bool pinned : {false, true}) {
        node::ManualClock clock;
        clock.tick_on_read(std::chrono::milliseconds(20));
        LogCapture log;
        auto state = peer_test::bare_state(clock.clocks(), log, 1);
        const std::string target = "127.0.0.1:" + std::to_string(closed_port());
        {
            node::PoisonLock lock(state->mu);
            state->inner.known_peers.insert(target);
            if (pinned) state->inner.bootstrap_peers.push_back(target);
        }
        auto shutdown = std::make_shared<node::Shutdown>(clock.clocks());
        auto dialing = std::make_shared<node::DialingSet>();
        dialing->targets.insert(target);
        std::atomic<bool> ended{false};
        std::thread t([&] {
            node::stay_connected(target, state, dialing, shutdown, nullptr);
            ended.store(true);
        });
        const std::string failure = "outbound " + target + ": ";
        if (!pinned) {
            EXPECT_TRUE(eventually([&] { return ended.load(); }));
            EXPECT_EQ(log.count("outbound " + target + ": giving up after 5 failures"), 1u);
            node::PoisonLock lock(state->mu);
            EXPECT_FALSE(state->inner.known_peers.contains(target));
            EXPECT_EQ(state->inner.last_dial_error.value_or("").rfind(target + ": ", 0), 0u);
        } else {
            EXPECT_TRUE(eventually([&] {
                std::size_t n = 0;
                for (const auto& e : log.events()) {
                    if (e.message.rfind(failure, 0) == 0) ++n;
                }
                return n >= 8;
            }));
            EXPECT_FALSE(ended.load());
            shutdown->request();
            EXPECT_TRUE(eventually([&] { return ended.load(); }));
        }
        t.join();
        EXPECT_TRUE(dialing->targets.empty()) << pinned;
    }
}

bool sees_eof(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char c = 0;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(Eviction, TheHighestCaughtUpInboundSessionIsDisconnected) {
    LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log, 3);
    node_test::LoopbackPair high, low, unknown_out;
    {
        node::PoisonLock lock(state->mu);
        auto& n = state->inner;
        n.sessions->insert("in:high", dup_of(high.server), false, false);
        n.sessions->insert("in:low", dup_of(low.server), false, false);
        n.sessions->insert("out:x", dup_of(unknown_out.server), true, false);
        n.peer_heights["in:high"] = 9;
        n.peer_heights["in:low"] = 1;
    }
    node::evict_synced_inbound(*state, "in:new");
    EXPECT_TRUE(sees_eof(high.client));
    EXPECT_TRUE(log.has(node::LogLevel::Info, "evicted in:high (caught up) to make room for a new inbound"));
    EXPECT_FALSE(sees_eof(low.client));
    EXPECT_FALSE(sees_eof(unknown_out.client));
}

}  // namespace

namespace {

// Whether the far end `fd` reads a block's inv and then the block, each
// within 5 s.
bool reads_inv_then_block(int fd) {
    p2p::TcpStream s = dup_of(fd);
    (void)s.set_read_timeout(std::chrono::seconds(5));
    p2p::StreamSource src(s);
    p2p::BufReader r(src, 8192);
    const auto inv = read_from(r);
    if (!inv || !inv->is<PeerMsg::InvBlock>()) return false;
    const auto block = read_from(r);
    return block && block->is<PeerMsg::Block>();
}

TEST(Announcement, EverySessionGetsInvThenBlockAndWritersAreCapped) {
    LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log, 3);
    node_test::LoopbackPair p1, p2, p3;
    {
        node::PoisonLock lock(state->mu);
        auto& n = state->inner;
        n.sessions->insert("in:1", dup_of(p1.server), false, false);
        n.sessions->insert("in:2", dup_of(p2.server), false, true);
        n.sessions->insert("out:3", dup_of(p3.server), true, false);
        node::announce_block(*state, node_test::devnet_blocks(3)[2]);
    }
    const std::string id = node_test::devnet_blocks(3)[2].hash().fmt();
    for (const int fd : {p1.client, p2.client, p3.client}) {
        p2p::TcpStream s = dup_of(fd);
        (void)s.set_read_timeout(std::chrono::seconds(5));
        p2p::StreamSource src(s);
        p2p::BufReader r(src, 8192);
        const auto inv = read_from(r);
        ASSERT_TRUE(inv && inv->is<PeerMsg::InvBlock>());
        EXPECT_EQ(inv->get<PeerMsg::InvBlock>()->hash, id);
        EXPECT_EQ(inv->get<PeerMsg::InvBlock>()->height, 2u);
        const auto block = read_from(r);
        ASSERT_TRUE(block && block->is<PeerMsg::Block>());
        EXPECT_EQ(block->get<PeerMsg::Block>()->block.hash().fmt(), id);
    }

    // With every writer slot taken, an announcement starts nothing.
    std::shared_ptr<node::Workers> workers;
    {
        node::PoisonLock lock(state->mu);
        auto& n = state->inner;
        workers = n.workers;
        const auto writers = n.announce_writers;
        ASSERT_TRUE(eventually([&] { return writers->load() == 0; }));
        n.announce_writers->store(node::kAnnounceWriterCap);
        node::announce_block(*state, node_test::devnet_blocks(3)[2]);
        n.announce_writers->store(0);
    }
    EXPECT_EQ(log.count("session in:1 block send: too many writers queued"), 1u);
    pollfd p{p1.client, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    EXPECT_TRUE(workers->join_all_bounded().has_value());
}

TEST(Announcement, APlanStartsNoWriterUnderTheLockAndSkipsTheBlocksSender) {
    LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log, 3);
    node_test::LoopbackPair from, other;
    node::BlockAnnouncement plan;
    std::shared_ptr<node::Workers> workers;
    {
        node::PoisonLock lock(state->mu);
        auto& n = state->inner;
        workers = n.workers;
        n.sessions->insert("in:sender", dup_of(from.server), false, false);
        n.sessions->insert("out:other", dup_of(other.server), true, false);
        plan = node::plan_announcement(*state, node_test::devnet_blocks(3)[2], "sender");
        EXPECT_EQ(workers->outstanding(), 0u);
    }
    EXPECT_EQ(plan.starts.size(), 1u);
    node::start_announcement(plan);

    EXPECT_TRUE(reads_inv_then_block(other.client));
    pollfd p{from.client, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    EXPECT_TRUE(workers->join_all_bounded().has_value());
}

TEST(Announcement, ABlockAcceptedAtTheTipIsPlannedAndStartedAfterTheLock) {
    LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log, 2);
    node_test::LoopbackPair peer;
    const auto probe = node_test::StartProbe::install(state);
    node::BlockAnnouncement plan;
    {
        node::PoisonLock lock(state->mu);
        state->inner.sessions->insert("out:peer", dup_of(peer.server), true, false);
        auto accepted = node::accept_tip_block(*state, node_test::devnet_blocks(3)[2]);
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        plan = std::move(accepted).value();
        EXPECT_EQ(state->inner.workers->outstanding(), 0u);
        EXPECT_EQ(node::tip_height_of(state->inner.chain), 2u);
    }
    node::start_announcement(plan);
    EXPECT_TRUE(reads_inv_then_block(peer.client));
    probe->join();
    EXPECT_EQ(probe->started(), std::vector<std::string>{"announce out:peer"});
    EXPECT_EQ(probe->held(), std::vector<std::string>{});

    // A block that does not extend the tip is refused, with nothing planned.
    node::PoisonLock lock(state->mu);
    EXPECT_FALSE(node::accept_tip_block(*state, node_test::devnet_blocks(3)[2]).has_value());
}

TEST(Announcement, WithoutSessionsOrDialTargetsNothingStarts) {
    LogCapture log;
    auto state = peer_test::bare_state(node::system_clocks(), log, 3);
    node::PoisonLock lock(state->mu);
    auto& n = state->inner;
    node::announce_block(*state, node_test::devnet_blocks(3)[2]);
    EXPECT_EQ(n.workers->outstanding(), 0u);
    EXPECT_EQ(n.oneshot_dials->load(), 0u);
}

}  // namespace
