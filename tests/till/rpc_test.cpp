// The till's RPC client against a fake node on loopback: the address rule,
// the request line, every kind of reply, the size cap at its edge and the
// time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "till/rpc.h"
#include "till_fixture.h"

namespace {

using codec::json::Value;
using till_test::FakeNode;
using till_test::Reply;
using till_test::Request;

// The handler ignores the request and sends the same bytes each time. It owns its copy of them, so
// a temporary string can be passed in. With hold_open set, the reply does not end by closing the
// connection.
FakeNode answering(std::string bytes, bool hold_open = false) {
    return FakeNode([bytes = std::move(bytes), hold_open](const Request&) { return Reply{bytes, hold_open}; });
}

TEST(TillRpcAddress, OnlyNumericLoopbackAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:17883", ""},
        {"127.0.0.2:17883", ""},
        {"127.255.255.254:1", ""},
        {"[::1]:17883", ""},
        {"[::1%1]:17883", ""},
        {"[0:0:0:0:0:0:0:1]:0", ""},
        {"localhost:17883", "invalid socket address syntax"},
        {"127.0.0.1", "invalid socket address syntax"},
        {"127.0.0.1:", "invalid socket address syntax"},
        {"127.0.0.1:65536", "invalid socket address syntax"},
        {"127.0.0.1:+80", "invalid socket address syntax"},
        {"127.1:80", "invalid socket address syntax"},
        {" 127.0.0.1:80", "invalid socket address syntax"},
        {"::1:80", "invalid socket address syntax"},
        {"[::1]", "invalid socket address syntax"},
        {"[::1%eth0]:80", "invalid socket address syntax"},
        {"", "invalid socket address syntax"},
        {"[::ffff:127.0.0.1]:17883", "RPC must be loopback"},
        {"0.0.0.0:17883", "RPC must be loopback"},
        {"10.0.0.1:17883", "RPC must be loopback"},
        {"[::]:17883", "RPC must be loopback"},
        {"[::2]:17883", "RPC must be loopback"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = till::parse_rpc_address(text);
        if (message.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), message);
        }
    }
}

TEST(TillRpcAddress, TheProgramRefusesBeforeConnecting) {
    till_test::TillHome home;
    for (const auto& [rpc, err] :
         std::vector<std::pair<std::string, std::string>>{{"localhost:17883", "Error: invalid socket address syntax\n"},
                                                          {"192.168.1.1:17883", "Error: RPC must be loopback\n"}}) {
        // This goes through the program's entry point, to show that the address error reaches the
        // error stream with its "Error: " prefix and gives exit status 1. The exact text also
        // rules out a connection error.
        const auto r = till_test::run_till(home.args({"till"}, rpc));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
    }
}

// Sets CV_RPC_TOKEN for one scope, with null meaning unset. The destructor removes the variable
// and does not restore an earlier value, so a token set outside the tests is gone afterwards.
struct TokenEnv {
    explicit TokenEnv(const char* value) {
        if (value == nullptr) {
            ::unsetenv("CV_RPC_TOKEN");
        } else {
            ::setenv("CV_RPC_TOKEN", value, 1);
        }
    }
    // A copy would clear the variable when it is destroyed, while the first object still relies on
    // it.
    TokenEnv(const TokenEnv&) = delete;
    TokenEnv& operator=(const TokenEnv&) = delete;
    ~TokenEnv() { ::unsetenv("CV_RPC_TOKEN"); }
};

TEST(TillRpc, RequestLineCarriesTheTokenOnlyWhenUsable) {
    // An unset token, an empty one and one that is not valid UTF-8 all give the same line without
    // "auth"; the bad bytes cause no error. A usable token is escaped as a JSON string, so its
    // quotes arrive as \".
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, R"({"id":1,"method":"status","params":{}})"},
        {"", R"({"id":1,"method":"status","params":{}})"},
        {"\xff\xfe", R"({"id":1,"method":"status","params":{}})"},
        {"s3cret \"q\"", R"({"auth":"s3cret \"q\"","id":1,"method":"status","params":{}})"},
    };
    for (const auto& [token, line] : cases) {
        SCOPED_TRACE(line);
        // The variable has to be in place before the call and stay until the request has been
        // sent, so env is declared ahead of the node and lives to the end of the iteration.
        const TokenEnv env(token);
        FakeNode node = answering("{\"result\":true}\n");
        ASSERT_TRUE(till::rpc(node.address(), "status", Value::object()));
        const auto seen = node.requests();
        // One call must make exactly one request, with no retry.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].line, line);
    }
    // The members are added as limit, then from, but are expected as from, then limit: the order
    // in the request does not depend on the order of the calls. This string includes the closing
    // line feed, which the lines recorded by the node lack.
    Value params = Value::object();
    params.add_member("limit", Value::u64(128));
    params.add_member("from", Value::u64(0));
    EXPECT_EQ(till::request_line("get_blocks", params, std::nullopt),
              "{\"id\":1,\"method\":\"get_blocks\",\"params\":{\"from\":0,\"limit\":128}}\n");
}

TEST(TillRpc, RepliesReducedToTheirResult) {
    // These two messages come from the JSON parser itself, so the cases check that its errors pass
    // through unchanged and do not fix their wording.
    const std::string json_empty = codec::json::parse_value(std::string_view("")).error().message();
    const std::string json_trailing = codec::json::parse_value(std::string_view("{\"result\":1} x")).error().message();
    // A result of null is a valid answer, while an absent result is an error. A non-null error
    // wins even when a result of 1 stands beside it. Reading stops at the first line, so a second
    // reply is ignored, and a reply ended by closing the connection counts as complete.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // reply bytes, then the result as compact JSON or "!" and the error message
        {"{\"result\":null,\"error\":null,\"id\":1}\n", "null"},
        {"{\"result\":5}\n", "5"},
        {"{\"id\":7,\"result\":{\"b\":[1,2]}}\r\n", "{\"b\":[1,2]}"},
        {"{\"result\":\"closed without a line feed\"}", "\"closed without a line feed\""},
        {"{\"result\":1}\n{\"result\":2}\n", "1"},
        {"[1,2]\n", "!Missing node result"},
        {"{\"error\":null}\n", "!Missing node result"},
        {"\"text\"\n", "!Missing node result"},
        {"{\"error\":\"boom\",\"result\":1}\n", "!Node refused request"},
        {"{\"error\":{\"code\":1},\"result\":null}\n", "!Node refused request"},
        {"", "!" + json_empty},
        {"{\"result\":1} x\n", "!" + json_trailing},
        {"{\"result\":\"\xff\"}\n", "!stream did not contain valid UTF-8"},
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(bytes);
        FakeNode node = answering(bytes);
        auto got = till::rpc(node.address(), "status", Value::object());
        // No JSON text starts with an exclamation mark, so the marker cannot be mistaken for a
        // result.
        if (want.starts_with('!')) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), want.substr(1));
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(codec::json::to_text(*got), want);
        }
    }
}

// A reply line of exactly `size` bytes, line feed included.
std::string reply_of_size(std::size_t size) {
    // The head has 11 bytes and the tail 3, line feed included, so size must be at least 14. A
    // smaller value would wrap the unsigned subtraction below into a huge length.
    const std::string head = "{\"result\":\"";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(TillRpc, ReplyCapAtItsEdge) {
    {
        // The cap counts the whole line with its line feed. A reply of exactly MAX_REPLY_BYTES
        // passes, and its string is 14 bytes shorter because of the JSON around it.
        FakeNode node = answering(reply_of_size(till::MAX_REPLY_BYTES));
        auto got = till::rpc(node.address(), "status", Value::object());
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->as_string().size(), till::MAX_REPLY_BYTES - 14);
    }
    // The first reply is one byte too long but otherwise valid. The second has no line feed at
    // all, so the size error must come even when no end of line is found, and ahead of a parse
    // error for the blanks.
    for (const std::string& bytes :
         {reply_of_size(till::MAX_REPLY_BYTES + 1), std::string(till::MAX_REPLY_BYTES + 5, ' ')}) {
        FakeNode node = answering(bytes);
        auto got = till::rpc(node.address(), "status", Value::object());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Node response too large");
    }
}

TEST(TillRpc, SilentNodeTimesOutWithTheSystemError) {
    // Holding the connection open matters here. If the node closed it after sending nothing, the
    // client would see an empty reply and report a JSON error instead of a time-out.
    FakeNode node = answering("", true);
    till::RpcLimits limits;
    // Just the read and write limit is shortened, to keep the test quick; the others keep their
    // defaults.
    limits.io = std::chrono::milliseconds(300);
    auto got = till::rpc(node.address(), "status", Value::object(), limits);
    ASSERT_FALSE(got);
    // Error 11 is EAGAIN on Linux, which a blocking socket read returns when its receive time-out
    // runs out.
    EXPECT_EQ(got.error().message(), "Resource temporarily unavailable (os error 11)");
}

TEST(TillRpc, RefusedConnectionIsTheSystemError) {
    // A port the system handed out and nobody listens on any more.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, which makes bind choose a free one. The getsockname call below
    // writes the chosen port back into the same structure, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    auto got = till::rpc("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "status", Value::object());
    ASSERT_FALSE(got);
    // Error 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(got.error().message(), "Connection refused (os error 111)");
}

}  // namespace

namespace {

// A listener that never accepts, with its queue filled by connections of
// its own: the system then drops a further connection's handshake, and the
// connect waits until the till gives up.
TEST(TillRpc, ConnectionNotEstablishedInTimeIsTimedOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Linux still queues a connection with a backlog of 0, so the queue has to be filled before a
    // further connect will hang.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The sockets are non-blocking because a connect that meets the full queue would otherwise
        // stall the test itself. The results are ignored, since some of these attempts are
        // expected to stay pending.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    till::RpcLimits limits;
    // This is the limit on establishing the connection, separate from the io limit used for the
    // silent node.
    limits.connect = std::chrono::milliseconds(300);
    auto got = till::rpc("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "status", Value::object(), limits);
    // The fillers must stay open until the call has returned, or room in the queue could let it
    // connect. They are closed before the assertions, so a failure leaves no descriptors behind.
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
    ASSERT_FALSE(got);
    // This time-out has its own text without an error number, unlike the one for a node that
    // connects and then stays silent.
    EXPECT_EQ(got.error().message(), "connection timed out");
}

}  // namespace
