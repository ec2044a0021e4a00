// The light-client HTTP API on loopback: routes and answers byte for byte,
// framing refusals, head and body limits at the edge, the worker queue, and
// the rate table and client keys as units.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "node/mobile/api.h"
#include "node/rpc_fixture.h"

namespace {

using namespace std::chrono_literals;
using rpc_test::http_body;
using rpc_test::http_exchange;
using rpc_test::http_status;
using rpc_test::ServedNode;
using rpc_test::ServedNodeSpec;

// Common starting point for the tests that run a node; each gets its own copy, so a test can
// tighten limits or set the environment without touching the others.
ServedNodeSpec mobile_spec() {
    ServedNodeSpec spec;
    spec.mobile = true;
    spec.miner = true;
    return spec;
}

// Counts Content-Length from the body, so the framing stays valid even when the body is broken
// JSON. Whatever is passed as extra_headers must end in its own CRLF, because it is spliced in
// directly before the Content-Length line.
std::string post(std::string_view body, std::string_view extra_headers = "") {
    return "POST /rpc HTTP/1.1\r\nHost: x\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The order of these headers matters, since whole responses are compared as one string. The last
// line carries the blank line that ends the head, so a body can be appended directly.
constexpr std::string_view kHeadTail =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: content-type\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Connection: close\r\n"
    "Cache-Control: no-store\r\n\r\n";

// Takes the status line without its CRLF. An empty body still gives a Content-Type and
// "Content-Length: 0", which is the form the 204 preflight answer is compared with.
std::string full_response(std::string_view status_line, std::string_view body) {
    return std::string(status_line) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(kHeadTail) + std::string(body);
}

TEST(MobileApi, GetRoutesAndPreflight) {
    ServedNode node(mobile_spec());
    const std::uint16_t port = node.mobile_port();
    {
        // The lock ends with this block, before the first request goes out. Held any longer, it
        // would block a handler that needs the same mutex to build its answer.
        node::PoisonLock lock(node.state().mu);
        node.state().inner.last_dial_error = "dial 10.1.2.3:17891: connection refused";
    }
    for (std::string_view target : {"/", "/status"}) {
        const std::string r = http_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(http_status(r), 200) << r;
        const std::string body = http_body(r);
        EXPECT_TRUE(body.starts_with(R"({"result":{"best_peer_height":0,)")) << body.substr(0, 80);
        EXPECT_TRUE(body.ends_with(R"(},"error":null,"id":1})"));
        // The public API never shows which hosts this node dialled.
        EXPECT_NE(body.find(R"("last_dial_error":null,)"), std::string::npos);
        // Searches the whole body, so the address would also be caught if it turned up under some
        // other field.
        EXPECT_EQ(body.find("10.1.2.3"), std::string::npos);
        // The body comes from this same response, so what is really compared here is the head and
        // that Content-Length equals the bytes received. The content itself is covered by the
        // checks above.
        EXPECT_EQ(r, full_response("HTTP/1.1 200 OK", body));
    }
    // No peer has connected to this fresh node, so the list is empty and the whole answer can be
    // written out in advance. The trailing slash must give the same bytes.
    const std::string peers =
        R"({"result":{"genesis":")" + node.handle().genesis_hex() + R"(","peers":[]},"error":null,"id":1})";
    for (std::string_view target : {"/peers", "/peers/"}) {
        EXPECT_EQ(http_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\n\r\n"),
                  full_response("HTTP/1.1 200 OK", peers));
    }
    // Routes match the whole target: with a query string "/status" is no longer a known GET route
    // and falls through to the same 405 as an unsupported method.
    EXPECT_EQ(http_exchange(port, "GET /status?x=1 HTTP/1.1\r\n\r\n"),
              full_response("HTTP/1.1 405 Method Not Allowed", R"({"error":"POST a JSON-RPC body"})"));
    // A preflight is answered for a path that is no route at all, with the allow headers and no
    // body.
    EXPECT_EQ(http_exchange(port, "OPTIONS /anything HTTP/1.1\r\nOrigin: https://w.example\r\n\r\n"),
              full_response("HTTP/1.1 204 No Content", ""));
    EXPECT_EQ(http_exchange(port, "PUT / HTTP/1.1\r\n\r\n"),
              full_response("HTTP/1.1 405 Method Not Allowed", R"({"error":"POST a JSON-RPC body"})"));
}

TEST(MobileApi, NumericIdsComeBackAsWritten) {
    ServedNode node(mobile_spec());
    // Ids that a trip through a number type would change: 1e5 could come back as 100000.0, -0
    // could lose its sign, and the thirty-digit value does not fit in 64 bits. The node therefore
    // has to echo the id's own text.
    for (const std::string_view id : {"1e5", "-0", "123456789012345678901234567890", "7", "\"x\""}) {
        const std::string body = R"({"method":"get_utxo_root","id":)" + std::string(id) + "}";
        const std::string r = http_exchange(node.mobile_port(), post(body));
        ASSERT_EQ(http_status(r), 200) << r;
        EXPECT_TRUE(http_body(r).ends_with(",\"id\":" + std::string(id) + "}")) << http_body(r);
    }
}

TEST(MobileApi, FramingTable) {
    ServedNode node(mobile_spec());
    const std::uint16_t port = node.mobile_port();
    const std::string banner = R"({"method":"banner","id":"b"})";
    // Pads the body to exactly 524288 bytes: the banner request is 28 bytes, so 524260 spaces
    // follow it. Whitespace after a JSON value is legal, so the request still parses and a failure
    // would point at the size limit.
    const std::string big_ok(524'288 - banner.size(), ' ');
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;  // empty: not compared
    };
    const std::string framing = R"({"error":"invalid HTTP framing"})";
    // Two equal lengths are refused just like two different ones. The 413 row sends no body, so
    // the declared length alone decides. A router error still travels as HTTP 200 with the error
    // inside the JSON, while unparsable JSON is a 400. A malformed header name fails a GET but not
    // a POST.
    const std::vector<Case> cases = {
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, framing},
        {"other encoding", "POST / HTTP/1.1\r\nContent-Length: 2\r\ntransfer-encoding: gzip\r\n\r\n{}", 400, framing},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n{}", 400, framing},
        {"no length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", 400, framing},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", 400, framing},
        {"length at the limit", post(banner + big_ok), 200, ""},
        {"length one over", "POST / HTTP/1.1\r\nContent-Length: 524289\r\n\r\n", 413, R"({"error":"body too large"})"},
        {"mine_one", post(R"({"method":"mine_one","id":1})"), 403,
         R"({"error":"method 'mine_one' is not available on the mobile API"})"},
        {"get_blocks", post(R"({"method":"get_blocks","id":1})"), 403,
         R"({"error":"method 'get_blocks' is not available on the mobile API"})"},
        {"status with auth", post(R"({"method":"status","id":1,"auth":"x"})"), 200, ""},
        {"string id", post(banner), 200,
         R"({"result":{"coin":"CORVANTISCOIN","max_supply":"90000000 CORVA","protocol":8,)"
         R"("tagline":"Private money, plainly kept."},"error":null,"id":"b"})"},
        {"router error", post(R"({"method":"submit_tx","id":2,"params":[]})"), 200, ""},
        {"bad json", post("{nope"), 400, ""},
        {"GET with length 0", "GET /peers HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, ""},
        {"GET with length 5", "GET /peers HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400, framing},
        {"GET with a body", "GET /peers HTTP/1.1\r\n\r\nxyz", 400, framing},
        {"GET bad header name", "GET /peers HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400, framing},
        {"GET control byte", "GET /peers HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 400, framing},
        {"GET no colon", "GET /peers HTTP/1.1\r\nnocolon\r\n\r\n", 400, framing},
        {"POST bad header name", post(banner, "Bad Name: 1\r\n"), 200, ""},
    };
    for (const Case& k : cases) {
        const std::string r = http_exchange(port, k.request);
        EXPECT_EQ(http_status(r), k.status) << k.name << "\n" << r.substr(0, 200);
        if (!k.body.empty()) {
            EXPECT_EQ(http_body(r), k.body) << k.name;
        }
    }
    // These two answers end in the decoder's own wording, so the table checks their status and the
    // fixed beginning is checked here.
    const std::string bad = http_body(http_exchange(port, post("{nope")));
    EXPECT_TRUE(bad.starts_with(R"({"error":"bad json: )")) << bad;
    const std::string routed = http_body(http_exchange(port, post(R"({"method":"submit_tx","id":2,"params":[]})")));
    EXPECT_TRUE(routed.starts_with(R"({"result":null,"error":"tx decode: )")) << routed;
}

TEST(MobileApi, HeadLimitAndTruncatedRequests) {
    ServedNode node(mobile_spec());
    const std::uint16_t port = node.mobile_port();
    // Builds a head of exactly total bytes, closing blank line included. The start is 28 bytes and
    // the end 4, so 16384 gives 16352 pad characters. A total below 32 would wrap the unsigned
    // subtraction.
    auto head_of = [](std::size_t total) {
        const std::string start = "GET /peers HTTP/1.1\r\nX-Pad: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    EXPECT_EQ(http_status(http_exchange(port, head_of(16'384))), 200);
    // One byte over the limit closes the connection with no HTTP answer at all, unlike an
    // oversized body, which gets a 413.
    EXPECT_EQ(http_exchange(port, head_of(16'385)), "");
    EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\nHost"), "");
    // Ten bytes are announced and two are sent, so the body stays incomplete and no answer comes
    // back.
    EXPECT_EQ(http_exchange(port, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", 500ms), "");
    // The client can see the close before the node has logged it, so the counts are polled rather
    // than read once.
    EXPECT_TRUE(node_test::eventually([&] { return node.log.count("mobile client: headers too large") == 1; }));
    EXPECT_TRUE(node_test::eventually([&] { return node.log.count("mobile client: truncated HTTP headers") == 1; }));
}

TEST(MobileApi, QueueOfSixteenBehindEightBusyWorkers) {
    ServedNodeSpec spec = mobile_spec();
    // Must outlast the checks below, which take up to about 1.6 s from the first connection, or
    // queued clients would expire before they are examined. It must also stay under the 6 s
    // allowed for the final closes.
    spec.mobile_limits.request_deadline = 3s;
    ServedNode node(spec);
    auto open = [&] {
        auto c = std::make_unique<rpc_test::LineClient>(node.mobile_port());
        return c;
    };
    std::vector<std::unique_ptr<rpc_test::LineClient>> held;
    for (int i = 0; i < 8; ++i) held.push_back(open());
    std::this_thread::sleep_for(300ms);  // the workers take these and wait for their heads
    for (int i = 0; i < 16; ++i) held.push_back(open());
    std::this_thread::sleep_for(100ms);
    // The twenty-fifth connection overall: eight are with the workers and sixteen fill the queue.
    auto seventeenth = open();
    // A close within 1 s comes well before the 3 s deadline, so it shows a refusal for lack of
    // room and not an expiry.
    EXPECT_TRUE(seventeenth->closed(1s));
    // The last client to get a place is still open, which shows that the queue really holds
    // sixteen and not fewer.
    EXPECT_FALSE(held.back()->closed(200ms));
    // Nothing was sent: every one of them is closed without an answer once
    // its time from acceptance runs out.
    for (auto& c : held) EXPECT_TRUE(c->closed(6s));
}

TEST(MobileApi, RateLimitOverTheWire) {
    ServedNodeSpec spec = mobile_spec();
    ServedNode node(spec);
    // Preflights count against the limit too. All 120 have to fall inside one window, or the count
    // would start again and the next request would be let through.
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(http_status(http_exchange(node.mobile_port(), "OPTIONS / HTTP/1.1\r\n\r\n")), 204) << i;
    }
    // A different method from the same address, so the 429 shows that the budget belongs to the
    // client and not to a kind of request.
    const std::string refused = http_exchange(node.mobile_port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused, full_response("HTTP/1.1 429 Too Many Requests", R"({"error":"rate limited"})"));
}

// Behind a reverse proxy on loopback every visitor arrives from 127.0.0.1;
// only with CORVANTIS_TRUST_LOOPBACK_PROXY=1 in the node's environment does
// each forwarded visitor get a window of its own.
// A listener on an IPv6 socket (as on "[::]") sees the local proxy as
// ::ffff:127.0.0.1, which is loopback all the same.
TEST(MobileApi, LoopbackProxyTrustComesFromTheNodesEnvironment) {
    for (const auto& [trusted, listen] :
         {std::pair{false, "127.0.0.1:0"}, std::pair{true, "127.0.0.1:0"}, std::pair{false, "[::ffff:127.0.0.1]:0"},
          std::pair{true, "[::ffff:127.0.0.1]:0"}}) {
        SCOPED_TRACE(std::string(trusted ? "trusted " : "not trusted ") + listen);
        ServedNodeSpec spec = mobile_spec();
        spec.mobile_listen = listen;
        // Two requests per window make the third the first refusal, so each combination needs just
        // four requests.
        spec.mobile_limits.per_window = 2;
        if (trusted) spec.env = {{"CORVANTIS_TRUST_LOOPBACK_PROXY", "1"}};
        ServedNode node(spec);
        auto from = [&](std::string_view visitor) {
            return http_status(http_exchange(
                node.mobile_port(), "OPTIONS / HTTP/1.1\r\nx-forwarded-for: " + std::string(visitor) + "\r\n\r\n"));
        };
        EXPECT_EQ(from("198.51.100.1"), 204);
        EXPECT_EQ(from("198.51.100.1"), 204);
        EXPECT_EQ(from("198.51.100.1"), 429);
        // Without trust both visitors share the proxy's key, whose window is already used up, so
        // the second visitor is refused as well. With trust the second address has its own key and
        // starts at one.
        EXPECT_EQ(from("198.51.100.2"), trusted ? 204 : 429);
    }
}

TEST(MobileRates, WindowAndTableBound) {
    // Time moves only through advance(), so the window edges are hit exactly and without real
    // waiting.
    node::ManualClock clock;
    node::mobile::MobileLimits limits;
    node::mobile::RateTable rates(clock.clocks(), limits);
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rates.admit("1.2.3.4")) << i;
    EXPECT_FALSE(rates.admit("1.2.3.4"));
    EXPECT_TRUE(rates.admit("1.2.3.5"));
    // At 59 s the first window still holds. The further second brings its age to exactly 60 s, and
    // that is already enough for a new one.
    clock.advance(59s);
    EXPECT_FALSE(rates.admit("1.2.3.4"));
    clock.advance(1s);
    // A new window with count 1.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rates.admit("1.2.3.4")) << i;
    EXPECT_FALSE(rates.admit("1.2.3.4"));

    // The table is cut to three clients so that filling it takes three calls; the window length
    // and the 120 per window stay as they were.
    limits.max_clients = 3;
    node::mobile::RateTable small(clock.clocks(), limits);
    EXPECT_TRUE(small.admit("a"));
    clock.advance(30s);
    EXPECT_TRUE(small.admit("b"));
    EXPECT_TRUE(small.admit("c"));
    EXPECT_FALSE(small.admit("d"));  // full of recent clients
    EXPECT_TRUE(small.admit("a"));   // known clients still counted
    // The second request from "a" at 30 s did not move the start of its window, so that window is
    // now 60 s old while those of "b" and "c" are 30 s old.
    clock.advance(30s);
    EXPECT_TRUE(small.admit("d"));  // "a"'s window started 60 s ago: swept
    // "a" is gone, and "b", "c" and "d" remain.
    EXPECT_EQ(small.size(), 3u);
}

TEST(MobileKeys, ForwardedForOnlyFromATrustedLoopbackProxy) {
    struct Case {
        std::string_view head;
        std::string_view peer;
        bool loopback, trust;
        std::string_view key;
    };
    // The last entry of the list counts, as that is the one the nearest proxy appends. If it is no
    // address, the key falls back to the peer and not to an earlier entry. Addresses are
    // normalised, so 2001:db8:0:0::1 and 2001:db8::1 share a window. The "fwd:" prefix keeps
    // forwarded visitors apart from direct peers with the same address.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nX-Forwarded-For: 9.9.9.9, 8.8.4.4", "127.0.0.1", true, true, "fwd:8.8.4.4"},
        {"GET / HTTP/1.1\r\nx-forwarded-for : 9.9.9.9,2001:db8:0:0::1 ", "127.0.0.1", true, true, "fwd:2001:db8::1"},
        {"GET / HTTP/1.1\r\nX-FORWARDED-FOR: 9.9.9.9, bogus", "127.0.0.1", true, true, "127.0.0.1"},
        {"GET / HTTP/1.1\r\nX-Forwarded-For: 9.9.9.9", "127.0.0.1", true, false, "127.0.0.1"},
        {"GET / HTTP/1.1\r\nX-Forwarded-For: 9.9.9.9", "10.0.0.1", false, true, "10.0.0.1"},
        {"GET / HTTP/1.1\r\nHost: x", "127.0.0.1", true, true, "127.0.0.1"},
        {"GET / HTTP/1.1\r\nX-Forwarded-For: 9.9.9.9", "unknown", false, true, "unknown"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(node::mobile::client_key(k.head, std::string(k.peer), k.loopback, k.trust), k.key) << k.head;
    }
}

TEST(MobileKeys, AnIpv4MappedPeerIsItsIpv4Address) {
    const auto v4 = [](const char* text) {
        sockaddr_storage ss{};
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        // inet_pton gives 1 only for a valid address, so a typing error in the table fails here
        // and not as a puzzling mismatch later.
        EXPECT_EQ(::inet_pton(AF_INET, text, &a->sin_addr), 1);
        return ss;
    };
    const auto v6 = [](const char* text) {
        sockaddr_storage ss{};
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &a->sin6_addr), 1);
        return ss;
    };
    struct Case {
        sockaddr_storage address;
        std::string_view ip;
        bool loopback;
    };
    const Case cases[] = {
        {v4("127.0.0.1"), "127.0.0.1", true},
        {v4("127.8.9.10"), "127.8.9.10", true},
        {v4("198.51.100.7"), "198.51.100.7", false},
        {v6("::ffff:127.0.0.1"), "127.0.0.1", true},
        {v6("::ffff:127.200.0.1"), "127.200.0.1", true},
        {v6("::ffff:198.51.100.7"), "198.51.100.7", false},
        {v6("::1"), "::1", true},
        {v6("2001:db8::7"), "2001:db8::7", false},
        // Not mapped: the IPv4-compatible and NAT64 forms stay IPv6.
        {v6("::127.0.0.1"), "::127.0.0.1", false},
        {v6("64:ff9b::7f00:1"), "64:ff9b::7f00:1", false},
    };
    for (const Case& c : cases) {
        const node::mobile::PeerAddress peer = node::mobile::peer_address(c.address);
        EXPECT_EQ(peer.ip, c.ip);
        EXPECT_EQ(peer.loopback, c.loopback) << c.ip;
    }
    // A forwarded visitor written either way has one key.
    EXPECT_EQ(
        node::mobile::client_key("GET / HTTP/1.1\r\nX-Forwarded-For: ::ffff:198.51.100.7", "127.0.0.1", true, true),
        "fwd:198.51.100.7");
}

TEST(MobileFraming, BodyLengthRules) {
    struct Case {
        std::string_view head;
        // Empty means that a refusal is expected, and then the error text is compared. When a
        // length is present the error column is not read.
        std::optional<std::uint64_t> length;
        std::string_view error;
    };
    // The heads come without the closing blank line. 18446744073709551616 is 2^64, one more than
    // the 64-bit result can hold. A space before the colon keeps Content-Length from being
    // recognised, so that row reports a missing length, although the forwarded header above
    // tolerates such a space.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12, ""},
        {"POST / HTTP/1.1\r\ncontent-LENGTH:  0 ", 0, ""},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nX: y", 7, ""},
        {"POST / HTTP/1.1\r\nno colon", std::nullopt, "invalid header"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", std::nullopt, "duplicate content length"},
        {"POST / HTTP/1.1\r\nContent-Length: ", std::nullopt, "invalid content length"},
        {"POST / HTTP/1.1\r\nContent-Length: 1 2", std::nullopt, "invalid content length"},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", std::nullopt,
         "number too large to fit in target type"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity", std::nullopt, "chunked bodies unsupported"},
        {"POST / HTTP/1.1\r\nContent-Length : 3", std::nullopt, "content length required"},
        {"POST / HTTP/1.1", std::nullopt, "content length required"},
    };
    for (const Case& k : cases) {
        auto r = node::mobile::body_length(k.head);
        // Tests whether a length is present, not its value, so the row expecting 0 takes this
        // branch too.
        if (k.length) {
            ASSERT_TRUE(r) << k.head;
            EXPECT_EQ(*r, *k.length);
        } else {
            ASSERT_FALSE(r) << k.head;
            EXPECT_EQ(r.error(), k.error) << k.head;
        }
    }
}

}  // namespace
