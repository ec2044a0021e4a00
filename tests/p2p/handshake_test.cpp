// The handshake and the block request against a scripted peer on the other
// end of a socket pair.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "net_fixture.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"

namespace {

using p2p::NetErrorKind;
using p2p::PeerMsg;

// Fills the whole hash with one byte, so a test hash is easy to tell apart and its text form is
// the same pair of digits repeated.
types::Hash256 hash_of(std::uint8_t b) {
    types::Hash256 h;
    h.bytes.fill(b);
    return h;
}

const types::Hash256 kGenesis = hash_of(0xab);
const types::Hash256 kTip = hash_of(0x01);

// Runs `script` as the remote peer on its own thread; the peer's end closes
// when the script returns.
class ScriptedPeer {
public:
    using Script = std::function<void(p2p::BufReader&, p2p::TcpStream&)>;
    explicit ScriptedPeer(Script script) {
        auto [ours, theirs] = p2p_test::socket_pair();
        // Both ends ask for a five second read timeout, so a read for bytes that never come ends
        // in an error instead of blocking the test run.
        ours_ = std::move(ours);
        (void)ours_.set_read_timeout(std::chrono::milliseconds(5000));
        // The peer's end moves into the thread's closure and is destroyed with it, which is how
        // the connection closes once the script returns. The closure is mutable because the script
        // reads from and writes to that captured stream.
        thread_ = std::thread([s = std::move(theirs), script = std::move(script)]() mutable {
            (void)s.set_read_timeout(std::chrono::milliseconds(5000));
            p2p::StreamSource source(s);
            p2p::BufReader reader(source, 4096);
            script(reader, s);
        });
    }
    ~ScriptedPeer() {
        // Our side is done: a peer still waiting for a request sees the end.
        ours_.shutdown_both();
        // Joining before the shutdown could leave both sides waiting until the peer's read times
        // out. The join also ends the script's use of anything it captured by reference, so a test
        // may read what the script recorded once this destructor has run.
        thread_.join();
    }
    // The reference is good for as long as this object lives; a reader built on it must not
    // outlive the peer.
    p2p::TcpStream& stream() { return ours_; }

private:
    p2p::TcpStream ours_;
    std::thread thread_;
};

// Wire version, network and genesis agree with what run_handshake sends, so this answer is
// accepted. Height, tip, port, the pruned flag and the first height differ from our own hello, so
// a handshake that handed back our own values would fail the comparison.
p2p::PeerMsg::HelloOk good_hello_ok() {
    return PeerMsg::HelloOk{6,   types::NetworkId::Devnet, kGenesis.fmt(), 77, std::string(64, 'c'), 17893, true, 40,
                            true};
}

// Plays one full handshake against a peer that reads our hello and replies with `answer`. The
// lambda may hold references to the parameters because the peer is destroyed, and its thread
// joined, before this function returns; `hello_line` is therefore complete when the caller looks
// at it.
types::Result<p2p::PeerHello, p2p::NetError> run_handshake(const PeerMsg& answer, std::string* hello_line = nullptr) {
    ScriptedPeer peer([&](p2p::BufReader& r, p2p::TcpStream& s) {
        std::string line;
        (void)r.read_until_newline(line, p2p::kMaxLine);
        if (hello_line != nullptr) *hello_line = line;
        (void)p2p::write_msg_mode(s, answer, false);
    });
    return p2p::handshake(peer.stream(), types::NetworkId::Devnet, kGenesis, 12, kTip, 17892, false, 0);
}

TEST(Handshake, SendsHelloAndLearnsThePeer) {
    std::string hello;
    auto got = run_handshake(PeerMsg{good_hello_ok()}, &hello);
    ASSERT_TRUE(got) << got.error().text;
    // The raw line is compared as a whole, final newline included, so a reordered or added field
    // or another agent string fails here. The 12, 17892, false and 0 are the arguments passed in
    // run_handshake.
    EXPECT_EQ(hello, "{\"type\":\"hello\",\"wire\":6,\"network\":\"devnet\",\"genesis\":\"" + kGenesis.fmt() +
                         "\",\"height\":12,\"tip\":\"" + kTip.fmt() +
                         "\",\"agent\":\"corvantisd/2.0.1\",\"listen_port\":17892,\"pruned\":false,\"first_height\":0,"
                         "\"compact\":true}\n");
    // The port 17893 from the answer has no place in the result. The last member is empty because
    // the peer sent nothing after its hello_ok line.
    EXPECT_EQ(*got, (p2p::PeerHello{std::string(64, 'c'), 77, 40, true, true, {}}));
}

TEST(Handshake, DefaultsOfAShortHelloOk) {
    ScriptedPeer peer([&](p2p::BufReader& r, p2p::TcpStream& s) {
        std::string line;
        (void)r.read_until_newline(line, p2p::kMaxLine);
        (void)s.write_all("{\"type\":\"hello_ok\",\"wire\":6,\"network\":\"devnet\",\"genesis\":\"" + kGenesis.fmt() +
                          "\",\"height\":3,\"tip\":\"t\"}\n");
    });
    auto got = p2p::handshake(peer.stream(), types::NetworkId::Devnet, kGenesis, 0, kTip, 0, false, 0);
    ASSERT_TRUE(got) << got.error().text;
    // The line leaves out the listen port, the pruned flag, the first height and the compact flag,
    // and it is still accepted: the first height becomes 0 and both flags false. The tip comes
    // back as the text "t", so the handshake does not insist on a well-formed hash there.
    EXPECT_EQ(*got, (p2p::PeerHello{"t", 3, 0, false, false, {}}));
}

TEST(Handshake, WhatFollowsTheHelloOkIsHandedOn) {
    // The accepting side writes its peers message right behind hello_ok; a
    // reader that starts after the handshake must still see it first.
    ScriptedPeer peer([&](p2p::BufReader& r, p2p::TcpStream& s) {
        std::string line;
        (void)r.read_until_newline(line, p2p::kMaxLine);
        // Two lines go out in one write and the ping in a second one. How many of these bytes the
        // handshake picks up along with hello_ok depends on timing, and the checks below hold
        // wherever the split falls.
        auto ok = p2p::encode_line(PeerMsg{good_hello_ok()}, false);
        auto peers = p2p::encode_line(PeerMsg{PeerMsg::Peers{{"203.0.113.9:17891"}}}, false);
        (void)s.write_all(*ok + *peers);
        (void)s.write_all(*p2p::encode_line(PeerMsg{PeerMsg::Ping{5}}, false));
    });
    auto got = p2p::handshake(peer.stream(), types::NetworkId::Devnet, kGenesis, 12, kTip, 17892, false, 0);
    ASSERT_TRUE(got) << got.error().text;
    p2p::StreamSource source(peer.stream());
    p2p::BufReader reader(source, 8192);
    // Bytes the handshake read beyond its own line are gone from the socket, so they must be put
    // into the new reader before its first read. Without this the peers message could be lost or
    // cut in the middle.
    reader.preload(got->rest);
    auto first = p2p::read_msg(reader);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, (PeerMsg{PeerMsg::Peers{{"203.0.113.9:17891"}}}));
    auto second = p2p::read_msg(reader);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(*second, PeerMsg{PeerMsg::Ping{5}});
}

TEST(Handshake, Refusals) {
    // Builds an answer that is right except for what `change` alters, so each refusal below can be
    // traced to the altered fields.
    auto with = [](auto change) {
        PeerMsg::HelloOk ok = good_hello_ok();
        change(ok);
        return PeerMsg{ok};
    };
    struct Case {
        PeerMsg answer;
        // `other` marks a refusal the peer itself sent as an error message; `invalid_data` marks
        // an answer that our side turned down.
        NetErrorKind kind;
        std::string text;
    };
    // The genesis is compared as exact text: the same digits in upper case are a mismatch. In the
    // last case each control byte becomes a three-byte replacement character, and the limit of 256
    // bytes applies to the result: 3 + 8 + 3 bytes leave room for 242 of the 400 letters.
    const Case cases[] = {
        {{PeerMsg::Error{"busy"}}, NetErrorKind::other, "busy"},
        {{PeerMsg::Pong{1}}, NetErrorKind::invalid_data, "expected hello_ok"},
        {with([](auto& m) { m.wire = 5; }), NetErrorKind::invalid_data,
         "wire version mismatch \u2014 peer speaks v5, we speak v6. One of us needs the current release from "
         "https://corvantis.example/"},
        // The version is checked before the network, the network before the genesis.
        {with([](auto& m) {
             m.wire = 7;
             m.network = types::NetworkId::Mainnet;
         }),
         NetErrorKind::invalid_data,
         "wire version mismatch \u2014 peer speaks v7, we speak v6. One of us needs the current release from "
         "https://corvantis.example/"},
        {with([](auto& m) {
             // Both fields are wrong here, and the network is the one reported.
             m.network = types::NetworkId::Testnet;
             m.genesis = "00";
         }),
         NetErrorKind::invalid_data, "network mismatch"},
        {with([](auto& m) { m.genesis = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"; }),
         NetErrorKind::invalid_data, "genesis mismatch"},
        // A hostile refusal text is cut and cleaned before anyone sees it.
        {{PeerMsg::Error{"\x1b]0;pwned\x07" + std::string(400, 'z')}},
         NetErrorKind::other,
         "\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD" + std::string(256 - 3 - 8 - 3, 'z')},
    };
    for (const Case& c : cases) {
        auto got = run_handshake(c.answer);
        ASSERT_FALSE(got) << c.answer.tag();
        EXPECT_EQ(got.error().kind, c.kind) << c.text;
        EXPECT_EQ(got.error().text, c.text);
    }
}

TEST(Handshake, PeerClosingOrGarbling) {
    {
        // The script takes in the hello before it returns, since closing a socket with unread data
        // can show up as a reset instead of a plain end of stream.
        ScriptedPeer peer([](p2p::BufReader& r, p2p::TcpStream&) {
            std::string line;
            (void)r.read_until_newline(line, p2p::kMaxLine);
        });
        auto got = p2p::handshake(peer.stream(), types::NetworkId::Devnet, kGenesis, 0, kTip, 0, false, 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, NetErrorKind::unexpected_eof);
        EXPECT_EQ(got.error().text, "peer closed");
    }
    // Here some bytes arrive but no newline before the close, which is reported as a cut message
    // and not as a closed peer.
    ScriptedPeer peer([](p2p::BufReader& r, p2p::TcpStream& s) {
        std::string line;
        (void)r.read_until_newline(line, p2p::kMaxLine);
        (void)s.write_all("{\"type\":\"hello_ok\"");
    });
    auto got = p2p::handshake(peer.stream(), types::NetworkId::Devnet, kGenesis, 0, kTip, 0, false, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "message truncated or oversized");
}

// A peer that answers each get_blocks with the next reply of `replies`
// (raw lines), recording the requests.
struct BlockServer {
    // An entry must not be an empty string, because its last character is inspected after sending.
    std::vector<std::string> replies;
    // Filled on the peer's thread, so a test reads it after the ScriptedPeer is destroyed.
    std::vector<PeerMsg::GetBlocks> requests;

    void operator()(p2p::BufReader& r, p2p::TcpStream& s) {
        for (std::size_t i = 0;; ++i) {
            auto msg = p2p::read_msg(r);
            if (!msg) return;
            // Any message that decodes uses up a reply, but a get_blocks alone is recorded, and
            // that happens before the reply goes out.
            if (const auto* g = msg->get<PeerMsg::GetBlocks>()) requests.push_back(*g);
            // Running out of replies ends the script and closes the connection, so the request
            // that got no reply sees the end of the stream.
            if (i >= replies.size() || !s.write_all(replies[i])) return;
            // A reply cut inside its line ends the connection.
            if (replies[i].back() != '\n') return;
        }
    }
};

// Gives one complete blocks line with `n` consecutive heights starting at `from`; with `n` 0 it is
// a valid answer that holds no blocks.
std::string blocks_line(std::uint64_t from, std::size_t n) {
    return *p2p::encode_line(PeerMsg{PeerMsg::Blocks{p2p_test::sample_blocks(from, n)}}, false);
}

TEST(BlockRequest, FetchesInBatchesUntilTheCount) {
    BlockServer server{{blocks_line(1000, 40), blocks_line(1040, 40), blocks_line(1080, 20)}, {}};
    {
        // std::ref matters: std::function would otherwise store a copy of the server, and the
        // requests would be recorded in that copy.
        ScriptedPeer peer(std::ref(server));
        auto got = p2p::request_blocks(peer.stream(), 1000, 100);
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_EQ(got->size(), 100u);
        for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].header.height, 1000 + i);
    }
    // The peer decides the batch size. Each further request starts after the blocks already
    // received and asks for the remainder: 40 of 100 leave 60 from height 1040, and 40 more leave
    // 20 from 1080.
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(server.requests[0], (PeerMsg::GetBlocks{1000, 100}));
    EXPECT_EQ(server.requests[1], (PeerMsg::GetBlocks{1040, 60}));
    EXPECT_EQ(server.requests[2], (PeerMsg::GetBlocks{1080, 20}));
}

TEST(BlockRequest, ShortAndEmptyAnswers) {
    // Three of ten blocks make the client ask again from height 8. The empty answer to that ends
    // the fetch as a success with what has arrived.
    BlockServer server{{blocks_line(5, 3), blocks_line(8, 0)}, {}};
    {
        ScriptedPeer peer(std::ref(server));
        auto got = p2p::request_blocks(peer.stream(), 5, 10);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), 3u);
    }
    BlockServer zero{{blocks_line(5, 0)}, {}};
    {
        ScriptedPeer peer(std::ref(zero));
        auto got = p2p::request_blocks(peer.stream(), 5, 0);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
    }
    // A count of 0 is not answered locally: one request with limit 0 still goes out and its reply
    // is read.
    ASSERT_EQ(zero.requests.size(), 1u);
    EXPECT_EQ(zero.requests[0].limit, 0u);
}

TEST(BlockRequest, SkipsOtherLinesButOnlySixtyFour) {
    auto pings = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "{\"type\":\"ping\",\"nonce\":1}\n";
        return out;
    };
    {
        // 62 pings, one undecodable line, then the blocks: the 64th message.
        std::string lines = pings(62) + "{\"type\":\"nope\"}\n" + blocks_line(0, 2);
        // Pings and the line of unknown type are both skipped and both counted: 62 + 1 leaves the
        // blocks as message 64, the last one accepted.
        BlockServer server{{lines}, {}};
        ScriptedPeer peer(std::ref(server));
        auto got = p2p::request_blocks(peer.stream(), 0, 2);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->size(), 2u);
    }
    // One ping more makes 63 + 1 = 64 skipped lines, so the blocks would be message 65 and the
    // request gives up before them. The tx line has a known type but a body that does not decode,
    // and it counts too.
    std::string lines = pings(63) + "{\"type\":\"tx\",\"tx\":\"hex:zz\"}\n" + blocks_line(0, 2);
    BlockServer server{{lines}, {}};
    // Declared after the server, so it is destroyed first and the thread is joined while the
    // server still exists.
    ScriptedPeer peer(std::ref(server));
    auto got = p2p::request_blocks(peer.stream(), 0, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "expected blocks");
}

// A connection that runs one request after another through one reader, as
// the fork fetch does: the lines a peer wrote together with an answer are
// the next request's to read. A reader of each request's own dropped them,
// and the peer's last word with them.
TEST(BlockRequest, OnTheConnectionsReaderARequestReadsWhatCameWithTheLastAnswer) {
    // This ask takes 22 bytes and the filler below 8175, together 8197. If the reader's buffer
    // size changes, the padding has to change with it, or the second answer no longer runs past
    // the buffer's end.
    const std::string status_ask = "{\"type\":\"get_status\"}\n";
    // Longer than the reader's buffer, less what the status ask took.
    const std::string filler = "{\"type\":\"nope\",\"pad\":\"" + std::string(8'150, 'x') + "\"}\n";
    // In the first case the server has no second reply and simply closes, so "going away" can come
    // from nowhere but the bytes sent with the first answer. In the second, the next request must
    // read past the status ask and the undecodable filler to reach its blocks.
    const struct {
        const char* what;
        std::vector<std::string> replies;
        std::string second_error;  // empty: the second request gets blocks 2 and 3
    } cases[] = {
        {"an error written right after the first answer",
         {blocks_line(0, 2) + "{\"type\":\"error\",\"message\":\"going away\"}\n"},
         "going away"},
        {"the second answer behind the lines before it, past the buffer's end",
         {blocks_line(0, 2) + status_ask, filler + blocks_line(2, 2)},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BlockServer server{c.replies, {}};
        ScriptedPeer peer(std::ref(server));
        p2p::StreamSource source(peer.stream());
        p2p::BufReader reader(source, p2p::kHandshakeReadBuffer);
        // This overload sends on the stream but reads through the caller's reader, so bytes left
        // over from this answer stay buffered for the next call.
        auto first = p2p::request_blocks(peer.stream(), reader, 0, 2);
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(first->size(), 2u);
        auto second = p2p::request_blocks(peer.stream(), reader, 2, 2);
        if (!c.second_error.empty()) {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().text, c.second_error);
            continue;
        }
        ASSERT_TRUE(second) << second.error().text;
        ASSERT_EQ(second->size(), 2u);
        EXPECT_EQ((*second)[0].header.height, 2u);
        EXPECT_EQ((*second)[1].header.height, 3u);
    }
}

TEST(BlockRequest, Refusals) {
    struct Case {
        std::vector<std::string> replies;
        std::uint64_t from;
        std::uint64_t count;
        NetErrorKind kind;
        std::string text;
    };
    // A block beyond the count is refused, even a single one for a count of 0. After heights 10
    // and 11 the next must be 12, so 13 fails the whole request. A ping without its newline is a
    // cut message, however well-formed. Bytes that are not UTF-8 end the request, unlike the
    // undecodable lines that are skipped elsewhere.
    const Case cases[] = {
        {{blocks_line(10, 3)}, 10, 2, NetErrorKind::invalid_data, "peer returned more blocks than requested"},
        {{blocks_line(11, 2)}, 10, 5, NetErrorKind::invalid_data, "unexpected block height 11, expected 10"},
        // A later batch out of line throws away the earlier ones.
        {{blocks_line(10, 2), blocks_line(13, 1)},
         10,
         5,
         NetErrorKind::invalid_data,
         "unexpected block height 13, expected 12"},
        {{blocks_line(0, 1)}, 0, 0, NetErrorKind::invalid_data, "peer returned more blocks than requested"},
        {{"{\"type\":\"error\",\"message\":\"no such height\"}\n"}, 1, 1, NetErrorKind::other, "no such height"},
        {{"{\"type\":\"ping\",\"nonce\":1}"}, 1, 1, NetErrorKind::invalid_data, "message truncated or oversized"},
        {{"{\"type\":\"error\",\"message\":\"\xff\"}\n"}, 1, 1, NetErrorKind::invalid_data, "non-utf8 message"},
        {{}, 1, 1, NetErrorKind::unexpected_eof, "peer closed"},
    };
    for (const Case& c : cases) {
        BlockServer server{c.replies, {}};
        ScriptedPeer peer(std::ref(server));
        auto got = p2p::request_blocks(peer.stream(), c.from, c.count);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, c.kind) << c.text;
        EXPECT_EQ(got.error().text, c.text);
    }
}

TEST(BlockRequest, HeightOverflowIsRefused) {
    // The largest 64-bit height. Adding one wraps to 0, which is the height given to the second
    // block, so a plain comparison with a wrapped expected height would accept it; the overflow
    // has to be noticed on its own.
    constexpr std::uint64_t kTop = 18446744073709551615ull;
    // Blocks 2^64-1 and "2^64": the second height cannot exist.
    std::vector<consensus::Block> blocks = {p2p_test::sample_block(kTop, false), p2p_test::sample_block(0, false)};
    BlockServer server{{*p2p::encode_line(PeerMsg{PeerMsg::Blocks{blocks}}, false)}, {}};
    ScriptedPeer peer(std::ref(server));
    auto got = p2p::request_blocks(peer.stream(), kTop, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "block response height overflow");
}

}  // namespace
