/*
 * Tests the status query, by direct call and through the command-line tool, mostly against a
 * scripted node on loopback. The node's thread accepts one connection, stores the request line and
 * hands the socket to a script that answers, stalls or simply returns. Since a node serves a
 * single connection, every query that expects an answer gets a node of its own. Replies are
 * normally built around the mainnet genesis pinned in this build, which lets them pass the chain
 * check and reach the member under test. Output and errors of the tool are compared as exact text.
 */
#include "vevozev/status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "toolkit_fixture.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

using namespace std::chrono_literals;

// Compared as text and not as parsed JSON, so member order, spacing and the closing newline all
// count.
const std::string REQUEST = "{\"method\":\"status\",\"params\":{},\"id\":1}\n";

// A node's line RPC as far as `status` needs it: one connection on
// 127.0.0.1 at a port the system picks, the request line read and checked,
// then a scripted answer. The script gets the connected socket.
class FakeNode {
public:
    using Script = std::function<void(int fd)>;

    // The socket is listening before the constructor returns, so a client may connect at once; the
    // connection waits in the queue until the thread accepts it.
    explicit FakeNode(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        // On failure no thread is started and the port stays 0. The destructor copes with that by
        // testing joinable() first.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        // Port 0 let the system choose, so the real number has to be read back from the socket.
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed because serve() still uses that
    // descriptor. The flag only cuts short the wait for a connection; a script already running is
    // waited for.
    ~FakeNode() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    // The thread holds a pointer to this object and the object owns the socket, so a copy would be
    // wrong on both counts.
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Call this only once the client has its reply: serve() stores the line before it runs the
    // script, and no lock guards the string.
    std::string request() const { return request_; }

private:
    void serve() {
        // Bounded: the test has at most a few seconds to connect.
        pollfd p{listener_, POLLIN, 0};
        for (int i = 0; i < 100 && !stop_; ++i) {
            // Waiting in slices of 50 ms lets the loop notice a stop quickly; a hundred of them
            // make about 5 s.
            if (::poll(&p, 1, 50) > 0) break;
        }
        // A client that connected just as the node was being stopped is still served; the thread
        // leaves here only if nobody is waiting.
        if (stop_ && ::poll(&p, 1, 0) <= 0) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Two seconds for each receive or send, so a client that stalls cannot hold up the thread,
        // and with it the destructor, for good.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        char c = 0;
        std::string line;
        // Reading single bytes stops exactly after the newline. A client that closes or times out
        // early leaves a partial line, which is stored as it is.
        while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        request_ = line;
        // A script that returns without sending makes the client see the connection close with no
        // reply.
        script_(fd);
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    std::string request_;
};

// Repeats until everything is sent, since send() may take only part of a long text. A client that
// hangs up early ends it quietly, as can happen with replies beyond the size cap; MSG_NOSIGNAL
// keeps that from raising SIGPIPE and ending the test process.
void send_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The script owns its copy of the line, so it stays valid after this call and when a case table
// copies it into a node.
FakeNode::Script answer(std::string line) {
    return [line = std::move(line)](int fd) { send_text(fd, line); };
}

// Looked up once and kept. The initialisation of a local static is thread-safe, which matters
// because a script may call this from the node's thread.
const std::string& genesis() {
    static const std::string g = *pinned_genesis(types::NetworkId::Mainnet);
    return g;
}

// Takes raw JSON members without a leading comma: "blocks":3 becomes
// {"id":1,"result":{"genesis":"…","blocks":3}} and a newline.
std::string result_reply(const std::string& members) {
    return "{\"id\":1,\"result\":{\"genesis\":\"" + genesis() + "\"" + (members.empty() ? "" : "," + members) + "}}\n";
}

TEST(StatusTest, ReadsTheReply) {
    struct Case {
        const char* name;
        std::string members;
        // In order: network, tip height, best peer height, peers, loading, lag. An empty {} marks
        // a value the reply did not supply in usable form.
        NodeStatus expected;
    };
    // "blocks" is a count, so the tip is one less: 120 gives 119, while 0 gives 0 and does not
    // wrap. A negative or fractional count falls back to tip_height. The lag is the best peer's
    // height minus the tip, 25 - 10 = 15, and 0 when the peer is behind.
    const Case cases[] = {
        {"blocks 0", "\"blocks\":0,\"tip_height\":9", {"mainnet", 0, {}, {}, false, {}}},
        {"blocks wins over tip_height", "\"blocks\":120,\"tip_height\":7", {"mainnet", 119, {}, {}, false, {}}},
        {"negative blocks", "\"blocks\":-4,\"tip_height\":7", {"mainnet", 7, {}, {}, false, {}}},
        {"fractional blocks", "\"blocks\":3.5,\"tip_height\":7", {"mainnet", 7, {}, {}, false, {}}},
        {"no blocks", "\"tip_height\":7", {"mainnet", 7, {}, {}, false, {}}},
        {"best peer ahead", "\"blocks\":11,\"best_peer_height\":25,\"peers\":4", {"mainnet", 10, 25, 4, false, 15}},
        {"best peer behind", "\"blocks\":11,\"best_peer_height\":3", {"mainnet", 10, 3, {}, false, 0}},
        {"best peer at 0", "\"blocks\":11,\"best_peer_height\":0,\"peers\":0", {"mainnet", 10, 0, 0, false, 0}},
        {"best peer absent", "\"blocks\":11,\"peers\":0", {"mainnet", 10, {}, 0, false, {}}},
        {"best peer not a number", "\"blocks\":11,\"best_peer_height\":\"9\"", {"mainnet", 10, {}, {}, false, {}}},
        {"peers as an array", "\"blocks\":1,\"peers\":[\"a:1\",\"b:2\",\"c:3\"]", {"mainnet", 0, {}, 3, false, {}}},
        {"peers negative", "\"blocks\":1,\"peers\":-1", {"mainnet", 0, {}, {}, false, {}}},
        {"loading", "\"blocks\":5,\"loading\":true", {"mainnet", 4, {}, {}, true, {}}},
        {"loading not a boolean", "\"blocks\":5,\"loading\":1", {"mainnet", 4, {}, {}, false, {}}},
    };
    for (const Case& c : cases) {
        FakeNode node(answer(result_reply(c.members)));
        auto s = status(types::NetworkId::Mainnet, node.address(), 5);
        ASSERT_TRUE(s) << c.name << ": " << s.error().chain();
        EXPECT_EQ(*s, c.expected) << c.name;
        EXPECT_EQ(node.request(), REQUEST);
    }
    // A null error member is no refusal.
    FakeNode node(answer("{\"error\":null,\"id\":1,\"result\":{\"genesis\":\"" + genesis() + "\",\"blocks\":2}}\n"));
    auto s = status(types::NetworkId::Mainnet, node.address(), 5);
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->tip_height, 1u);
}

TEST(StatusTest, RefusalsOfTheReply) {
    // Messages show the first twelve characters of a genesis followed by an ellipsis.
    const std::string mine = genesis().substr(0, 12) + "…";
    struct Case {
        const char* name;
        FakeNode::Script script;
        std::string message;  // the whole error line after "error: ", with the address as {a}
    };
    const std::string other(64, 'a');
    // A result that is not an object counts as having an empty genesis, hence the two spaces and
    // no ellipsis in that message. The empty message in the upper-case row is a marker: the loop
    // below builds its text.
    const Case cases[] = {
        {"node error text", answer("{\"error\":\"busy\",\"id\":1}\n"), "node refused status: \"busy\""},
        {"node error object", answer("{\"error\":{\"code\":-1},\"id\":1}\n"), "node refused status: {\"code\":-1}"},
        {"no result", answer("{\"id\":1}\n"), "reply had no result"},
        {"reply an array", answer("[1]\n"), "reply had no result"},
        {"result not an object", answer("{\"result\":5}\n"),
         "the node at {a} is on a different chain: genesis  where this build expects " + mine},
        {"other genesis", answer("{\"result\":{\"genesis\":\"" + other + "\",\"blocks\":3}}\n"),
         "the node at {a} is on a different chain: genesis aaaaaaaaaaaa… where this build expects " + mine},
        {"upper-case genesis",
         answer("{\"result\":{\"genesis\":\"" +
                [] {
                    std::string g = genesis();
                    for (char& ch : g) ch = static_cast<char>(std::toupper(ch));
                    return g;
                }() +
                "\",\"blocks\":3}}\n"),
         ""},
        {"no height", answer(result_reply("\"tip_height\":-1")), "reply carried no height"},
        {"closed at once", [](int) {}, "no node answering at {a}: RPC connection closed without a reply"},
    };
    for (const Case& c : cases) {
        FakeNode node(c.script);
        const auto run = testing::run_tool({"status", "--rpc", node.address()});
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_TRUE(run.out.empty()) << c.name;
        std::string expected = c.message;
        // Upper-casing the right genesis must still be refused, which shows that the comparison is
        // case-sensitive.
        if (expected.empty()) {
            std::string g = genesis();
            for (char& ch : g) ch = static_cast<char>(std::toupper(ch));
            expected = "the node at {a} is on a different chain: genesis " + g.substr(0, 12) +
                       "… where this build expects " + mine;
        }
        // The port is known only once the node is up, so the address is put in here; 3 is the
        // length of "{a}".
        if (const auto at = expected.find("{a}"); at != std::string::npos) expected.replace(at, 3, node.address());
        EXPECT_EQ(run.err, "error: " + expected + "\n") << c.name;
    }
}

TEST(StatusTest, NotJsonAndOversizedLines) {
    {
        FakeNode node(answer("hello\n"));
        auto s = status(types::NetworkId::Mainnet, node.address(), 5);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "the node's reply was not JSON");
        // Only the number of causes is checked, which leaves the JSON parser free in its wording.
        EXPECT_EQ(s.error().causes.size(), 1u);
    }
    {
        // A valid reply that runs past 1 MiB without a newline is cut at the
        // cap and so is no longer JSON.
        std::string big = result_reply("\"blocks\":3,\"pad\":\"" + std::string(RPC_REPLY_CAP, 'x') + "\"");
        // Removes the newline. The padding alone is as long as the cap, so the whole reply is
        // certain to exceed it.
        big.pop_back();
        FakeNode node(answer(big));
        auto s = status(types::NetworkId::Mainnet, node.address(), 5);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "the node's reply was not JSON");
    }
    {
        // Exactly at the cap with the newline as its last byte is whole.
        std::string reply = result_reply("\"blocks\":3,\"pad\":\"\"");
        // The reply ends in a quote, two braces and a newline, so four from the end is just inside
        // the empty "pad" string. Filling the difference there brings the length to exactly the
        // cap and keeps the JSON valid.
        reply.insert(reply.size() - 4, RPC_REPLY_CAP - reply.size(), 'x');
        ASSERT_EQ(reply.size(), RPC_REPLY_CAP);
        FakeNode node(answer(reply));
        auto s = status(types::NetworkId::Mainnet, node.address(), 5);
        ASSERT_TRUE(s) << s.error().chain();
        EXPECT_EQ(s->tip_height, 2u);
    }
    {
        // Only the first line counts; whatever follows it is never read.
        FakeNode node(answer(result_reply("\"blocks\":8") + "garbage that is not JSON\n"));
        auto s = status(types::NetworkId::Mainnet, node.address(), 5);
        ASSERT_TRUE(s) << s.error().chain();
        EXPECT_EQ(s->tip_height, 7u);
    }
}

TEST(StatusTest, SlowNodesRunIntoTheTimeOut) {
    // The client's close makes the socket readable, which ends the poll early; 3 s is only the
    // upper bound.
    const auto silent = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 3000);  // until the client gives up and closes
    };
    const auto trickle = [](int fd) {
        // One byte at a time, each well inside the per-read time-out.
        const std::string reply = result_reply("\"blocks\":3");
        // Forty bytes at 100 ms each take about 4 s, well past the client's limit of 1 s. A
        // time-out that started afresh with each read would never fire here, so this needs a limit
        // on the whole exchange.
        for (std::size_t i = 0; i < reply.size() && i < 40; ++i) {
            if (::send(fd, reply.data() + i, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(100ms);
        }
    };
    for (const FakeNode::Script& script : {FakeNode::Script(silent), FakeNode::Script(trickle)}) {
        FakeNode node(script);
        const auto start = std::chrono::steady_clock::now();
        auto s = status(types::NetworkId::Mainnet, node.address(), 1);
        // Taken before the node is destroyed, so time spent joining its thread does not count.
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "no node answering at " + node.address() + ": RPC read failed");
        ASSERT_EQ(s.error().causes.size(), 1u);
        EXPECT_EQ(s.error().causes[0], "Connection timed out (os error 110)");
        // Leaves slack above the 1 s limit yet stays below the 3 s and 4 s the scripts could last.
        EXPECT_LT(took, 2500ms);
    }
}

TEST(StatusTest, ConnectionAndAddressFailures) {
    // A port nobody listens on: bound, then closed.
    std::string closed_address;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 obtains a free port, and without listen() nothing can connect to it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        closed_address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        ::close(fd);
    }
    const std::string no_node = ". Is it running, and is --rpc-listen set to this address?";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The address rows fail while being parsed: one has no port at all, 65536 is one above the
    // largest port, and the last has nothing after the colon. A zero time-out is reported under
    // the same heading as a refused connection, with its own cause.
    const Case cases[] = {
        {{"status", "--rpc", closed_address},
         "error: no node answering at " + closed_address + no_node + ": Connection refused (os error 111)\n"},
        {{"status", "--rpc", closed_address, "--timeout-secs", "0"},
         "error: no node answering at " + closed_address + no_node + ": cannot set a 0 duration timeout\n"},
        {{"status", "--rpc", "localhost"}, "error: cannot resolve localhost: invalid socket address\n"},
        {{"status", "--rpc", "127.0.0.1:65536"}, "error: cannot resolve 127.0.0.1:65536: invalid port value\n"},
        {{"status", "--rpc", "127.0.0.1:"}, "error: cannot resolve 127.0.0.1:: invalid port value\n"},
    };
    for (const Case& c : cases) {
        const auto run = testing::run_tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(run.err, c.err);
    }
    // A network that does not exist fails before any traffic.
    const auto run = testing::run_tool({"status", "--network", "moon", "--rpc", closed_address});
    EXPECT_EQ(run.err, "error: unknown network 'moon' (mainnet, testnet or devnet)\n");
    EXPECT_EQ(default_rpc_address(types::NetworkId::Devnet), "127.0.0.1:17883");
}

TEST(StatusTest, TextLines) {
    struct Case {
        std::string members;
        std::string lines;  // after the first line
    };
    // Lines appear only for values the reply gave, so a best peer at 0 is printed while an absent
    // one is left out. The warning about mining alone needs a peer count of 0, not a missing one.
    const Case cases[] = {
        {"\"blocks\":11,\"best_peer_height\":25,\"peers\":4",
         "  tip        10\n  best peer  25  (15 behind)\n  peers      4\n"},
        {"\"blocks\":11,\"best_peer_height\":3,\"peers\":0,\"loading\":true",
         "  tip        10\n  best peer  3  (0 behind)\n  peers      0  — mining alone risks a private fork\n"
         "  loading    still verifying its saved chain\n"},
        {"\"blocks\":11,\"best_peer_height\":0", "  tip        10\n  best peer  0  (0 behind)\n"},
        {"\"blocks\":11", "  tip        10\n"},
    };
    for (const Case& c : cases) {
        FakeNode node(answer(result_reply(c.members)));
        const auto run = testing::run_tool({"status", "--rpc", node.address()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "node at " + node.address() + " · mainnet · genesis matches this build\n" + c.lines);
    }
}

TEST(StatusTest, JsonForm) {
    {
        // An array of peers is reported by its length, so one entry becomes 1.
        FakeNode node(answer(result_reply("\"blocks\":11,\"best_peer_height\":25,\"peers\":[\"a:1\"]")));
        const auto run = testing::run_tool({"status", "--json", "--rpc", node.address()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out,
                  "{\n  \"network\": \"mainnet\",\n  \"tip_height\": 10,\n  \"best_peer_height\": 25,\n"
                  "  \"peers\": 1,\n  \"loading\": false,\n  \"lag\": 15\n}\n");
    }
    {
        // Zeros must come out as 0 and not as null, which is kept for values the node did not
        // report.
        FakeNode node(answer(result_reply("\"blocks\":11,\"best_peer_height\":0,\"peers\":0")));
        const auto run = testing::run_tool({"status", "--json", "--rpc", node.address()});
        EXPECT_EQ(run.out,
                  "{\n  \"network\": \"mainnet\",\n  \"tip_height\": 10,\n  \"best_peer_height\": 0,\n"
                  "  \"peers\": 0,\n  \"loading\": false,\n  \"lag\": 0\n}\n");
    }
    {
        // Without "blocks" the tip_height is used unchanged, 4 and not 3. The switch also stands
        // before the subcommand here, and both positions have to work.
        FakeNode node(answer(result_reply("\"tip_height\":4,\"loading\":true")));
        const auto run = testing::run_tool({"--json", "status", "--rpc", node.address()});
        EXPECT_EQ(run.out,
                  "{\n  \"network\": \"mainnet\",\n  \"tip_height\": 4,\n  \"best_peer_height\": null,\n"
                  "  \"peers\": null,\n  \"loading\": true,\n  \"lag\": null\n}\n");
    }
}

}  // namespace
}  // namespace vevozev
