// Every router method's answer as golden JSON against the chain it reads,
// the parameter rules, and the refusals of each method.
#include <gtest/gtest.h>

#include <fstream>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "consensus/devnet_fixture.h"
#include "node/rpc/dispatch.h"
#include "node/rpc_fixture.h"
#include "types/amount.h"

namespace {

using node::rpc::Value;
using rpc_test::ServedNode;
using rpc_test::ServedNodeSpec;

// Takes a request through the reader, the dispatcher and the writer without a socket, so the tests
// compare the exact answer text. Two markers stand for the cases with no answer: the request could
// not be read, or dispatch gave nothing. The default context is new for each call, so its
// mining_one flag is not shared between calls; a test that cares about the flag passes its own
// context.
std::string call(ServedNode& node, std::string_view request,
                 const node::rpc::MethodContext& ctx = node::rpc::MethodContext{}) {
    auto req = node::rpc::read_request(request);
    if (!req) return "<unreadable>";
    auto res = node::rpc::dispatch(*req, node.state(), ctx);
    return res ? node::rpc::write_response(*res) : "<abandoned>";
}

// Runs `f` on the node's inner state while holding the node's lock. The methods that read the node
// need the same lock, so `f` should copy out what it needs and return before the test issues a
// call.
template <class F>
void change(ServedNode& node, F f) {
    node::PoisonLock lock(node.state().mu);
    f(node.state().inner);
}

std::string hex32(const std::array<std::uint8_t, 32>& b) { return types::to_hex(b.data(), b.size()); }

// Compares the whole status answer as text, so a renamed, added or reordered member fails here.
// The chain figures come from a separately built five-block devnet chain, and the rest from the
// hooks, the environment and the fields set below.
TEST(RpcMethods, StatusGolden) {
    ServedNodeSpec spec;
    spec.env = {{"CV_MINING_THREADS", "3"}};
    spec.services = [](node::NodeServices& s) {
        // Three peers with two distinct versions: status reports a count per version, 1 for 1.9
        // and 2 for 2.0.1, and leaves the addresses out.
        s.recent_peer_versions = [](node::NodeInner&, std::uint64_t) {
            return std::map<std::string, std::string>{
                {"1.2.3.4:1", "corvantis/2.0.1"}, {"1.2.3.5:1", "corvantis/2.0.1"}, {"1.2.3.6:1", "corvantis/1.9"}};
        };
        s.fresh_reachable_count = [](const node::NodeInner&, std::uint64_t) -> std::size_t { return 7; };
    };
    ServedNode node(spec);
    const consensus::Chain chain = node_test::devnet_chain(5);
    const auto& tip = node_test::devnet_blocks(5)[4];
    // The hashrate of 55 is set although mining is off, and the golden text expects 0: the
    // measured rate is reported only while mining. The end of the test turns mining on and then
    // finds the 55.
    change(node, [](node::NodeInner& n) {
        n.best_peer_height = 9;
        n.last_dial_error = "connection refused";
        n.known_peers = {"a:1", "b:2"};
        n.mining_hold = 1;
        n.hashrate = 55;
        n.hashes_total->store(1000);
    });
    const std::string g = chain.genesis_hash.fmt();
    const std::string expected =
        R"({"result":{"best_peer_height":9,"blocks":5,"blocks_found":0,"burned_fees":0,"circulating":)" +
        std::to_string(chain.state.minted) + R"(,"dandelion":true,"difficulty":)" +
        std::to_string(chain.next_difficulty()) + R"(,"fork_rewind":0,"genesis":")" + g +
        R"(","hashes_total":1000,"hashrate":0,"kernels":5,"known_peers":2,"last_dial_error":"connection refused",)"
        R"("last_save_error":null,"live_peers":0,"loading":false,"max_supply":90000000,"mempool":0,"mining":false,"mining_idle":)"
        R"("waiting for network synchronization","mining_threads":3,"minted":)" +
        std::to_string(chain.state.minted) +
        R"(,"network":"devnet","peer_versions":{"corvantis/1.9":1,"corvantis/2.0.1":2},"peers":0,)"
        R"("protocol_version":8,"prune_height":0,"pruned":false,"reachable_nodes":7,"reorg_in_flight":false,)"
        R"("stalled_on_fork":false,"supply_invariant_ok":true,"ticker":"CORVA","tip":")" +
        chain.tip_hash().fmt() + R"(","tip_height":4,"tip_time":)" + std::to_string(tip.header.timestamp_unix) +
        R"(,"tor_proxy":false,"total_work":")" + std::to_string(static_cast<std::uint64_t>(chain.total_work)) +
        R"(","tx_count":5,"utxo_root":")" + chain.state.utxo_root().fmt() +
        R"(","utxos":5,"wire_version":6},)"
        R"("error":null,"id":3})";
    // The array passed as params has no effect on the answer, and the id comes back unchanged.
    EXPECT_EQ(call(node, R"({"method":"status","id":3,"params":[1,2]})"), expected);

    // Mining on: the measured rate shows.
    node.handle().mining->store(true);
    EXPECT_NE(call(node, R"({"method":"status"})").find("\"hashrate\":55,"), std::string::npos);
}

// While the node loads, status takes its block count and tip from the loading progress instead of
// the chain. Afterwards the same node shows which counts turn to null when a checkpoint wallet
// file is present.
TEST(RpcMethods, StatusWhileLoadingAndWithUnknownCounts) {
    ServedNode node;
    change(node, [](node::NodeInner& n) {
        n.loading = true;
        // Nothing loaded yet is the edge case: the tip height is the count less one, and it has to
        // stay at 0 here instead of wrapping below zero. With 40 blocks loaded it is 39.
        n.loading_done = 0;
        n.loading_tip = "";
    });
    std::string s = call(node, R"({"method":"status"})");
    for (std::string_view part : {"\"blocks\":0,", "\"tip_height\":0,", "\"tip_time\":0,", "\"loading\":true,",
                                  "\"supply_invariant_ok\":false,"}) {
        EXPECT_NE(s.find(part), std::string::npos) << part;
    }
    change(node, [](node::NodeInner& n) {
        n.loading_done = 40;
        n.loading_tip = "ab";
    });
    s = call(node, R"({"method":"status"})");
    EXPECT_NE(s.find("\"blocks\":40,"), std::string::npos);
    EXPECT_NE(s.find("\"tip\":\"ab\",\"tip_height\":39,"), std::string::npos);
    change(node, [](node::NodeInner& n) { n.loading = false; });

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // next call. It is created long after the start, which shows that status looks for it on each
    // request. Kernel and transaction counts then become null, while the output count is still
    // known.
    std::ofstream(node.handle().datadir / "checkpoint-wallet-v3.bin") << "x";
    s = call(node, R"({"method":"status"})");
    EXPECT_NE(s.find("\"kernels\":null,"), std::string::npos);
    EXPECT_NE(s.find("\"tx_count\":null,"), std::string::npos);
    EXPECT_NE(s.find("\"utxos\":5,"), std::string::npos);
}

// The smaller read-only methods, each compared whole. Amounts differ in form between methods: the
// banner gives the maximum supply as text with its unit, where status gives a bare number, and
// verify_supply gives the same amount both formatted and as an integer.
TEST(RpcMethods, PeersBannerVerifySupplyUtxoRoot) {
    ServedNodeSpec spec;
    spec.services = [](node::NodeServices& s) {
        s.publishable_peers = [](node::NodeInner&, std::uint64_t) {
            return std::vector<std::string>{"seed1.corvantis.example:17891", "127.0.0.2:17891"};
        };
    };
    ServedNode node(spec);
    const consensus::Chain chain = node_test::devnet_chain(5);
    const std::string g = chain.genesis_hash.fmt();
    EXPECT_EQ(call(node, R"({"method":"peers","id":1})"),
              R"({"result":{"genesis":")" + g +
                  R"(","peers":["seed1.corvantis.example:17891","127.0.0.2:17891"]},"error":null,"id":1})");
    // An empty array is a legal id and is echoed as it came.
    EXPECT_EQ(call(node, R"({"method":"banner","id":[]})"),
              R"({"result":{"coin":"CORVANTISCOIN","max_supply":"90000000 CORVA","protocol":8,)"
              R"("tagline":"Private money, plainly kept."},"error":null,"id":[]})");
    const std::uint64_t circ = chain.state.minted;
    EXPECT_EQ(call(node, R"({"method":"verify_supply","id":2})"),
              R"({"result":{"circulating":")" + types::format_amount(circ) + R"(","circulating_darks":)" +
                  std::to_string(circ) + R"(,"ok":true},"error":null,"id":2})");
    EXPECT_EQ(call(node, R"({"method":"get_utxo_root","id":2})"),
              R"({"result":{"blocks":5,"kernel_sum":")" + hex32(chain.state.kernels.sum) + R"(","utxo_root":")" +
                  chain.state.utxo_root().fmt() + R"("},"error":null,"id":2})");
}

TEST(RpcMethods, UnknownMethodsKeepTheirNameAndId) {
    ServedNode node;
    struct Case {
        std::string_view request, answer;
    };
    // Names match byte for byte: a capital letter, a trailing space or an empty name makes a
    // method unknown, and the error repeats the name exactly. scan_subscribe is unknown to this
    // dispatcher as well. The id is echoed whatever its JSON type.
    const Case cases[] = {
        {R"({"method":"Status","id":{"k":1}})", R"({"result":null,"error":"unknown method Status","id":{"k":1}})"},
        {R"({"method":"status ","id":[1]})", R"({"result":null,"error":"unknown method status ","id":[1]})"},
        {R"({"method":"scan_subscribe","id":2})", R"({"result":null,"error":"unknown method scan_subscribe","id":2})"},
        {R"({"method":"","id":null})", R"({"result":null,"error":"unknown method ","id":null})"},
    };
    for (const Case& k : cases) EXPECT_EQ(call(node, k.request), k.answer);
}

// Checks scan_range alone, without a node. A missing or unusable value falls back to its default,
// 0 for `from` and 256 for `limit`, and a usable limit is then clamped to 1 through 1024. So 0
// becomes 1 and 1025 becomes 1024, but -1 is unusable and becomes 256, not 1.
TEST(RpcMethods, NumericParameterRules) {
    struct Case {
        std::string_view params;
        std::uint64_t from, limit;
    };
    // Only an integer written as one and fitting 64 unsigned bits is usable: 5.0, 1e2 and "10" are
    // whole numbers in meaning, yet they get the default. The largest such value,
    // 18446744073709551615, is kept for `from`, while one more falls back. Params that are no
    // object count as empty.
    const Case cases[] = {
        {"{}", 0, 256},
        {"null", 0, 256},
        {"[5,6]", 0, 256},
        {R"({"limit":0})", 0, 1},
        {R"({"limit":1024})", 0, 1024},
        {R"({"limit":1025})", 0, 1024},
        {R"({"limit":100000})", 0, 1024},
        {R"({"limit":-1})", 0, 256},
        {R"({"limit":2.5})", 0, 256},
        {R"({"limit":5.0})", 0, 256},
        {R"({"limit":1e2})", 0, 256},
        {R"({"limit":"10"})", 0, 256},
        {R"({"limit":18446744073709551616})", 0, 256},
        {R"({"from":18446744073709551615,"limit":1})", 18446744073709551615u, 1},
        {R"({"from":-3})", 0, 256},
        {R"({"from":1.5,"other":true})", 0, 256},
    };
    for (const Case& k : cases) {
        auto v = codec::json::parse_value(k.params);
        ASSERT_TRUE(v) << k.params;
        EXPECT_EQ(node::rpc::scan_range(*v), std::make_pair(k.from, k.limit)) << k.params;
    }
}

TEST(RpcMethods, ScanFeedGolden) {
    ServedNode node;
    const auto& blocks = node_test::devnet_blocks(5);
    const std::string g = node.handle().genesis_hex();
    std::string outputs;
    // The five blocks have heights 0 to 4, so a page from 3 with limit 2 ends exactly at the tip.
    // Outputs are listed in block order, each with its block's height and time.
    for (std::size_t h = 3; h <= 4; ++h) {
        for (const auto& o : blocks[h].body.outputs) {
            if (!outputs.empty()) outputs += ",";
            outputs += R"({"coinbase":true,"commit":")" + o.commit.to_hex() + R"(","ephemeral_pk":")" +
                       hex32(o.ephemeral_pk) + R"(","height":)" + std::to_string(h) + R"(,"output_pk":")" +
                       hex32(o.output_pk) + R"(","payload":")" + types::to_hex(o.payload.data(), o.payload.size()) +
                       R"(","timestamp":)" + std::to_string(blocks[h].header.timestamp_unix) + R"(,"view_tag":)" +
                       std::to_string(o.view_tag) + "}";
        }
    }
    EXPECT_EQ(call(node, R"({"method":"scan_feed","id":1,"params":{"from":3,"limit":2}})"),
              R"({"result":{"available_from":0,"blocks":2,"from":3,"genesis":")" + g +
                  R"(","heartbeat":false,"outputs":[)" + outputs +
                  R"(],"pruned":false,"scanned_to":4,"spent":[],"tip_height":4},"error":null,"id":1})");
    // A start past the tip is no error. The page is empty and scanned_to repeats the requested 9,
    // not the tip's 4, so a reader that goes by it is not sent backwards.
    EXPECT_EQ(call(node, R"({"method":"scan_feed","params":{"from":9}})"),
              R"({"result":{"available_from":0,"blocks":0,"from":9,"genesis":")" + g +
                  R"(","heartbeat":false,"outputs":[],"pruned":false,"scanned_to":9,"spent":[],"tip_height":4},)"
                  R"("error":null,"id":null})");
    // Limit 0 asks for one block.
    EXPECT_NE(call(node, R"({"method":"scan_feed","params":{"limit":0}})").find("\"blocks\":1,"), std::string::npos);
    // Changed last, because from here on the node refuses scan_feed.
    change(node, [](node::NodeInner& n) { n.loading = true; });
    EXPECT_EQ(call(node, R"({"method":"scan_feed","id":1})"),
              R"({"result":null,"error":"chain is still loading from disk","id":1})");
}

TEST(RpcMethods, ScanBudgetsCountThePayloadsAndInputs) {
    ServedNode node;
    // Each devnet coinbase carries a 120-byte payload: 260 + 240 = 500 per block.
    const auto& blocks = node_test::devnet_blocks(5);
    // The assertions pin the sizes behind the estimate: 240 is the payload's 120 bytes written as
    // hex, two characters each. All five blocks come to 2,500, far below the page budget, so
    // neither the budget nor the limit cuts this page.
    for (const auto& b : blocks) {
        ASSERT_EQ(b.body.outputs.size(), 1u);
        ASSERT_EQ(b.body.outputs[0].payload.size(), 120u);
    }
    auto batch = node::rpc::scan_feed_snapshot(node.state(), 0, 1024);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->find("blocks")->as_u64(), 5u);
    EXPECT_EQ(batch->find("outputs")->elements().size(), 5u);
    // The snapshot itself takes a limit of 0 literally and covers no block. Raising 0 to 1 is done
    // by scan_range, which this direct call bypasses.
    EXPECT_EQ(node::rpc::scan_feed_snapshot(node.state(), 0, 0)->find("blocks")->as_u64(), 0u);
}

// Pages of whole blocks, compared with the same JSON conversion applied to the fixture's blocks.
// Because both sides share that conversion, the checks on the header and body text pin part of its
// form separately.
TEST(RpcMethods, GetBlocksPages) {
    ServedNode node;
    const auto& blocks = node_test::devnet_blocks(5);
    std::string two;
    for (std::size_t h = 1; h <= 2; ++h) {
        if (!two.empty()) two += ",";
        two += R"({"body":)" + codec::json::to_text(codec::json::to_value(blocks[h].body)) + R"(,"header":)" +
               codec::json::to_text(codec::json::to_value(blocks[h].header)) + "}";
    }
    EXPECT_EQ(call(node, R"({"method":"get_blocks","id":1,"params":{"from":1,"limit":2}})"),
              R"({"result":[)" + two + R"(],"error":null,"id":1})");
    const std::string header = codec::json::to_text(codec::json::to_value(blocks[1].header));
    // Hashes in these headers are JSON arrays, unlike the hex text that get_headers gives for
    // utxo_root.
    EXPECT_TRUE(header.starts_with("{\"body_root\":[")) << header;
    EXPECT_NE(header.find("\"utxo_root\":["), std::string::npos);
    EXPECT_NE(two.find(R"({"body":{"inputs":[],"kernel_offset":)"), std::string::npos) << two.substr(0, 200);

    // Limit 0 gives an empty page here, where scan_feed gives one block. A start at 5, one past
    // the tip, is also empty and no error, and a limit beyond the chain's length returns what
    // there is.
    EXPECT_EQ(call(node, R"({"method":"get_blocks","params":{"limit":0}})"), R"({"result":[],"error":null,"id":null})");
    EXPECT_EQ(call(node, R"({"method":"get_blocks","params":{"from":5}})"), R"({"result":[],"error":null,"id":null})");
    const std::string all = call(node, R"({"method":"get_blocks","params":{"limit":500}})");
    auto v = codec::json::parse_value(all);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("result")->elements().size(), 5u);

    // Only the field moves and the bodies stay, which is enough to reach the refusal. The request
    // has limit 0 and is still refused, so the pruning check comes before the empty page. The
    // field is put back below so that the chain is consistent again when the node shuts down.
    change(node, [](node::NodeInner& n) { n.chain.first_height = 3; });
    EXPECT_EQ(call(node, R"({"method":"get_blocks","id":1,"params":{"from":2,"limit":0}})"),
              R"({"result":null,"error":"this node is pruned; bodies start at height 3","id":1})");
    change(node, [](node::NodeInner& n) { n.chain.first_height = 0; });
}

TEST(RpcMethods, GetHeadersRanges) {
    ServedNode node;
    const auto& blocks = node_test::devnet_blocks(5);
    // Reduces an answer to its list of heights, so that each range rule below fits on one line.
    auto heights = [&](std::string_view params) {
        const std::string answer =
            call(node, std::string(R"({"method":"get_headers","params":)") + std::string(params) + "}");
        auto v = codec::json::parse_value(answer);
        std::vector<std::uint64_t> out;
        if (!v) return out;
        for (const auto& h : v->find("result")->find("headers")->elements()) out.push_back(h.find("height")->as_u64());
        return out;
    };
    using H = std::vector<std::uint64_t>;
    EXPECT_EQ(heights("{}"), (H{0, 1, 2, 3, 4}));
    // Without `from` the page is taken from the end of the chain: limit 2 of heights 0 to 4 gives
    // 3 and 4. With `from` it runs forward from there, and limit 0 is raised to 1.
    EXPECT_EQ(heights(R"({"limit":2})"), (H{3, 4}));
    EXPECT_EQ(heights(R"({"from":3,"limit":0})"), (H{3}));
    EXPECT_EQ(heights(R"({"from":9})"), H{});
    EXPECT_EQ(heights("[1]"), (H{0, 1, 2, 3, 4}));

    const auto& b = blocks[3];
    EXPECT_EQ(call(node, R"({"method":"get_headers","id":1,"params":{"from":3,"limit":1}})"),
              R"({"result":{"first_height":0,"headers":[{"difficulty":)" + std::to_string(b.header.difficulty) +
                  R"(,"hash":")" + b.hash().fmt() + R"(","height":3,"inputs":0,"kernels":1,"outputs":1,"prev_hash":")" +
                  b.header.prev_hash.fmt() + R"(","reward":)" + std::to_string(b.header.reward_darks) + R"(,"time":)" +
                  std::to_string(b.header.timestamp_unix) + R"(,"utxo_root":")" + b.header.utxo_root.fmt() +
                  R"("}],"pruned":false,"tip_height":4},"error":null,"id":1})");
}

// A node that really pruned: every compact header kept, bodies only from
// height 5 on. Reads below the first body start at it or cover nothing.
TEST(RpcMethods, PrunedNodeHeadersScanFeedAndBlocks) {
    ServedNodeSpec spec;
    spec.blocks = 8;
    ServedNode node(spec);
    // Of heights 0 to 7 the last three bodies stay, so five are dropped and first_height becomes
    // 5. An ASSERT inside this lambda leaves only the lambda, not the test.
    change(node, [](node::NodeInner& n) {
        auto dropped = n.chain.prune_keep(3);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(*dropped, 5u);
    });
    const auto& blocks = node_test::devnet_blocks(8);
    // Returns the result member by value, because the parsed answer dies with this call. A lambda
    // with a return value cannot use ASSERT, so a missing result is recorded as a failure and an
    // empty Value returned; the callers' check for an object then stops the test before members
    // are dereferenced.
    auto result = [&](std::string_view method, std::string_view params) {
        const std::string answer = call(node, std::string(R"({"method":")") + std::string(method) + R"(","params":)" +
                                                  std::string(params) + "}");
        auto v = codec::json::parse_value(answer);
        const bool has = v && v->find("result") != nullptr;
        EXPECT_TRUE(has) << answer;
        return has ? *v->find("result") : Value{};
    };
    using H = std::vector<std::uint64_t>;

    struct HeadersCase {
        std::string_view params;
        H heights;
    };
    // A start below the first body is raised to it and the limit counts from there: from 0 with
    // limit 2 gives 5 and 6, and from 4 with limit 1 gives 5, not an empty page. Without `from`
    // the page is still the tail.
    for (const HeadersCase& c : {HeadersCase{"{}", {5, 6, 7}},
                                 {R"({"from":0,"limit":2})", {5, 6}},
                                 {R"({"from":4,"limit":1})", {5}},
                                 {R"({"limit":2})", {6, 7}},
                                 {R"({"from":7})", {7}},
                                 {R"({"from":8})", {}}}) {
        const Value r = result("get_headers", c.params);
        ASSERT_EQ(r.kind(), codec::json::Kind::object) << c.params;
        EXPECT_EQ(r.find("first_height")->as_u64(), 5u) << c.params;
        EXPECT_TRUE(r.find("pruned")->as_bool()) << c.params;
        EXPECT_EQ(r.find("tip_height")->as_u64(), 7u) << c.params;
        H got;
        for (const Value& h : r.find("headers")->elements()) {
            const std::uint64_t height = h.find("height")->as_u64();
            got.push_back(height);
            // Built from the kept body: the ten-member form.
            EXPECT_EQ(h.members().size(), 10u) << c.params;
            EXPECT_EQ(h.find("hash")->as_string(), blocks[height].hash().fmt()) << c.params;
        }
        EXPECT_EQ(got, c.heights) << c.params;
    }

    struct ScanCase {
        std::string_view params;
        std::uint64_t covered;
        std::uint64_t scanned_to;
        H output_heights;
    };
    // scan_feed does not raise a low start. From 4 with limit 3 covers nothing, although 5 and 6
    // would lie in that range, and scanned_to stays at 4. A reader learns from available_from that
    // it has to go on at 5.
    for (const ScanCase& c : {ScanCase{R"({"from":0})", 0, 0, {}},
                              {R"({"from":4,"limit":3})", 0, 4, {}},
                              {R"({"from":5,"limit":2})", 2, 6, {5, 6}},
                              {R"({"from":7})", 1, 7, {7}},
                              {R"({"from":8})", 0, 8, {}}}) {
        const Value r = result("scan_feed", c.params);
        ASSERT_EQ(r.kind(), codec::json::Kind::object) << c.params;
        EXPECT_EQ(r.find("available_from")->as_u64(), 5u) << c.params;
        EXPECT_TRUE(r.find("pruned")->as_bool()) << c.params;
        EXPECT_EQ(r.find("blocks")->as_u64(), c.covered) << c.params;
        EXPECT_EQ(r.find("scanned_to")->as_u64(), c.scanned_to) << c.params;
        EXPECT_EQ(r.find("tip_height")->as_u64(), 7u) << c.params;
        H got;
        for (const Value& o : r.find("outputs")->elements()) got.push_back(o.find("height")->as_u64());
        EXPECT_EQ(got, c.output_heights) << c.params;
    }

    // The third way to treat a low start: get_blocks refuses it and names the first height it can
    // serve.
    EXPECT_EQ(call(node, R"({"method":"get_blocks","id":1,"params":{"from":4}})"),
              R"({"result":null,"error":"this node is pruned; bodies start at height 5","id":1})");
    const Value status = result("status", "{}");
    // The block count stays at 8 after pruning, since it counts the chain and not the bodies kept.
    EXPECT_EQ(status.find("prune_height")->as_u64(), 5u);
    EXPECT_TRUE(status.find("pruned")->as_bool());
    EXPECT_EQ(status.find("blocks")->as_u64(), 8u);
    EXPECT_TRUE(status.find("supply_invariant_ok")->as_bool()) << "the folded bodies still count";
}

// Goes through the refusals first, as they must leave the chain untouched: the mined block is then
// expected at height 5, directly on the five saved blocks.
TEST(RpcMethods, MineOneGoldenAndRefusals) {
    {
        ServedNode plain;
        EXPECT_EQ(call(plain, R"({"method":"mine_one","id":1})"),
                  R"({"result":null,"error":"mining not enabled on this node","id":1})");
    }
    ServedNodeSpec spec;
    spec.miner = true;
    ServedNode node(spec);
    change(node, [](node::NodeInner& n) { n.loading = true; });
    EXPECT_EQ(call(node, R"({"method":"mine_one","id":1})"),
              R"({"result":null,"error":"chain is still loading from disk","id":1})");
    change(node, [](node::NodeInner& n) { n.loading = false; });

    // One at a time: a second request while one runs is refused.
    node::rpc::MethodContext busy;
    busy.mining_one->store(true);
    EXPECT_EQ(call(node, R"({"method":"mine_one","id":1})", busy),
              R"({"result":null,"error":"a mine_one request is already running on this node","id":1})");
    EXPECT_TRUE(busy.mining_one->load());

    std::uint64_t epoch_before = 0;
    // Read before mining, so that the later comparison shows exactly one tip change.
    change(node, [&](node::NodeInner& n) { epoch_before = n.tip_epoch->load(); });
    node::rpc::MethodContext ctx;
    const std::string answer = call(node, R"({"method":"mine_one","id":1})", ctx);
    // A finished request releases the flag, or the next one with this context would be refused.
    EXPECT_FALSE(ctx.mining_one->load());
    consensus::Block tip;
    // The tip is copied under the lock and inspected after it is released.
    change(node, [&](node::NodeInner& n) { tip = n.chain.blocks.back(); });
    EXPECT_EQ(tip.header.height, 5u);
    EXPECT_EQ(answer, R"({"result":{"difficulty":)" + std::to_string(tip.header.difficulty) + R"(,"hash":")" +
                          tip.hash().fmt() + R"(","height":5,"reward":")" +
                          types::format_amount(tip.header.reward_darks) + R"("},"error":null,"id":1})");
    // The tip change was handled like any other and the block saved.
    change(node, [&](node::NodeInner& n) { EXPECT_EQ(n.tip_epoch->load(), epoch_before + 1); });
    // Five saved blocks and the mined one, counted from the data directory instead of memory.
    EXPECT_EQ(node_test::recorded_blocks(node.handle().datadir), 6u);
}

TEST(RpcMethods, SubmitTxDecodeAndLoadingRefusals) {
    ServedNode node;
    // Params of the wrong type, a missing tx and a tx of the wrong type are all reported as decode
    // errors. Only the prefix is compared, which leaves the decoder free to word the details.
    for (std::string_view params : {"null", "[1]", "{}", R"({"tx":5})", R"({"version":1,"inputs":[]})"}) {
        const std::string a =
            call(node, std::string(R"({"method":"submit_tx","id":1,"params":)") + std::string(params) + "}");
        EXPECT_TRUE(a.starts_with(R"({"result":null,"error":"tx decode: )")) << a;
    }
    // The same undecodable tx now gets the loading error, so loading is checked before the
    // transaction is decoded.
    change(node, [](node::NodeInner& n) { n.loading = true; });
    EXPECT_EQ(call(node, R"({"method":"submit_tx","id":1,"params":{"tx":5}})"),
              R"({"result":null,"error":"chain is still loading from disk","id":1})");
}

// Follows one transaction from submission through the pool into a block, and then submits it
// again. The same request text is used each time, so the differing answers come from the node's
// state alone.
TEST(RpcMethods, SubmitTxAdmitsOnceAndMineOneConfirmsIt) {
    ServedNodeSpec spec;
    spec.blocks = 12;
    spec.miner = true;
    ServedNode node(spec);
    const auto& blocks = node_test::devnet_blocks(12);
    const crypto::WalletKeys keys = consensus::testing::wallet(3);
    const auto coin = consensus::testing::coinbase_coin(blocks[0], keys);
    const ledger::Transaction tx =
        consensus::testing::pay(coin, keys, consensus::testing::wallet(5).address(), 1'000'000, 1'000'000);
    const std::string request = R"({"method":"submit_tx","id":"t","params":{"tx":)" + codec::json::to_text(tx) + "}}";
    const std::string accepted =
        R"({"result":{"accepted":true,"txid":")" + tx.txid().fmt() + R"("},"error":null,"id":"t"})";
    EXPECT_EQ(call(node, request), accepted);
    // Submitting again while the transaction waits in the pool is answered as accepted with the
    // same txid, and the pool still holds one entry. A client that lost the first answer can
    // therefore repeat the request.
    EXPECT_EQ(call(node, request), accepted);
    change(node, [](node::NodeInner& n) { EXPECT_EQ(n.mempool.size(), 1u); });

    const std::string mined = call(node, R"({"method":"mine_one","id":1})");
    // Twelve blocks end at height 11, so the new one is 12. Its two kernels are the coinbase's and
    // the transaction's, and the pool has let go of what was confirmed.
    EXPECT_NE(mined.find("\"height\":12"), std::string::npos) << mined;
    change(node, [](node::NodeInner& n) {
        EXPECT_EQ(n.mempool.size(), 0u);
        EXPECT_EQ(n.chain.blocks.back().body.kernels.size(), 2u);
    });
    // Spent now: the ledger refuses it.
    const std::string again = call(node, request);
    EXPECT_TRUE(again.starts_with(R"({"result":null,"error":"ledger: )")) << again;
}

}  // namespace

namespace {

TEST(RpcMethods, APoisonedLockAbandonsEveryMethodThatReadsTheNode) {
    ServedNodeSpec spec;
    // With a miner set, mine_one cannot be answered by its "mining not enabled" refusal, so the
    // poisoned lock decides its outcome too.
    spec.miner = true;
    ServedNode node(spec);
    node.state().mu.poison();
    for (std::string_view method :
         {"peers", "status", "get_blocks", "get_headers", "verify_supply", "get_utxo_root", "scan_feed", "mine_one"}) {
        // The lock's failure yields no response at all, not an error answer with an id.
        EXPECT_EQ(call(node, R"({"method":")" + std::string(method) + R"(","id":1})"), "<abandoned>") << method;
    }
    EXPECT_FALSE(node::rpc::scan_feed_snapshot(node.state(), 0, 16).has_value());
    // The banner reads nothing of the node.
    EXPECT_NE(call(node, R"({"method":"banner","id":1})").find("CORVANTISCOIN"), std::string::npos);
}

}  // namespace

namespace {

// The scan page's byte estimate is 260 per output without payload, so the
// 1 MiB budget holds 4,032 of them; the first block always goes out whole.
TEST(RpcMethods, ScanBudgetEdges) {
    ServedNode node;
    struct Case {
        std::size_t first_block_outputs;
        std::uint64_t blocks;
    };
    // With 4,031 outputs the second block's single one makes 4,032, or 1,048,320 bytes of the
    // 1,048,576, and both blocks go out. With 4,032 the second block would bring the estimate to
    // 1,048,580, so the page ends after the first. 5,000 outputs exceed the budget alone and still
    // go out.
    for (const Case c : {Case{4'031, 2}, Case{4'032, 1}, Case{5'000, 1}}) {
        change(node, [&](node::NodeInner& n) {
            for (std::size_t h = 1; h < n.chain.blocks.size(); ++h) {
                auto& outputs = n.chain.blocks[h].body.outputs;
                // Cutting back to one output first undoes the previous case, and clearing the
                // payload brings each output to exactly 260. Block 0 is left alone because the
                // page starts at 1.
                outputs.resize(1);
                outputs[0].payload.clear();
                if (h == 1) outputs.resize(c.first_block_outputs, outputs[0]);
            }
        });
        auto batch = node::rpc::scan_feed_snapshot(node.state(), 1, 1024);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->find("blocks")->as_u64(), c.blocks) << c.first_block_outputs;
        // The page holds the first block's outputs and one for each further block: 4,031 + 2 - 1 =
        // 4,032.
        EXPECT_EQ(batch->find("outputs")->elements().size(), c.first_block_outputs + c.blocks - 1)
            << c.first_block_outputs;
    }
}

}  // namespace

namespace {

// A page's estimate is 3,400 per output, 900 per kernel and 2,048 per
// block: a block of 305 outputs and one of a single output fit 1 MiB
// together (1,046,296), one more output does not (1,049,696). The first
// block always goes out whole.
TEST(RpcMethods, GetBlocksPageBudgetEdges) {
    ServedNode node;
    struct Case {
        std::size_t first_block_outputs;
        std::size_t blocks;
    };
    // Each block has one kernel, so 305 outputs cost 1,037,000 + 900 + 2,048 = 1,039,948 and a
    // block of one output costs 6,348. A third block would pass the budget, which is why the first
    // case stops at two. 400 outputs cost 1,362,948 alone and test the rule for the first block.
    for (const Case c : {Case{305, 2}, Case{306, 1}, Case{400, 1}}) {
        change(node, [&](node::NodeInner& n) {
            auto& outputs = n.chain.blocks[1].body.outputs;
            // The cases are in ascending order, so this only adds copies of the first output. The
            // other blocks keep their single one.
            outputs.resize(c.first_block_outputs, outputs[0]);
        });
        // The limit of 128 is far above the four blocks from height 1 on, so only the budget can
        // shorten the page.
        auto v = codec::json::parse_value(call(node, R"({"method":"get_blocks","params":{"from":1,"limit":128}})"));
        ASSERT_TRUE(v && v->find("result"));
        const auto& page = v->find("result")->elements();
        ASSERT_EQ(page.size(), c.blocks) << c.first_block_outputs;
        // The first block must arrive with its outputs complete, even when it exceeds the budget.
        EXPECT_EQ(page[0].find("body")->find("outputs")->elements().size(), c.first_block_outputs);
    }
}

}  // namespace
