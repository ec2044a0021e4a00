// The line server end to end on loopback: framing and its limits at the
// edge, the token rule, HTTP-looking lines, connection and subscription
// limits, the subscription stream and the stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "consensus/difficulty.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/server.h"
#include "node/rpc_fixture.h"

namespace {

using namespace std::chrono_literals;
using rpc_test::LineClient;
using rpc_test::ServedNode;
using rpc_test::ServedNodeSpec;

constexpr std::string_view kBanner = R"({"result":{"coin":"CORVANTISCOIN","max_supply":"90000000 CORVA","protocol":8,)"
                                     R"("tagline":"Private money, plainly kept."},"error":null,"id":)";

std::string banner_answer(std::string_view id) { return std::string(kBanner) + std::string(id) + "}"; }

// {"method":"banner","id":"xxx..."} padded so the line, its line feed
// included, is exactly `size` bytes.
std::string banner_line_of_size(std::size_t size) {
    const std::string head = R"({"method":"banner","id":")";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(RpcFraming, LinesAtTheSizeLimitAndOneByteOver) {
    ServedNode node;
    {
        LineClient c(node.port());
        const std::string exact = banner_line_of_size(4'194'304);
        ASSERT_TRUE(c.send(exact));
        const auto answer = c.line();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, banner_answer("\"" + exact.substr(25, exact.size() - 28) + "\""));
    }
    {
        LineClient c(node.port());
        (void)c.send(banner_line_of_size(4'194'305));
        EXPECT_EQ(c.line(), R"({"result":null,"error":"request too large","id":null})");
        EXPECT_TRUE(c.closed());
    }
}

TEST(RpcFraming, RequestsShapesAndIds) {
    ServedNode node;
    LineClient c(node.port());
    // Two requests in one write, answered in order on the same connection.
    ASSERT_TRUE(c.send("{\"method\":\"banner\",\"id\":1}\n{\"method\":\"banner\",\"id\":2}\n"));
    EXPECT_EQ(c.line(), banner_answer("1"));
    EXPECT_EQ(c.line(), banner_answer("2"));

    struct Case {
        std::string_view request;
        std::string_view answer_id;
    };
    const Case ids[] = {
        {R"(["banner"])", "null"},
        {R"({"method":"banner"})", "null"},
        {R"({"method":"banner","id":"seven"})", R"("seven")"},
        {R"({"method":"banner","id":{"b":[1,2],"a":null}})", R"({"a":null,"b":[1,2]})"},
        {R"({"method":"banner","id":[3,"x"]})", R"([3,"x"])"},
        {R"({"method":"banner","id":5,"extra":{"deep":true}})", "5"},
        {R"(["banner",null,9,null])", "9"},
        {R"({"method":"banner","auth":"whatever","id":4})", "4"},
        // A number comes back as the client wrote it, not as it reads.
        {R"({"method":"banner","id":1e5})", "1e5"},
        {R"({"method":"banner","id":-0})", "-0"},
        {R"({"method":"banner","id":-0.0})", "-0.0"},
        {R"({"method":"banner","id":123456789012345678901234567890})", "123456789012345678901234567890"},
        {R"({"method":"banner","id":0.1E-7})", "0.1E-7"},
        {R"({"method":"banner","id":18446744073709551615})", "18446744073709551615"},
        {R"({"method":"banner","id":-9223372036854775808})", "-9223372036854775808"},
        {R"({"method":"banner","id":  7.50  ,"params":null})", "7.50"},
        {R"({"params":{"id":1,"x":"}"},"method":"banner","id":2.0})", "2.0"},
        {R"({"method":"banner","\u0069d":3.0})", "3.0"},
        {R"(["banner",{"id":5},1.0e1])", "1.0e1"},
        {R"([ "banner" , [1,[2]] , 100e-2 ])", "100e-2"},
    };
    for (const Case& k : ids) EXPECT_EQ(c.call(k.request), banner_answer(k.answer_id)) << k.request;
}

TEST(RpcFraming, UnreadableLinesAnswerBadJsonAndTheConnectionGoesOn) {
    ServedNode node;
    LineClient c(node.port());
    const std::string_view bad[] = {
        "",
        "    ",
        R"({"method":"banner","method":"status"})",
        R"({"params":{}})",
        R"({"method":7})",
        "[]",
        R"(["banner",null,null,null,null])",
        R"({"method":"banner"} trailing)",
        "{",
    };
    for (std::string_view line : bad) {
        const auto answer = c.call(line);
        ASSERT_TRUE(answer) << line;
        EXPECT_TRUE(answer->starts_with(R"({"result":null,"error":"bad json: )")) << *answer;
        EXPECT_TRUE(answer->ends_with(R"(","id":null})")) << *answer;
    }
    EXPECT_EQ(c.call(R"({"method":"banner","id":1})"), banner_answer("1"));
}

TEST(RpcFraming, InvalidUtf8IsReplacedNotRefused) {
    ServedNode node;
    LineClient c(node.port());
    EXPECT_EQ(c.call("{\"method\":\"banner\",\"id\":\"a\xff"
                     "b\"}"),
              banner_answer("\"a\xEF\xBF\xBD"
                            "b\""));
    EXPECT_EQ(c.call("{\"method\":\"x\xc3\"}"),
              "{\"result\":null,\"error\":\"unknown method x\xEF\xBF\xBD\",\"id\":null}");
}

// A browser told by a web page to POST to the loopback port sends an HTTP
// head first; none of it may reach the router, and the body line after it
// must never be read as a request.
TEST(RpcFraming, HttpLinesCloseTheConnectionUnanswered) {
    ServedNodeSpec spec;
    spec.miner = true;
    ServedNode node(spec);
    const std::string_view openings[] = {
        "POST / HTTP/1.1\r\n",
        "GET /status HTTP/1.0\n",
        "Host: 127.0.0.1:17881\r\n",
        "Content-Type: text/plain\n",
    };
    for (std::string_view first : openings) {
        LineClient c(node.port());
        ASSERT_TRUE(c.send(std::string(first) + "\r\n{\"method\":\"mine_one\",\"id\":1}\n"));
        EXPECT_TRUE(c.closed()) << first;
    }
    EXPECT_EQ(node.handle().status_snapshot()->blocks, 5u);

    EXPECT_TRUE(node::rpc::looks_like_http("OPTIONS * HTTP/1.1"));
    EXPECT_TRUE(node::rpc::looks_like_http("x-forwarded-for: 1.2.3.4"));
    EXPECT_FALSE(node::rpc::looks_like_http("status"));
    EXPECT_FALSE(node::rpc::looks_like_http("GET /status"));
    EXPECT_FALSE(node::rpc::looks_like_http(": value"));
    EXPECT_FALSE(node::rpc::looks_like_http("{\"a\": 1}"));
}

TEST(RpcToken, RuleTable) {
    const std::string token(32, 'k');
    std::string wrong = token;
    wrong[17] = 'j';
    struct Case {
        std::string name;
        std::string request;
        bool served;
    };
    const std::vector<Case> cases = {
        {"no auth", R"({"method":"banner","id":1})", false},
        {"null auth", R"({"method":"banner","id":1,"auth":null})", false},
        {"one short", R"({"method":"banner","id":1,"auth":")" + token.substr(1) + "\"}", false},
        {"one long", R"({"method":"banner","id":1,"auth":")" + token + "k\"}", false},
        {"one byte differs", R"({"method":"banner","id":1,"auth":")" + wrong + "\"}", false},
        {"not a string", R"({"method":"banner","id":1,"auth":5})", false},
        {"exact", R"({"method":"banner","id":1,"auth":")" + token + "\"}", true},
        {"exact, positional", R"(["banner",null,1,")" + token + "\"]", true},
    };
    ServedNodeSpec spec;
    spec.env = {{"CV_RPC_TOKEN", token}};
    ServedNode node(spec);
    for (const Case& k : cases) {
        LineClient c(node.port());
        const auto answer = c.call(k.request);
        ASSERT_TRUE(answer) << k.name;
        if (k.served) {
            EXPECT_EQ(*answer, banner_answer("1")) << k.name;
            EXPECT_EQ(c.call(R"(["banner",null,2,")" + token + "\"]"), banner_answer("2")) << k.name;
        } else if (k.name == "not a string") {
            // Unreadable: the rule applies to readable requests only.
            EXPECT_TRUE(answer->starts_with(R"({"result":null,"error":"bad json: )")) << *answer;
        } else {
            EXPECT_EQ(*answer, R"({"result":null,"error":"unauthorized","id":1})") << k.name;
            EXPECT_TRUE(c.closed()) << k.name;
        }
    }
    // Without a token any auth is ignored.
    ServedNode open;
    LineClient c(open.port());
    EXPECT_EQ(c.call(R"({"method":"banner","id":1,"auth":"anything"})"), banner_answer("1"));
}

TEST(RpcLimits, ConnectionLimitAtThirtyTwo) {
    ServedNode node;
    std::vector<std::unique_ptr<LineClient>> live;
    for (int i = 0; i < 32; ++i) {
        live.push_back(std::make_unique<LineClient>(node.port()));
        ASSERT_EQ(live.back()->call(R"({"method":"banner","id":1})"), banner_answer("1")) << i;
    }
    {
        LineClient extra(node.port());
        (void)extra.send("{\"method\":\"banner\",\"id\":1}\n");
        EXPECT_TRUE(extra.closed());
    }
    live.pop_back();
    // The slot comes back once the server has seen that connection end.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        LineClient again(node.port());
        served = again.call(R"({"method":"banner","id":2})") == banner_answer("2");
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

TEST(RpcLimits, IdleFrameAndLifetimeDeadlines) {
    ServedNodeSpec spec;
    spec.limits.idle_timeout = 300ms;
    spec.limits.frame_deadline = 300ms;
    spec.limits.lifetime = 1'500ms;
    ServedNode node(spec);
    {
        LineClient silent(node.port());
        EXPECT_FALSE(silent.closed(150ms));
        EXPECT_TRUE(silent.closed(3s));
    }
    {
        LineClient half(node.port());
        ASSERT_TRUE(half.send("{\"method\":"));
        EXPECT_TRUE(half.closed(3s));
    }
    {
        // Keeps asking; every request is answered until the lifetime passes,
        // then the next one finds the connection closed.
        LineClient busy(node.port());
        int answered = 0;
        bool ended = false;
        for (int i = 0; i < 400 && !ended; ++i) {
            const auto a = busy.call(R"({"method":"banner","id":1})");
            if (a) {
                ++answered;
                std::this_thread::sleep_for(10ms);
            } else {
                ended = true;
            }
        }
        EXPECT_TRUE(ended);
        EXPECT_GT(answered, 20);
    }
    EXPECT_EQ(node.log.count("rpc client: RPC idle timeout"), 1u);
    EXPECT_EQ(node.log.count("rpc client: RPC frame deadline"), 1u);
}

TEST(RpcLimits, EndOfStreamInsideALineIsATruncatedFrame) {
    ServedNode node;
    {
        LineClient c(node.port());
        ASSERT_TRUE(c.send("{\"method\":\"banner\""));
    }
    EXPECT_TRUE(node_test::eventually([&] { return node.log.count("rpc client: truncated RPC frame") == 1; }));
}

std::string subscribe(std::uint64_t from) {
    return R"({"method":"scan_subscribe","id":"s","params":{"from":)" + std::to_string(from) + "}}";
}

TEST(RpcSubscription, EightStreamsAtOnceTheNinthRefused) {
    // A stream finds its client gone at its next write; short heartbeats
    // make that write come soon.
    ServedNodeSpec spec;
    spec.limits.heartbeat = 200ms;
    spec.limits.wait_slice = 50ms;
    ServedNode node(spec);
    std::vector<std::unique_ptr<LineClient>> subs;
    for (int i = 0; i < 8; ++i) {
        subs.push_back(std::make_unique<LineClient>(node.port()));
        const auto first = subs.back()->call(subscribe(0));
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->find("\"blocks\":5") != std::string::npos) << *first;
    }
    {
        LineClient ninth(node.port());
        EXPECT_EQ(ninth.call(subscribe(0)), R"({"result":null,"error":"too many RPC subscriptions","id":"s"})");
        EXPECT_TRUE(ninth.closed());
    }
    // Another spelling is an ordinary (unknown) method.
    {
        LineClient c(node.port());
        EXPECT_EQ(c.call(R"({"method":"Scan_Subscribe","id":1})"),
                  R"({"result":null,"error":"unknown method Scan_Subscribe","id":1})");
    }
    subs.pop_back();
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        LineClient again(node.port());
        const auto a = again.call(subscribe(5));
        admitted = a && a->find("\"heartbeat\":false") != std::string::npos;
        if (!admitted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(admitted);
}

TEST(RpcSubscription, BatchOnTipChangeAndHeartbeatsWhenIdle) {
    ServedNodeSpec spec;
    spec.limits.heartbeat = 400ms;
    spec.limits.wait_slice = 50ms;
    spec.miner = true;
    ServedNode node(spec);
    LineClient sub(node.port());
    const auto first = sub.call(subscribe(0));
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("\"blocks\":5"), std::string::npos);
    EXPECT_NE(first->find("\"scanned_to\":4"), std::string::npos);

    // Nothing new: a heartbeat naming the next height, then at once an empty batch.
    const auto hb = sub.line(3s);
    ASSERT_TRUE(hb);
    EXPECT_EQ(rpc_test::result_of(*hb),
              R"({"blocks":0,"from":5,"genesis":")" + node.handle().genesis_hex() +
                  R"(","heartbeat":true,"outputs":[],"scanned_to":5,"spent":[],"tip_height":4})");
    const auto empty = sub.line(3s);
    ASSERT_TRUE(empty);
    EXPECT_NE(empty->find("\"blocks\":0"), std::string::npos);
    EXPECT_NE(empty->find("\"scanned_to\":5"), std::string::npos);

    // A new block wakes the stream with a batch covering it.
    LineClient miner(node.port());
    const auto mined = miner.call(R"({"method":"mine_one","id":1})");
    ASSERT_TRUE(mined);
    ASSERT_NE(mined->find("\"height\":5"), std::string::npos) << *mined;
    bool covered = false;
    for (int i = 0; i < 10 && !covered; ++i) {
        const auto l = sub.line(3s);
        ASSERT_TRUE(l);
        covered = l->find("\"blocks\":1") != std::string::npos && l->find("\"height\":5") != std::string::npos;
    }
    EXPECT_TRUE(covered);
}

TEST(RpcStop, BlockedReadsEndAtOnce) {
    auto node = std::make_unique<ServedNode>();
    LineClient idle(node->port());
    LineClient sub(node->port());
    ASSERT_TRUE(sub.call(subscribe(0)));
    ASSERT_TRUE(idle.call(R"({"method":"banner","id":1})"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(node->handle().shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(idle.closed(1s));
    EXPECT_TRUE(sub.closed(1s));
}

// A miner whose next block no test could ever find: the difficulties the
// retarget reads from the last headers are raised far past anything a
// devnet search reaches. The blocks themselves stay as they were mined.
std::unique_ptr<ServedNode> node_with_unfindable_next_block() {
    ServedNodeSpec spec;
    spec.blocks = consensus::LWMA_WINDOW + 1;
    spec.miner = true;
    auto node = std::make_unique<ServedNode>(spec);
    node::PoisonLock lock(node->state().mu);
    for (auto& h : node->state().inner.chain.headers) h.difficulty = std::uint64_t{1} << 40;
    return node;
}

// A search that never ends would hold this test, and the stop after it,
// for ever; it is given up with a clear failure instead.
template <class T>
T within(std::future<T>& f, std::chrono::seconds limit, const char* what) {
    if (f.wait_for(limit) != std::future_status::ready) {
        (void)std::fprintf(stderr, "FAILED: %s did not end within %llds\n", what,
                           static_cast<long long>(limit.count()));
        (void)std::fflush(stderr);
        std::_Exit(1);
    }
    return f.get();
}

TEST(RpcStop, TheStopEndsARunningMineOne) {
    auto node = node_with_unfindable_next_block();
    const std::string stopped =
        R"({"result":null,"error":")" + node::NodeError::of(node::NodeError::Kind::ShutdownRequested).message() + "\",";

    // The router: the search under way gives up when its stop is asked.
    {
        auto stop = std::make_shared<node::Shutdown>();
        node::rpc::MethodContext ctx;
        ctx.shutdown = stop;
        auto req = node::rpc::read_request(R"({"method":"mine_one","id":7})");
        ASSERT_TRUE(req);
        std::future<std::string> answer = std::async(std::launch::async, [&] {
            auto res = node::rpc::dispatch(*req, node->state(), ctx);
            return res ? node::rpc::write_response(*res) : std::string("<abandoned>");
        });
        ASSERT_TRUE(node_test::eventually([&] { return ctx.mining_one->load(); }));
        EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "the block was found after all";
        stop->request();
        EXPECT_EQ(within(answer, 30s, "mine_one after its stop"), stopped + R"("id":7})");
        EXPECT_FALSE(ctx.mining_one->load());
    }

    // The server: a node with a mine_one request running stops, and the
    // chain is left as it was.
    // Two requests on two connections: one runs, the other is refused at
    // once, whichever the server took first.
    LineClient one(node->port());
    LineClient two(node->port());
    ASSERT_TRUE(one.send("{\"method\":\"mine_one\",\"id\":1}\n"));
    ASSERT_TRUE(two.send("{\"method\":\"mine_one\",\"id\":2}\n"));
    LineClient* miner = nullptr;
    std::string miner_id;
    for (int i = 0; i < 200 && miner == nullptr; ++i) {
        for (auto [refused, running, id] : {std::tuple{&one, &two, "2"}, std::tuple{&two, &one, "1"}}) {
            if (const auto a = refused->line(25ms)) {
                EXPECT_NE(a->find(node::rpc::kMineOneBusy), std::string::npos) << *a;
                miner = running;
                miner_id = id;
                break;
            }
        }
    }
    ASSERT_NE(miner, nullptr) << "neither request was refused";
    std::future<bool> stopped_node =
        std::async(std::launch::async, [&] { return node->handle().shutdown().has_value(); });
    EXPECT_TRUE(within(stopped_node, 30s, "the node's stop with a mine_one running"));
    // The answer may be cut off by the stop; what arrives is the refusal.
    if (const auto a = miner->line(5s)) {
        EXPECT_EQ(*a, stopped + R"("id":)" + miner_id + "}");
    }
    EXPECT_EQ(node_test::recorded_blocks(node->handle().datadir), consensus::LWMA_WINDOW + 1);
}

}  // namespace
