// The session pool and its handles: registration, replacement, whole
// messages from concurrent writers, disconnect, a failed write, and the
// relay writers.

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "p2p/session.h"
#include "p2p/wire.h"

namespace {

using p2p::PeerMsg;

struct Connected {
    p2p::TcpStream far;
    p2p::StreamSource source;
    p2p::BufReader reader;
    explicit Connected(p2p::TcpStream s) : far(std::move(s)), source(far), reader(source, 8192) {
        (void)far.set_read_timeout(std::chrono::milliseconds(5000));
    }
};

TEST(SessionPool, RegisterReplaceAndRemove) {
    p2p::SessionPool pool;
    EXPECT_EQ(pool.len(), 0u);
    EXPECT_TRUE(pool.all().empty());

    auto [a_near, a_far] = p2p_test::socket_pair();
    auto [b_near, b_far] = p2p_test::socket_pair();
    Connected a(std::move(a_far));
    Connected b(std::move(b_far));
    const p2p::SessionHandle first = pool.insert("out:1.2.3.4:17891", std::move(a_near), true, false);
    const p2p::SessionHandle second = pool.insert("out:1.2.3.4:17891", std::move(b_near), true, true);
    EXPECT_EQ(pool.len(), 1u);
    ASSERT_EQ(pool.all().size(), 1u);
    EXPECT_TRUE(pool.all()[0].same_as(second));
    EXPECT_FALSE(pool.all()[0].same_as(first));
    EXPECT_TRUE(second.outbound());
    EXPECT_TRUE(second.compact());

    // The replaced handle still reaches its own connection.
    ASSERT_TRUE(first.send(PeerMsg{PeerMsg::Ping{1}}));
    EXPECT_EQ(*p2p::read_msg(a.reader), PeerMsg{PeerMsg::Ping{1}});

    // The replaced session, ending, leaves its successor registered.
    EXPECT_FALSE(pool.remove(first));
    EXPECT_EQ(pool.len(), 1u);
    EXPECT_TRUE(pool.all()[0].same_as(second));

    const p2p::SessionHandle inbound = pool.insert("in:5.6.7.8:4000", p2p_test::socket_pair().first, false, false);
    EXPECT_FALSE(inbound.outbound());
    EXPECT_EQ(pool.len(), 2u);
    pool.remove("out:1.2.3.4:17891");
    pool.remove("out:nothing");
    EXPECT_EQ(pool.len(), 1u);
    EXPECT_TRUE(pool.all()[0].same_as(inbound));
    EXPECT_TRUE(pool.remove(inbound));
    EXPECT_FALSE(pool.remove(inbound));
    EXPECT_EQ(pool.len(), 0u);
}

TEST(SessionPool, ConcurrentSendersNeverInterleave) {
    p2p::SessionPool pool;
    auto [near, far] = p2p_test::socket_pair();
    Connected peer(std::move(far));
    const p2p::SessionHandle h = pool.insert("in:peer", std::move(near), false, false);
    constexpr int kEach = 20;
    // Lines far larger than a socket buffer, so writes are split by the kernel.
    const std::string a(300'000, 'a');
    const std::string b(300'000, 'b');
    std::thread ta([&] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(h.send(PeerMsg{PeerMsg::Error{a}}));
    });
    std::thread tb([&, copy = h] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(copy.send(PeerMsg{PeerMsg::Error{b}}));
    });
    int seen_a = 0;
    int seen_b = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
        auto m = p2p::read_msg(peer.reader);
        ASSERT_TRUE(m) << m.error().text;
        const std::string& text = m->get<PeerMsg::Error>()->message;
        if (text == a) ++seen_a;
        if (text == b) ++seen_b;
    }
    ta.join();
    tb.join();
    EXPECT_EQ(seen_a, kEach);
    EXPECT_EQ(seen_b, kEach);
}

TEST(SessionPool, DisconnectEndsEveryCopy) {
    p2p::SessionPool pool;
    auto [near, far] = p2p_test::socket_pair();
    Connected peer(std::move(far));
    const p2p::SessionHandle h = pool.insert("out:x:1", std::move(near), true, false);
    const p2p::SessionHandle copy = pool.all().at(0);
    copy.disconnect();
    EXPECT_FALSE(h.send(PeerMsg{PeerMsg::Ping{1}}));
    EXPECT_FALSE(copy.send_tx(p2p_test::sample_tx()));
    EXPECT_EQ(p2p::read_msg(peer.reader).error().text, "peer closed");
    // A failed write leaves the registration to its connection thread.
    EXPECT_EQ(pool.len(), 1u);
}

TEST(SessionPool, RelayWritersInBothForms) {
    const consensus::Block block = p2p_test::sample_block(44);
    const ledger::Transaction tx = p2p_test::sample_tx(3);
    for (const bool compact : {false, true}) {
        p2p::SessionPool pool;
        auto [near, far] = p2p_test::socket_pair();
        Connected peer(std::move(far));
        const p2p::SessionHandle h = pool.insert("out:p:1", std::move(near), true, compact);
        ASSERT_TRUE(h.send_block(block));
        ASSERT_TRUE(h.send_tx(tx));
        std::string lines[3];
        for (std::string& line : lines) ASSERT_TRUE(peer.reader.read_until_newline(line, p2p::kMaxLine));
        EXPECT_EQ(lines[0], "{\"type\":\"inv_block\",\"hash\":\"" + block.hash().fmt() + "\",\"height\":44}\n");
        EXPECT_EQ(lines[1], *p2p::encode_line(PeerMsg{PeerMsg::Block{block}}, compact));
        EXPECT_EQ(lines[2], *p2p::encode_line(PeerMsg{PeerMsg::Tx{tx}}, compact));
        EXPECT_EQ(lines[2].find("\"hex:") != std::string::npos, compact);
    }
}

// An announcement goes to every session from one object: each session gets
// the lines of its own form, as sending the block itself gives them, and
// each form's text is made once however many writers ask for it at once.
TEST(SessionPool, OneBlockLinesServesSessionsOfBothFormsAsSendBlockDoes) {
    const consensus::Block block = p2p_test::sample_block(45);
    const p2p::BlockLines shared(block);
    constexpr bool kForms[] = {false, true, true, false, false, true};
    p2p::SessionPool pool;
    std::vector<std::unique_ptr<Connected>> peers;
    std::vector<p2p::SessionHandle> handles;
    for (std::size_t i = 0; i < std::size(kForms); ++i) {
        auto [near, far] = p2p_test::socket_pair();
        peers.push_back(std::make_unique<Connected>(std::move(far)));
        handles.push_back(pool.insert("out:p:" + std::to_string(i), std::move(near), true, kForms[i]));
    }
    std::vector<std::thread> writers;
    std::vector<int> sent(handles.size(), 0);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        writers.emplace_back([&, i] { sent[i] = handles[i].send_block(shared) ? 1 : 0; });
    }
    for (auto& w : writers) w.join();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ASSERT_EQ(sent[i], 1) << i;
        std::string inv;
        std::string body;
        ASSERT_TRUE(peers[i]->reader.read_until_newline(inv, p2p::kMaxLine)) << i;
        ASSERT_TRUE(peers[i]->reader.read_until_newline(body, p2p::kMaxLine)) << i;
        EXPECT_EQ(inv, *p2p::encode_line(PeerMsg{PeerMsg::InvBlock{block.hash().fmt(), 45}}, kForms[i])) << i;
        EXPECT_EQ(body, *p2p::encode_line(PeerMsg{PeerMsg::Block{block}}, kForms[i])) << i;
    }
    for (const bool compact : {false, true}) {
        ASSERT_TRUE(shared.lines(compact));
        EXPECT_EQ(&shared.lines(compact), &shared.lines(compact)) << "encoded again";
        EXPECT_EQ(shared.lines(compact)->find("\"hex:") != std::string::npos, compact);
    }
    EXPECT_EQ(shared.block(), block);
}

// The peer reads nothing while a line several socket buffers long goes out,
// so the write times out with part of the line sent. A handle that wrote on
// would glue its next message to that fragment, and the peer would end the
// session on a garbled line.
TEST(SessionPool, AWriteThatFailsPartwayEndsTheSessionAtTheFragment) {
    p2p::SessionPool pool;
    auto [near, far] = p2p_test::socket_pair();
    ASSERT_TRUE(near.set_write_timeout(std::chrono::milliseconds(200)));
    Connected peer(std::move(far));
    const p2p::SessionHandle h = pool.insert("in:slow", std::move(near), false, false);
    const p2p::SessionHandle copy = pool.all().at(0);
    ASSERT_FALSE(h.send(PeerMsg{PeerMsg::Error{std::string(3'000'000, 'x')}}));

    // The peer catches up and reads on until its connection ends.
    std::vector<std::string> outcomes;
    std::thread reader([&] {
        for (int i = 0; i < 4; ++i) {
            auto m = p2p::read_msg(peer.reader);
            outcomes.push_back(m ? "message" : m.error().text);
            if (!m) break;
        }
    });
    // Every later write is refused, through any copy of the handle.
    EXPECT_FALSE(copy.send(PeerMsg{PeerMsg::Ping{7}}));
    EXPECT_FALSE(copy.send_tx(p2p_test::sample_tx()));
    EXPECT_FALSE(h.send_block(p2p_test::sample_block(2)));
    EXPECT_FALSE(h.send_line(*p2p::encode_line(PeerMsg{PeerMsg::Ping{8}}, false)));
    reader.join();
    // The fragment arrives as an unfinished last line: nothing decodes, and
    // the close follows it at once rather than after the read time-out.
    EXPECT_EQ(outcomes, std::vector<std::string>{"message truncated or oversized"});
}

// A message too large to encode never reaches the socket, so the session
// stays usable.
TEST(SessionPool, AMessageThatCannotBeEncodedLeavesTheSessionOpen) {
    p2p::SessionPool pool;
    auto [near, far] = p2p_test::socket_pair();
    Connected peer(std::move(far));
    const p2p::SessionHandle h = pool.insert("out:p:1", std::move(near), true, false);
    EXPECT_FALSE(h.send(PeerMsg{PeerMsg::Error{std::string(5'000'000, 'x')}}));
    ASSERT_TRUE(h.send(PeerMsg{PeerMsg::Ping{9}}));
    EXPECT_EQ(*p2p::read_msg(peer.reader), PeerMsg{PeerMsg::Ping{9}});
}

TEST(SessionPool, BlockAnnouncementStopsAfterAFailedInv) {
    auto [near, far] = p2p_test::socket_pair();
    far.close();
    auto r = p2p::broadcast_block_mode(near, p2p_test::sample_block(1), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, p2p::NetErrorKind::broken_pipe);
}

}  // namespace
