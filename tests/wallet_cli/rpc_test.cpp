// The RPC client, sync, follow and send against a scripted node on a
// loopback port: the exact request bytes, every reply shape, the limits,
// and what each node answer leaves in the wallet file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "consensus/genesis.h"
#include "wallet/devnet_chain.h"
#include "wallet/wallet.h"
#include "wallet_cli/cli_fixture.h"
#include "wallet_cli/wallet_cli.h"

namespace {

using codec::json::Value;
using wallet_cli_test::FakeNode;
using wallet_cli_test::lines_of;
using wallet_cli_test::read_file;
using wallet_cli_test::reply;
using wallet_cli_test::run_wallet;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

// Tests write these 64 hex digits, 32 bytes, to wallet.seed. Wallets opened from it in different
// directories share their keys, which is what lets their output files be compared byte for byte.
const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The token is read from the environment for every request; each test that
// sets it clears it again.
struct TokenScope {
    // A null value removes the variable, while an empty string sets it to nothing. The two are
    // separate cases of the token rule, so they must not be merged here.
    explicit TokenScope(const char* value) {
        if (value == nullptr) {
            ::unsetenv("CV_RPC_TOKEN");
        } else {
            ::setenv("CV_RPC_TOKEN", value, 1);
        }
    }
    // Copying is ruled out because the destructor of a copy would clear the variable while the
    // first scope still needed it.
    TokenScope(const TokenScope&) = delete;
    TokenScope& operator=(const TokenScope&) = delete;
    // Clears the variable instead of putting back an earlier value, so a token set outside the
    // test run does not survive the first scope.
    ~TokenScope() { ::unsetenv("CV_RPC_TOKEN"); }
};

// Gives an empty string for a request that does not parse, is no object or has no text under
// method. The scripts then treat it as a method they do not know.
std::string method_of(const std::string& request) {
    auto v = codec::json::parse_value(request);
    if (!v || !v->is_object()) return {};
    const Value* m = v->find("method");
    return m != nullptr && m->kind() == codec::json::Kind::string ? m->as_string() : std::string();
}

// Yields 0 both when a request asks from height 0 and when from is absent or not an unsigned
// number, so a script cannot tell these apart by the result.
std::uint64_t from_of(const std::string& request) {
    auto v = codec::json::parse_value(request);
    const Value* p = v->find("params");
    const Value* f = p != nullptr ? p->find("from") : nullptr;
    return f != nullptr && f->kind() == codec::json::Kind::u64 ? f->as_u64() : 0;
}

// A page of blocks as the node writes it.
std::string blocks_json(const std::vector<consensus::Block>& blocks) { return codec::json::to_text(blocks); }

// A node serving `chain` through status and get_blocks, with the other
// methods answered by `other` (null: an unknown method).
FakeNode::Script chain_node(const wallet_test::Devnet& chain, std::function<std::string(const std::string&)> other = {},
                            std::string status = {}) {
    // The chain is held by reference: it must outlive the node, and blocks mined after the node
    // starts are served as well. The other two arguments are copied into the script, so
    // temporaries may be passed for them.
    return [&chain, other, status](const std::string& request) -> std::string {
        const std::string m = method_of(request);
        if (m == "status") {
            // A given status replaces the whole answer. Otherwise the tip is read from the chain
            // at each request, so it follows later mining.
            return reply(status.empty()
                             ? R"({"pruned":false,"prune_height":0,"tip_height":)" + std::to_string(chain.tip()) + "}"
                             : status);
        }
        if (m == "get_blocks") {
            const std::uint64_t from = from_of(request);
            // A start past the tip gets an empty list and not an error, which is how a sync learns
            // that it has reached the end.
            if (from > chain.tip()) return reply("[]");
            std::vector<consensus::Block> page = chain.from(from);
            // The wallet refuses pages of more than 128 blocks, as the page rules test shows, so a
            // longer chain has to be cut here.
            if (page.size() > 128) page.resize(128);
            return reply(blocks_json(page));
        }
        // Reached after status and get_blocks have been answered, so a caller's function cannot
        // override those two.
        if (other) return other(request);
        return reply("null", "\"unknown method " + m + "\"");
    };
}

TEST(WalletRpcClient, RequestLineIsSortedCompactAndCarriesTheTokenByItsRule) {
    std::string seen;
    FakeNode node([&](const std::string& r) {
        seen = r;
        return reply("{}");
    });
    struct Case {
        const char* token;
        std::string line;
    };
    // An unset, an empty and a non-UTF-8 token all leave auth out of the request. A usable token
    // is sent with its surrounding spaces intact, and auth comes first because the keys are
    // sorted.
    const std::vector<Case> cases = {
        {nullptr, R"({"id":1,"method":"status","params":{}})"},
        {"", R"({"id":1,"method":"status","params":{}})"},
        {"\xFF\xFE", R"({"id":1,"method":"status","params":{}})"},
        {" spaced secret ", R"({"auth":" spaced secret ","id":1,"method":"status","params":{}})"},
    };
    for (const Case& c : cases) {
        // Lives for one turn of the loop, so the variable is cleared before the next case and
        // before the length check after the loop.
        TokenScope token(c.token);
        ASSERT_TRUE(wallet_cli::rpc_call(node.addr(), "status", Value::object()).has_value());
        EXPECT_EQ(seen, c.line);
    }
    // The request for status without a token has 38 characters, as in the first case above. The
    // 39th byte is the line ending, which the text seen by the node does not include.
    EXPECT_EQ(wallet_cli::request_line("status", Value::object()).size(), 39U);
}

TEST(WalletRpcClient, ReplyShapes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string result;  // compact JSON of the result, or the failure's message
        bool ok;
    };
    // The text around the payload takes 26 bytes, so the whole reply is 16777184 + 26 = 16777210
    // bytes. That leaves room to pad it with spaces up to either side of the limit.
    const std::string big_payload(16'777'216 - 32, 'x');
    const std::string exact = R"({"result":")" + big_payload + R"(","error":null})";
    // The line feed counts towards the limit. Five spaces and a line feed bring the 16777210 bytes
    // to exactly 16777216, which is accepted, and a sixth space makes it one too many. The early
    // cases show that an error which is not text does not count as a refusal, and that a reply
    // without a result reads as null.
    const std::vector<Case> cases = {
        {"object result", reply(R"({"a":1})"), R"({"a":1})", true},
        {"error a number",
         R"({"error":5,"result":[1]})"
         "\n",
         "[1]", true},
        {"error an object",
         R"({"error":{"x":1},"result":true})"
         "\n",
         "true", true},
        {"no result",
         R"({"error":null})"
         "\n",
         "null", true},
        {"an array", "[1,2]\n", "null", true},
        {"a number", "7\n", "null", true},
        {"carriage return and spaces", "   " + reply("3").substr(0, reply("3").size() - 1) + "\r\n", "3", true},
        {"no line feed", R"({"result":"done"})", R"("done")", true},
        {"a second line is never read", reply("1") + "garbage\n", "1", true},
        {"refusal", reply("null", R"("unauthorized")"), "node error: unauthorized", false},
        {"refusal with control characters", reply("null", R"("bad\u001b[2J\nCaused by: fake")"),
         "node error: bad\xEF\xBF\xBD[2J\xEF\xBF\xBD"
         "Caused by: fake",
         false},
        {"closed at once", "", "node closed the connection without answering", false},
        {"half an object", R"({"result":)", "bad response from node: ", false},
        {"not UTF-8", "{\"result\":\"\xFF\"}\n", "node reply is not UTF-8", false},
        {"exactly the limit", exact + std::string(16'777'215 - exact.size(), ' ') + "\n", '"' + big_payload + '"',
         true},
        {"one byte over the limit", exact + std::string(16'777'216 - exact.size(), ' ') + "\n",
         "node reply exceeds 16777216 bytes", false},
    };
    for (const Case& c : cases) {
        FakeNode node([&](const std::string&) { return c.bytes; });
        auto r = wallet_cli::rpc_call(node.addr(), "status", Value::object());
        ASSERT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().message);
        if (c.ok) {
            // Writing the value back as compact text lets one string column describe results of
            // any type.
            EXPECT_EQ(codec::json::to_text(*r), c.result) << c.what;
        } else {
            // Compares just the start of the message, because the text after "bad response from
            // node: " comes from the parser and is not fixed here.
            EXPECT_EQ(r.error().message.substr(0, c.result.size()), c.result) << c.what;
            // A node's refusal may contain a line break followed by "Caused by:". The break is
            // replaced within the message, and the failure must carry no causes, so a node cannot
            // make its own text look like one.
            EXPECT_TRUE(r.error().causes.empty()) << c.what;
        }
    }
}

TEST(WalletRpcClient, UnreachableAndSilentNodes) {
    // Nothing is listening on the port just found, so the system refuses the connection at once
    // and no time-out is involved.
    const std::string addr = "127.0.0.1:" + std::to_string(wallet_cli_test::free_port());
    auto refused = wallet_cli::rpc_call(addr, "status", Value::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot reach corvantisd at " + addr + ": Connection refused (os error 111)");

    // The .invalid ending is reserved and does not resolve. What follows the address in the
    // message depends on the resolver, so the check stops at the prefix.
    auto unresolvable = wallet_cli::rpc_call("no-such-host.invalid:1", "status", Value::object());
    ASSERT_FALSE(unresolvable);
    EXPECT_EQ(unresolvable.error().message.rfind("cannot reach corvantisd at no-such-host.invalid:1: ", 0), 0U);

    // A node that never answers runs into the receive time-out.
    FakeNode silent([](const std::string&) {
        // The pause must outlast the receive time-out set in the call below. If it were shorter,
        // the client would see a closed connection and report that instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
        return std::string();
    });
    auto timed_out = wallet_cli::rpc_call(silent.addr(), "status", Value::object(), wallet_cli::RpcTimeouts{1, 1});
    ASSERT_FALSE(timed_out);
    // On Linux an expired receive time-out shows up as error 11. The message has no "cannot reach"
    // prefix, because the connection itself had succeeded.
    EXPECT_EQ(timed_out.error().message, "Resource temporarily unavailable (os error 11)");
}

TEST(WalletSync, PageRules) {
    wallet_test::Devnet chain;
    const crypto::WalletKeys miner = consensus::testing::wallet(9);
    chain.mine_n(miner.address(), 3);
    const std::vector<consensus::Block> all = chain.from(0);
    // Heights 0 and 2: the start is right but the second block is not the next one. The page after
    // it begins at height 1 when 0 was asked for, so it fails on its first block.
    const std::string gap = blocks_json({all[0], all[2]});
    const std::string late = blocks_json({all[1], all[2]});
    std::vector<consensus::Block> many;
    for (int i = 0; i < 129; ++i) {
        consensus::Block b = all[0];
        // Gives the copies heights 0 to 128 without a gap, so the page breaks no rule except the
        // one on its size.
        b.header.height = static_cast<std::uint64_t>(i);
        many.push_back(b);
    }
    std::vector<consensus::Block> top(1, all[0]);
    // The height after this one would wrap round to 0, so the sync has to stop with an error
    // instead of asking for the next page. The case also starts at UINT64_MAX, or the height check
    // would refuse the block first.
    top[0].header.height = UINT64_MAX;

    struct Case {
        const char* what;
        std::string status;
        std::string first_page;
        std::uint64_t from;
        std::string message;  // empty: the sync succeeds
    };
    // A node pruned at 500 may serve a scan from 500 but not one from 0, so the limit itself is
    // allowed. A pruned flag without a height, or one given as text, does not stop the sync.
    const std::vector<Case> cases = {
        {"pruned above the start", R"({"pruned":true,"prune_height":500})", "[]", 0,
         "node is pruned; bodies start at height 500. Cannot scan from 0. Point the wallet at an archive node (a "
         "seed) or the light API"},
        {"pruned at the start", R"({"pruned":true,"prune_height":500})", "[]", 500, ""},
        {"pruned height missing", R"({"pruned":true})", "[]", 0, ""},
        {"pruned given as text", R"({"pruned":"yes","prune_height":500})", "[]", 0, ""},
        {"status not an object", "[]", "[]", 0, ""},
        {"a skipped height", "{}", gap, 0, "non-contiguous RPC block page: expected height 1, got 2"},
        {"another start than asked", "{}", late, 0, "non-contiguous RPC block page: expected height 0, got 1"},
        {"129 blocks", "{}", blocks_json(many), 0, "node returned more than 128 blocks in one RPC page"},
        {"the last height", "{}", blocks_json(top), UINT64_MAX, "RPC block height overflow"},
        {"not blocks", "{}", R"([{"body":{}}])", 0, "missing field"},
        {"refusal", "{}", "", 0, "node error: this node is pruned; bodies start at height 9"},
    };
    for (const Case& c : cases) {
        FakeNode node([&](const std::string& r) {
            const std::string m = method_of(r);
            if (m == "status") return reply(c.status);
            // An empty first_page stands for a node that refuses the request. An empty list is
            // written as [] in the table, so the two do not collide.
            if (c.first_page.empty()) return reply("null", R"("this node is pruned; bodies start at height 9")");
            // The prepared page is served for the starting height alone. Other starts get an empty
            // list, so a sync that wrongly accepted the page would end and fail the check, not
            // loop.
            return reply(from_of(r) == c.from ? c.first_page : "[]");
        });
        TempDir t;
        write_file(t / "wallet.seed", kSeedHex);
        auto w = wallet::Wallet::open_at(t.path(), types::NetworkId::Devnet, "wallet.seed");
        ASSERT_TRUE(w);
        // Read after open_at, so that anything opening the wallet does to the file is not blamed
        // on the sync.
        const std::string before = read_file(t / "wallet.seed.outputs.json");
        auto r = wallet_cli::sync(*w, node.addr(), c.from);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().message);
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.what;
        // A refused page must leave no trace on disk, or the next sync would start from a position
        // that was never properly scanned.
        EXPECT_EQ(read_file(t / "wallet.seed.outputs.json"), before) << c.what;
    }
}

// The node's chain is checked on its status answer, before any block is
// asked for: a wallet never counts another network's coins as its own.
TEST(WalletSync, RefusesANodeOnAnotherChainBeforeAnyBlock) {
    // Works the hash out from the genesis document of the network, so the expected messages follow
    // any change to that document.
    const auto genesis = [](types::NetworkId n) {
        return consensus::genesis_hash_of(consensus::genesis_document(consensus::GenesisConfig::fair(n))).fmt();
    };
    const std::string devnet = genesis(types::NetworkId::Devnet);
    const std::string testnet = genesis(types::NetworkId::Testnet);
    // An empty argument leaves its member out altogether, which is how the table describes a node
    // that gives a genesis without a name.
    const auto status = [](const std::string& network, const std::string& g) {
        Value o = Value::object();
        if (!network.empty()) o.add_member("network", Value::string(network));
        if (!g.empty()) o.add_member("genesis", Value::string(g));
        return codec::json::to_text(o);
    };
    struct Case {
        const char* what;
        std::string status;
        std::string refusal;  // empty: the sync goes on to the blocks
    };
    const std::string other = "the node at {} is on a different chain: ";
    // The first case spells out the whole refusal, and the later ones give its start. The name and
    // the genesis must both match: a right name with a wrong hash is refused, and so is the
    // reverse. A node that gives neither is let through.
    const std::vector<Case> cases = {
        {"a devnet node", status("devnet", devnet),
         "devnet genesis " + devnet.substr(0, 12) + "\xE2\x80\xA6 where this testnet wallet expects " +
             testnet.substr(0, 12) + "\xE2\x80\xA6. Point --rpc at a testnet node or give the wallet's --network"},
        {"the right name, another genesis", status("testnet", devnet), "testnet genesis " + devnet.substr(0, 12)},
        {"the right genesis, another name", status("mainnet", testnet), "mainnet genesis " + testnet.substr(0, 12)},
        {"a genesis without a name", status("", devnet), "an unnamed network genesis " + devnet.substr(0, 12)},
        {"a testnet node", status("testnet", testnet), ""},
        {"a node that names neither", "{}", ""},
    };
    for (const Case& c : cases) {
        // Any method but status gets an empty list, so a node that passes the check has nothing to
        // scan and the command succeeds.
        FakeNode node([&](const std::string& r) { return reply(method_of(r) == "status" ? c.status : "[]"); });
        TempDir t;
        write_file(t / "wallet.seed", kSeedHex);
        const std::string dir = t.path().string();
        for (const char* command : {"sync", "rescan"}) {
            // Runs again for the second command in the same directory, so init must also succeed
            // when the seed and the outputs file are already there.
            ASSERT_EQ(run_wallet({"--datadir", dir, "--network", "testnet", "init"}).status, 0);
            const std::string before = read_file(t / "wallet.seed.outputs.json");
            // The node's count runs on across both commands, so each one is measured from where it
            // started.
            const std::size_t pages = node.count("get_blocks");
            const auto r = run_wallet({"--datadir", dir, "--network", "testnet", "--rpc", node.addr(), command});
            if (c.refusal.empty()) {
                EXPECT_EQ(r.status, 0) << c.what << " " << command << ": " << r.err;
                EXPECT_GT(node.count("get_blocks"), pages) << c.what;
                continue;
            }
            std::string expected = other;
            // Puts the node's address in place of the two characters {}. The port differs from
            // case to case, so the table cannot hold the finished text.
            expected.replace(expected.find("{}"), 2, node.addr());
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err.rfind("Error: " + expected + c.refusal, 0), 0U)
                << c.what << " " << command << ": " << r.err;
            // An unchanged count proves that the refusal came from the status answer alone and
            // that no page was requested.
            EXPECT_EQ(node.count("get_blocks"), pages) << c.what << " " << command;
            EXPECT_EQ(read_file(t / "wallet.seed.outputs.json"), before) << c.what << " " << command;
        }
    }
}

TEST(WalletSync, PagesUntilAnEmptyOneAndReportsWhatItFound) {
    wallet_test::Devnet chain;
    TempDir t;
    write_file(t / "wallet.seed", kSeedHex);
    const std::string dir = t.path().string();
    const std::string address = lines_of(run_wallet({"--datadir", dir, "address"}).out).at(0);
    auto payout = crypto::Address::decode(address);
    ASSERT_TRUE(payout);
    chain.mine_n(*payout, 3);  // heights 0 to 2
    // Short pages of one block each: only the empty page ends the fetching.
    FakeNode node([&](const std::string& r) {
        const std::string m = method_of(r);
        if (m == "status") return reply("{}");
        const std::uint64_t from = from_of(r);
        if (from > chain.tip()) return reply("[]");
        // Sends one block even when more are ready. A sync that took a page of fewer than 128
        // blocks for the last one would stop at height 0.
        return reply(blocks_json({chain.from(from).front()}));
    });
    const auto r = run_wallet({"--datadir", dir, "--rpc", node.addr(), "sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "scanned to height 2");
    EXPECT_EQ(lines[1], "new outputs.... 3");
    EXPECT_EQ(lines[2].rfind("balance........ ", 0), 0U);
    // Three pages start at heights 0, 1 and 2, and the fourth request, from height 3, gets the
    // empty page that ends the sync.
    EXPECT_EQ(node.count("get_blocks"), 4U);

    // A node below the wallet's position leaves the file alone.
    const std::string saved = read_file(t / "wallet.seed.outputs.json");
    // Has no blocks at any height, as a node that is still catching up would look to this wallet.
    // The wallet keeps its position at height 2 and reports nothing new.
    FakeNode behind([](const std::string& req) { return reply(method_of(req) == "status" ? "{}" : "[]"); });
    const auto again = run_wallet({"--datadir", dir, "--rpc", behind.addr(), "sync"});
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(lines_of(again.out).at(0), "scanned to height 2");
    EXPECT_EQ(lines_of(again.out).at(1), "new outputs.... 0");
    EXPECT_EQ(read_file(t / "wallet.seed.outputs.json"), saved);

    // Another chain under the saved anchor is refused when a page starts
    // at the anchor's height.
    wallet_test::Devnet other;
    other.mine_n(consensus::testing::wallet(3).address(), 4);
    // Opened again from disk to pick up the position that the sync command saved, here height 2,
    // together with the block it stands on.
    auto w = wallet::Wallet::open_at(t.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    FakeNode anchored([&](const std::string& req) {
        if (method_of(req) == "status") return reply("{}");
        const std::uint64_t from = from_of(req);
        if (from > other.tip()) return reply("[]");
        return reply(blocks_json(other.from(from)));
    });
    // Starting at 2 puts the first block of the page exactly at the saved position, where the
    // other chain has a different block.
    auto refused = wallet_cli::sync(*w, anchored.addr(), 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("the chain changed below the scan position: block 2 is now ", 0), 0U);
}

// Pages are scanned as they arrive, yet the wallet file ends as one scan
// of the whole gathered list leaves it; and a page that fails late, after
// earlier pages were scanned, still leaves the file as it was.
TEST(WalletSync, PageByPageEndsAsOneScanOfTheWholeList) {
    wallet_test::Devnet chain;
    TempDir paged, whole;
    write_file(paged / "wallet.seed", kSeedHex);
    write_file(whole / "wallet.seed", kSeedHex);
    const auto payout =
        crypto::Address::decode(lines_of(run_wallet({"--datadir", paged.path().string(), "address"}).out).at(0));
    ASSERT_TRUE(payout);
    chain.mine_n(*payout, 3);
    chain.mine_n(consensus::testing::wallet(4).address(), 2);
    chain.mine_n(*payout, 2);  // heights 0 to 6
    // Serves pages of at most page_size blocks. Pages that start at broken_from or later lose
    // their first block, and UINT64_MAX as broken_from means that no page is broken.
    const auto serve = [&chain](std::size_t page_size, std::uint64_t broken_from) {
        return [&chain, page_size, broken_from](const std::string& r) {
            if (method_of(r) == "status") return reply("{}");
            const std::uint64_t from = from_of(r);
            if (from > chain.tip()) return reply("[]");
            std::vector<consensus::Block> page = chain.from(from);
            if (page.size() > page_size) page.resize(page_size);
            // A page of one block is left whole, because removing its block would turn it into the
            // empty page that ends a sync without error.
            if (from >= broken_from && page.size() > 1) page.erase(page.begin());  // starts a height late
            return reply(blocks_json(page));
        };
    };
    {
        auto w = wallet::Wallet::open_at(paged.path(), types::NetworkId::Devnet, "wallet.seed");
        ASSERT_TRUE(w);
        const std::string fresh = read_file(paged / "wallet.seed.outputs.json");
        // With pages of two, the starts 0 and 2 are answered properly. The page from 4 should hold
        // heights 4 and 5 but begins at 5, so the failure comes after four blocks were already
        // scanned.
        FakeNode failing(serve(2, 4));
        auto refused = wallet_cli::sync(*w, failing.addr(), 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "non-contiguous RPC block page: expected height 4, got 5");
        EXPECT_EQ(read_file(paged / "wallet.seed.outputs.json"), fresh);
    }
    {
        // Opening the wallet anew takes its state from the file, so nothing the failed sync held
        // in memory can affect this run.
        auto w = wallet::Wallet::open_at(paged.path(), types::NetworkId::Devnet, "wallet.seed");
        ASSERT_TRUE(w);
        FakeNode node(serve(2, UINT64_MAX));
        auto added = wallet_cli::sync(*w, node.addr(), 0);
        ASSERT_TRUE(added) << added.error().message;
        // Three blocks and then two more were mined to this wallet. The two in between pay another
        // wallet and add nothing.
        EXPECT_EQ(*added, 5U);
        // Seven blocks in pages of two are asked for from 0, 2, 4 and 6, and the fifth request,
        // from 7, returns the empty page.
        EXPECT_EQ(node.count("get_blocks"), 5U);
    }
    auto one = wallet::Wallet::open_at(whole.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(one);
    const std::vector<consensus::Block> all = chain.from(0);
    // Scans the seven blocks in a single call. Both wallets have the same seed, so the two files
    // can differ only through the paging.
    ASSERT_TRUE(one->scan_blocks(all));
    EXPECT_EQ(read_file(paged / "wallet.seed.outputs.json"), read_file(whole / "wallet.seed.outputs.json"));
}

// With the node's tip known, several pages are asked for at once; the
// wallet must end exactly as a walk of one page at a time leaves it (a
// node naming no tip gets that walk), for full and short pages, a node
// that changes its chain during the sync, a growing tip, and a failure
// half way, which must leave the file as it was and name the first page
// that failed, whatever pages past it were already under way.
TEST(WalletSync, PagesInFlightEndAsOnePageAtATime) {
    TempDir seed_dir;
    write_file(seed_dir / "wallet.seed", kSeedHex);
    const auto own =
        crypto::Address::decode(lines_of(run_wallet({"--datadir", seed_dir.path().string(), "address"}).out).at(0));
    ASSERT_TRUE(own);
    // Mining hundreds of blocks would take most of a minute. A scan looks
    // at nothing but each block's height, header and body, so the chains
    // are one block of another wallet's at most heights and, at a few
    // spread over every page, this wallet's blocks, each once.
    wallet_test::Devnet mined;
    // Block 0 pays another wallet and serves as filler. Blocks 1 to 24 pay this wallet and are
    // handed out by index below.
    mined.mine(consensus::testing::wallet(4).address());
    mined.mine_n(*own, 24);
    const std::vector<consensus::Block> blocks = mined.from(0);
    // Builds a chain of the given length, placing this wallet's blocks at first_own and every so
    // many heights after it, starting with block next_own, until they run out. The remaining
    // heights are copies of block 0.
    const auto chain_of = [&](std::size_t length, std::uint64_t salt, std::size_t next_own, std::size_t first_own,
                              std::size_t every) {
        std::vector<consensus::Block> out;
        for (std::size_t h = 0; h < length; ++h) {
            const bool owned = h >= first_own && (h - first_own) % every == 0 && next_own < blocks.size();
            // Moving the index on with each use keeps an own block from appearing twice in one
            // chain.
            consensus::Block b = owned ? blocks[next_own++] : blocks[0];
            b.header.height = h;
            b.header.timestamp_unix += salt;  // another id on the other chain
            out.push_back(std::move(b));
        }
        return out;
    };
    // Own blocks sit at 3, 44 and so on up to 536, which uses blocks 1 to 14 and puts some of them
    // in every page, including the short last one.
    const std::vector<consensus::Block> chain = chain_of(542, 0, 1, 3, 41);
    // Takes the remaining blocks, 15 to 24, and places them from height 305 to 512. No own block
    // is shared with the first chain, so a sync that moves from one chain to the other does not
    // meet the same output twice.
    std::vector<consensus::Block> fork = chain_of(560, 1, 15, 305, 23);
    // The copy stops short of height 305, so it does not overwrite any of the fork's own blocks.
    std::copy(chain.begin(), chain.begin() + 300, fork.begin());  // shares heights 0 to 299
    const std::uint64_t tip = chain.size() - 1;

    // No page in this test starts at this height, so as a threshold or as an exact match it
    // switches the fault off.
    constexpr std::uint64_t kNone = UINT64_MAX;
    struct Case {
        const char* what;
        std::uint64_t tip;           // named in the status answer
        std::uint64_t fork_from;     // pages from here on come from the other chain
        std::uint64_t short_from;    // this page holds 100 blocks
        std::uint64_t refused_from;  // refused
        std::uint64_t broken_from;   // starts a height late
        bool same_requests;          // the pages asked are the same as one at a time asks
        std::string message;         // empty: the sync succeeds
    };
    // With a short page of 100 blocks at 256, the next page belongs at 356, yet one at 384 may
    // already be under way. Its answer must be dropped, even if it is a refusal, since a walk of
    // one page at a time goes from 356 to 484 and does not ask for 384. When two pages fail, the
    // one at the lower height decides the message, whichever answer arrives first.
    const std::vector<Case> cases = {
        {"full pages", tip, kNone, kNone, kNone, kNone, true, ""},
        {"a short page", tip, kNone, 256, kNone, kNone, false, ""},
        {"a refusal where a short page misplaced the next", tip, kNone, 256, 384, kNone, false, ""},
        {"the chain changes during the sync", tip, 384, kNone, kNone, kNone, true, ""},
        {"the tip grows during the sync", 200, kNone, kNone, kNone, kNone, true, ""},
        {"a refusal before a broken page", tip, kNone, kNone, 256, 384, false, "node error: busy"},
        {"a broken page before a refusal", tip, kNone, kNone, 384, 256, false,
         "non-contiguous RPC block page: expected height 256, got 257"},
        {"the last page refused", tip, kNone, kNone, 512, kNone, false, "node error: busy"},
    };
    for (const Case& c : cases) {
        struct Run {
            std::string file;
            std::string outcome;
            std::vector<std::uint64_t> asked;
            bool overlapped = false;
        };
        const auto run = [&](bool name_tip) {
            TempDir dir;
            write_file(dir / "wallet.seed", kSeedHex);
            // Requests are handled side by side, so the lock guards the set of starts seen and the
            // overlap flag. These locals are declared before the node and are therefore destroyed
            // after it, while its handler still refers to them.
            std::mutex mu;
            std::condition_variable arrived;
            std::set<std::uint64_t> seen;
            Run out;
            FakeNode node(
                [&](const std::string& r) {
                    if (method_of(r) == "status") {
                        // Naming the tip is what lets the sync ask ahead. Without it the same
                        // faults are met by a walk of one page at a time, whose result is the
                        // yardstick.
                        return reply(name_tip ? R"({"tip_height":)" + std::to_string(c.tip) + "}" : "{}");
                    }
                    const std::uint64_t from = from_of(r);
                    {
                        std::unique_lock lock(mu);
                        seen.insert(from);
                        arrived.notify_all();
                        // The second page is held back until the third is
                        // asked for: only a walk with pages in flight gets it.
                        if (name_tip && from == 128 && c.tip >= 400) {
                            // Waiting releases the lock, so the handler for height 256 can record
                            // its arrival. If that request does not come within ten seconds, the
                            // flag stays false and the page is sent anyway, so the test fails
                            // instead of hanging. A tip of 200 is left out because height 256 lies
                            // beyond it.
                            out.overlapped =
                                arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.contains(256); });
                        }
                    }
                    if (from == c.refused_from) return reply("null", R"("busy")");
                    // The choice depends on the start of the page alone, so the answer is the same
                    // in whatever order the requests arrive. The fork begins to differ at 300, and
                    // the pages from 384 on are taken from it.
                    const std::vector<consensus::Block>& served = from >= c.fork_from ? fork : chain;
                    if (from >= served.size()) return reply("[]");
                    // The last page holds what is left: from 512 the first chain has 30 blocks.
                    const std::size_t n = std::min<std::size_t>(served.size() - from, from == c.short_from ? 100 : 128);
                    std::vector<consensus::Block> page(served.begin() + static_cast<std::ptrdiff_t>(from),
                                                       served.begin() + static_cast<std::ptrdiff_t>(from + n));
                    if (from == c.broken_from) page.erase(page.begin());
                    return reply(blocks_json(page));
                },
                FakeNode::Serving::side_by_side);
            auto w = wallet::Wallet::open_at(dir.path(), types::NetworkId::Devnet, "wallet.seed");
            // An ASSERT would not compile here, because it returns without a value and this lambda
            // returns a Run.
            EXPECT_TRUE(w);
            const std::string before = read_file(dir / "wallet.seed.outputs.json");
            auto r = wallet_cli::sync(*w, node.addr(), 0);
            // Folding success and failure into one string lets a single comparison cover the
            // number of outputs added as well as the wording of an error.
            out.outcome = r ? "added " + std::to_string(*r) : r.error().message;
            out.file = read_file(dir / "wallet.seed.outputs.json");
            if (!r) EXPECT_EQ(out.file, before) << c.what;
            for (const std::string& q : node.requests()) {
                if (method_of(q) == "get_blocks") out.asked.push_back(from_of(q));
            }
            // Requests that run side by side may arrive in any order, so the starts are compared
            // as a sorted list. A page asked for twice would still show up.
            std::sort(out.asked.begin(), out.asked.end());
            return out;
        };
        const Run ahead = run(true);
        const Run single = run(false);
        EXPECT_EQ(ahead.outcome, single.outcome) << c.what;
        if (c.message.empty()) {
            EXPECT_EQ(ahead.outcome.rfind("added ", 0), 0U) << c.what << ": " << ahead.outcome;
        } else {
            EXPECT_EQ(ahead.outcome, c.message) << c.what;
        }
        EXPECT_EQ(ahead.file, single.file) << c.what;
        // Checked where the guessed starts turn out right. After a short page or a failure, the
        // sync may have asked for pages that the single walk does not reach.
        if (c.same_requests) EXPECT_EQ(ahead.asked, single.asked) << c.what;
        if (c.tip >= 400) EXPECT_TRUE(ahead.overlapped) << c.what;
        EXPECT_FALSE(single.overlapped) << c.what;
    }
}

TEST(WalletFollow, BatchesHeartbeatsAndTheEndOfTheStream) {
    wallet_test::Devnet chain;
    TempDir t;
    write_file(t / "wallet.seed", kSeedHex);
    auto w = wallet::Wallet::open_at(t.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    chain.mine_n(w->address(), 2);  // heights 0 and 1
    // Both strings are captured by reference. The node reads stream when the subscription arrives,
    // so assigning to it changes the next answer without a new node, and subscription keeps the
    // request for the check after the loop.
    std::string subscription;
    std::string stream;
    FakeNode node(chain_node(chain, [&](const std::string& r) {
        subscription = r;
        return stream;
    }));

    struct Case {
        const char* what;
        std::string lines;
        bool ok;
        std::string message;
    };
    // The one line in the table that announces blocks: heartbeat is false and a tip is named. It
    // makes the wallet sync a second time.
    const std::string batch = reply(R"({"heartbeat":false,"tip_height":1})");
    const std::vector<Case> cases = {
        {"heartbeat only", reply(R"({"heartbeat":true,"tip_height":1})"), true, ""},
        {"non-object and result-less lines", "[1]\n{\"error\":null}\n", true, ""},
        {"a batch", batch, true, ""},
        {"too many subscriptions", reply("null", R"("too many RPC subscriptions")"), false,
         "node error: too many RPC subscriptions"},
        {"not JSON", "{oops\n", false, "bad response from node: "},
    };
    for (const Case& c : cases) {
        stream = c.lines;
        const std::size_t statuses_before = node.count("status");
        wallet_cli_test::Captured out;
        // The call returns because the node closes the connection after its lines. The end of the
        // stream counts as success, while a refusal or a line that is not JSON is an error.
        auto r = wallet_cli::follow(*w, node.addr(), out.console());
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.what;
        }
        const auto lines = lines_of(out.out_text());
        // Even the cases that fail print the three opening lines, since the first catch-up comes
        // before the subscription is read.
        ASSERT_GE(lines.size(), 3U) << c.what;
        EXPECT_EQ(lines[2], "following tip \xE2\x80\x94 Ctrl+C to stop");
        EXPECT_EQ(lines.size(), 3U) << c.what;  // nothing new was found
        // One status for the first catch-up, one more per announced batch.
        const std::size_t syncs = node.count("status") - statuses_before;
        EXPECT_EQ(syncs, c.lines == batch ? 2U : 1U) << c.what;
    }
    // The subscription starts from height 1, the last one scanned, and not from the height after
    // it.
    EXPECT_EQ(subscription, R"({"id":1,"method":"scan_subscribe","params":{"from":1,"limit":256}})");

    // New outputs in a batch: the line with the batch's tip height.
    chain.mine_n(w->address(), 2);
    // The tip is now 3, as two more blocks joined heights 0 and 1. The node serves them at once
    // because it reads the chain by reference.
    stream = reply(R"({"heartbeat":false,"tip_height":3})");
    wallet_cli_test::Captured out;
    ASSERT_TRUE(wallet_cli::follow(*w, node.addr(), out.console()));
    // The first catch-up already finds them; a batch re-scans from 64 below.
    const auto lines = lines_of(out.out_text());
    EXPECT_EQ(lines.at(0), "initial scan... 2 new output(s), height 3");
    // No fourth line appears: the batch leads to another scan, but its outputs were already
    // counted and must not be reported again.
    EXPECT_EQ(lines.size(), 3U);

    chain.mine(w->address());
    chain.mine(w->address());
    // Announced before the first catch-up could see them: the node's tip
    // moves between the catch-up and the batch.
    bool grown = false;
    // The script flips this when the subscription comes in. Until then the node hides heights 4
    // and 5, so the first catch-up cannot find them.
    FakeNode later([&](const std::string& r) -> std::string {
        const std::string m = method_of(r);
        if (m == "scan_subscribe") {
            grown = true;
            return reply(R"({"heartbeat":false,"tip_height":5})");
        }
        const std::uint64_t tip = grown ? chain.tip() : 3;
        // Names no tip, so nothing in the status answer gives away the hidden blocks.
        if (m == "status") return reply("{}");
        const std::uint64_t from = from_of(r);
        // Returning here also keeps the subtraction below from wrapping, since from is at most tip
        // afterwards.
        if (from > tip) return reply("[]");
        std::vector<consensus::Block> page = chain.from(from);
        // Cuts the page at the pretended tip: from height 0 with tip 3 it keeps four blocks. The
        // chain reaches at least as far as tip, so this shortens the page and does not add empty
        // blocks.
        page.resize(static_cast<std::size_t>(tip - from + 1));
        return reply(blocks_json(page));
    });
    wallet_cli_test::Captured more;
    ASSERT_TRUE(wallet_cli::follow(*w, later.addr(), more.console()));
    const auto more_lines = lines_of(more.out_text());
    ASSERT_EQ(more_lines.size(), 4U);
    // Heights 4 and 5 bring one output each, and the batch reports them in one line under its tip
    // height. The balance that follows is left unchecked.
    EXPECT_EQ(more_lines[3].rfind("height 5  +2 output(s)  balance ", 0), 0U) << more_lines[3];
}

}  // namespace
