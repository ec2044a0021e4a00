// Re-verification from genesis against a fake node serving a real devnet
// chain: the calls made, identity and readiness, the size limit, hostile
// pages, a bad block, and the confirmation of the tip at the end.
#include <gtest/gtest.h>

#include <functional>

#include "codec/json/writer.h"
#include "till/files.h"
#include "till/verify.h"
#include "till_fixture.h"

namespace {

using codec::json::Value;
using till_test::ChainNode;

// The blocks are built for keys_from(2) while view() scans with keys_from(1). The two differ,
// which is why a full rebuild is expected to give no rows.
const crypto::WalletKeys& payee() {
    static const crypto::WalletKeys keys = till_test::keys_from(2);
    return keys;
}

// Built once: three blocks, heights 0 to 2.
const consensus::Chain& three_blocks() {
    // The function-local static is built on the first call, so payee() is ready whenever it is
    // needed. The reference is const: a test that wants a changed chain or block copies it first.
    static const consensus::Chain chain = till_test::build_chain(3, payee().address());
    return chain;
}

crypto::ViewKey view() { return crypto::ViewKey::from_keys(till_test::keys_from(1)); }

// Returns the raw request texts in the order the fake node recorded them, so the tests also pin
// the member order and the id of each request.
std::vector<std::string> lines(const ChainNode& n) {
    std::vector<std::string> out;
    for (const auto& r : n.node.requests()) out.push_back(r.line);
    return out;
}

// The first status reports tip 2, so the scan asks from 0 with limit 2 - 0 + 1 = 3. A second
// status and a request for the single block at height 2 then confirm that the tip still stands.
TEST(TillChain, RebuildsAndConfirmsWithTheCallsInOrder) {
    ChainNode n(three_blocks());
    auto rebuilt = till::rebuild_chain(n.node.address(), view());
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(rebuilt->tip, 2u);
    EXPECT_EQ(rebuilt->chain.tip_hash(), three_blocks().tip_hash());
    // Equal tip hashes compare headers alone. The root shows that applying the blocks also led to
    // the same set of unspent outputs.
    EXPECT_EQ(rebuilt->chain.state.utxo_root(), three_blocks().state.utxo_root());
    EXPECT_TRUE(rebuilt->rows.empty());
    EXPECT_EQ(lines(n), (std::vector<std::string>{
                            R"({"id":1,"method":"status","params":{}})",
                            R"({"id":1,"method":"get_blocks","params":{"from":0,"limit":3}})",
                            R"({"id":1,"method":"status","params":{}})",
                            R"({"id":1,"method":"get_blocks","params":{"from":2,"limit":1}})",
                        }));
}

TEST(TillChain, ChainOfOneBlock) {
    // A copy is cut down, because three_blocks() is shared by the other tests. Blocks and headers
    // must be cut to the same length.
    consensus::Chain one = three_blocks();
    one.blocks.resize(1);
    one.headers.resize(1);
    ChainNode n(std::move(one));
    // The fake node's status speaks of its block list, not of the trimmed state.
    n.status_hook = [&](Value& s, int) {
        // The hook ignores the call number, so the opening and the confirming status both name
        // block 0 as the tip.
        s.add_member("tip", Value::string(three_blocks().blocks[0].hash().fmt()));
        s.add_member("tip_height", Value::u64(0));
    };
    auto rebuilt = till::rebuild_chain(n.node.address(), view());
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(rebuilt->tip, 0u);
    // With tip 0 the scan asks for 0 - 0 + 1 = 1 block from height 0. The confirmation asks for
    // the block at the tip, which is the same range, so requests 1 and 3 read alike.
    EXPECT_EQ(lines(n)[1], R"({"id":1,"method":"get_blocks","params":{"from":0,"limit":1}})");
    EXPECT_EQ(lines(n)[3], R"({"id":1,"method":"get_blocks","params":{"from":0,"limit":1}})");
}

TEST(TillChain, ShortPagesAreAskedAgainFromTheNextHeight) {
    ChainNode n(three_blocks());
    // Every page is cut to its first block. The scan then asks from 0 with limit 3, from 1 with
    // limit 2 and from 2 with limit 1: the limit is what remains up to the tip. The confirming
    // page holds one block already and is unchanged.
    n.page_hook = [](std::vector<consensus::Block>& page, std::uint64_t, std::uint64_t, int) { page.resize(1); };
    auto rebuilt = till::rebuild_chain(n.node.address(), view());
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    const auto seen = lines(n);
    // One status, three short pages, the second status and the confirming page make six requests.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1], R"({"id":1,"method":"get_blocks","params":{"from":0,"limit":3}})");
    EXPECT_EQ(seen[2], R"({"id":1,"method":"get_blocks","params":{"from":1,"limit":2}})");
    EXPECT_EQ(seen[3], R"({"id":1,"method":"get_blocks","params":{"from":2,"limit":1}})");
}

// One edit to the node's status reply and the whole error text it must lead to.
struct StatusCase {
    const char* name;
    std::function<void(Value&)> change;
    std::string message;
};

// Everything here must be settled by the first status, except the last case, which passes it and
// fails on the page. A wrong identity, a loading node, an unusable tip height and an unsuitable
// chain each have their own text or share one.
TEST(TillChain, FirstStatusRefusals) {
    const std::string MISMATCH = "Node identity or readiness mismatch";
    const std::string TOO_LONG = "Prototype needs an unpruned Devnet chain of at most 10000 blocks";
    const std::vector<StatusCase> cases = {
        {"testnet", [](Value& s) { s.add_member("network", Value::string("testnet")); }, MISMATCH},
        {"no network", [](Value& s) { s.add_member("network", Value::null()); }, MISMATCH},
        {"another genesis", [](Value& s) { s.add_member("genesis", Value::string(std::string(64, '0'))); }, MISMATCH},
        {"genesis in capitals",
         [](Value& s) {
             // The hash has the same value but other letters: the genesis is compared as text, so
             // capitals do not match.
             std::string g = s.find("genesis")->as_string();
             // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
             for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.add_member("genesis", Value::string(g));
         },
         MISMATCH},
        {"loading", [](Value& s) { s.add_member("loading", Value::boolean(true)); }, MISMATCH},
        {"no tip height", [](Value& s) { s.add_member("tip_height", Value::null()); }, "Missing tip"},
        {"negative tip height", [](Value& s) { s.add_member("tip_height", Value::i64(-1)); }, "Missing tip"},
        {"fractional tip height", [](Value& s) { s.add_member("tip_height", Value::f64(1.5)); }, "Missing tip"},
        {"tip height as text", [](Value& s) { s.add_member("tip_height", Value::string("2")); }, "Missing tip"},
        {"10001", [](Value& s) { s.add_member("tip_height", Value::u64(10'001)); }, TOO_LONG},
        {"pruned", [](Value& s) { s.add_member("pruned", Value::boolean(true)); }, TOO_LONG},
        // 10,000 passes the limit; this node then has no block 3 to give.
        {"10000", [](Value& s) { s.add_member("tip_height", Value::u64(10'000)); }, "Incomplete chain page"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChainNode n(three_blocks());
        n.status_hook = [&](Value& s, int call) {
            // Only the opening status is altered. A refusal therefore cannot come from the
            // confirming one, which would give a different text.
            if (call == 0) c.change(s);
        };
        auto rebuilt = till::rebuild_chain(n.node.address(), view());
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().message(), c.message);
    }
}

// The text "true" and the number 1 do not count as loading, so the rebuild goes through. The hook
// alters both status replies, which puts the confirmation to the same test.
TEST(TillChain, ReadinessTakesOnlyABooleanTrue) {
    for (Value loading : {Value::boolean(false), Value::string("true"), Value::u64(1)}) {
        ChainNode n(three_blocks());
        n.status_hook = [&](Value& s, int) { s.add_member("loading", loading); };
        auto rebuilt = till::rebuild_chain(n.node.address(), view());
        EXPECT_TRUE(rebuilt) << rebuilt.error().message();
    }
}

// One edit to the first page, which holds blocks 0, 1 and 2 before it, and the error text
// expected.
struct PageCase {
    const char* name;
    std::function<void(std::vector<consensus::Block>&)> change;
    std::string message;
};

TEST(TillChain, HostilePagesAreRefused) {
    consensus::Block tampered = three_blocks().blocks[1];
    // One flipped bit changes the header's hash while height, parent and body stay as they were,
    // leaving the proof of work as the thing that fails.
    tampered.header.nonce ^= 1;
    // The expected text is taken from the consensus code itself by applying the same block to a
    // separate chain, so this test does not repeat its wording. Block 0 must go in first, since
    // the tampered block has height 1.
    consensus::Chain probe = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    ASSERT_TRUE(probe.apply_block_inner(three_blocks().blocks[0], till::now_unix(), std::nullopt));
    // The body case below copies probe after this refusal, so it relies on a refused block leaving
    // the chain at height 0.
    auto refused = probe.apply_block_inner(tampered, till::now_unix(), std::nullopt);
    ASSERT_FALSE(refused);
    const std::string bad_pow = refused.error().message();

    // A page with no blocks or with 129 is refused for its size. A page of acceptable size is
    // refused when its heights do not run on from the one asked for up to the tip: 1, 2 and 0, 1,
    // 2, 2 and 0, 0, 2 all fail here. The last two cases have correct heights and fail in
    // consensus.
    const std::vector<PageCase> cases = {
        {"empty page", [](auto& p) { p.clear(); }, "Incomplete chain page"},
        {"129 blocks", [](auto& p) { p.assign(129, p.front()); }, "Incomplete chain page"},
        {"starts at another height", [](auto& p) { p.erase(p.begin()); }, "Chain changed during scan"},
        {"a block beyond the tip", [](auto& p) { p.push_back(p.back()); }, "Chain changed during scan"},
        {"a block repeated", [](auto& p) { p[1] = p[0]; }, "Chain changed during scan"},
        {"wrong proof of work", [&](auto& p) { p[1] = tampered; }, bad_pow},
        {"a body that is not the header's", [](auto& p) { std::swap(p[1].body, p[2].body); },
         [&] {
             // The swap puts the body of block 2 under the header of block 1. Block 1 is applied
             // before block 2, so its error is the one reported, and this lambda produces that
             // text from the same mixture.
             consensus::Chain c = probe;
             consensus::Block b = three_blocks().blocks[1];
             b.body = three_blocks().blocks[2].body;
             return c.apply_block_inner(b, till::now_unix(), std::nullopt).error().message();
         }()},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChainNode n(three_blocks());
        n.page_hook = [&](std::vector<consensus::Block>& page, std::uint64_t, std::uint64_t, int call) {
            // The edit is limited to the first page, so the refusal must come from the scan and
            // not from the confirming request.
            if (call == 0) c.change(page);
        };
        auto rebuilt = till::rebuild_chain(n.node.address(), view());
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().message(), c.message);
        EXPECT_EQ(n.status_calls, 1) << "the tip was confirmed after a refused page";
    }
}

// The scan itself succeeds in every case. Call 1 of a hook is the confirming status or the
// confirming page, and call 0 belongs to the opening status or the scan.
TEST(TillChain, ConfirmationAtTheEnd) {
    const std::string RETRY = "Chain changed or does not match its reported tip; retry";
    // The copy keeps height 2 but has another hash, as a rival block at the tip would.
    consensus::Block other_tip = three_blocks().blocks[2];
    other_tip.header.nonce ^= 1;
    // A null status or page leaves that side of the fake node unaltered.
    struct Case {
        const char* name;
        std::function<void(Value&, int)> status;
        std::function<void(std::vector<consensus::Block>&, int)> page;
        std::string message;  // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"the node grew meanwhile",
         [](Value& s, int call) {
             // Growth is accepted: 7 is not below the scanned tip 2, and the block at height 2 is
             // still the same. The next case reports 1, which is below 2, and must fail.
             if (call == 1) s.add_member("tip_height", Value::u64(7));
         },
         nullptr, ""},
        {"the tip moved back",
         [](Value& s, int call) {
             if (call == 1) s.add_member("tip_height", Value::u64(1));
         },
         nullptr, RETRY},
        {"another genesis afterwards",
         [](Value& s, int call) {
             if (call == 1) s.add_member("genesis", Value::string(std::string(64, 'a')));
         },
         nullptr, RETRY},
        {"another network afterwards",
         [](Value& s, int call) {
             if (call == 1) s.add_member("network", Value::string("mainnet"));
         },
         nullptr, RETRY},
        {"no tip height afterwards",
         [](Value& s, int call) {
             // The value equals the scanned tip but is a floating-point number, which is not taken
             // as a height. At this stage the answer is the retry text, where the first status
             // would give "Missing tip".
             if (call == 1) s.add_member("tip_height", Value::f64(2.0));
         },
         nullptr, RETRY},
        {"a reorganisation replaced the tip", nullptr,
         [&](std::vector<consensus::Block>& p, int call) {
             if (call == 1) p = {other_tip};
         },
         RETRY},
        {"no block at the tip any more", nullptr,
         [](std::vector<consensus::Block>& p, int call) {
             if (call == 1) p.clear();
         },
         RETRY},
        {"the first status named another tip",
         [](Value& s, int call) {
             // The height and identity of this status are good, so the scan runs to its end. Only
             // then can the named hash be compared with the rebuilt tip.
             if (call == 0) s.add_member("tip", Value::string(std::string(64, 'b')));
         },
         nullptr, RETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainNode n(three_blocks());
        if (c.status) n.status_hook = c.status;
        if (c.page) {
            // The adapter drops the range arguments that the cases do not use. It holds c by
            // reference, which is sound because n ends with the same loop pass.
            n.page_hook = [&](std::vector<consensus::Block>& page, std::uint64_t, std::uint64_t, int call) {
                c.page(page, call);
            };
        }
        auto rebuilt = till::rebuild_chain(n.node.address(), view());
        // An empty message marks the case that must succeed. The others stop at ASSERT_FALSE if
        // they succeed, before error() is read.
        if (c.message.empty()) {
            EXPECT_TRUE(rebuilt) << rebuilt.error().message();
        } else {
            ASSERT_FALSE(rebuilt);
            EXPECT_EQ(rebuilt.error().message(), c.message);
        }
    }
}

TEST(TillChain, TillSubcommandWithNoInvoicesStillVerifiesAndPrintsNothing) {
    till_test::TillHome home;
    std::filesystem::create_directory(home.invoices);
    ::chmod(home.invoices.c_str(), 0700);
    // Neither name is taken for an invoice: the run below ends with status 0 and reports nothing,
    // although "{}" has none of an invoice's members.
    till_test::write_file(home.invoices / ".stage-1-2", "{}");
    till_test::write_file(home.invoices / "notes.txt", "{}");
    ChainNode n(three_blocks());
    const auto r = till_test::run_till(home.args({"till", "--json"}, n.node.address()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // One page for the scan and one for the confirmation: the chain is verified even when there is
    // nothing to report on.
    EXPECT_EQ(n.page_calls, 2);

    // A bad block: the consensus text after "Error: ", and no report line.
    till_test::write_file(
        home.invoices / "a.json",
        R"({"reference":"a","amount_darks":1,"description":"","created_unix":1,"expires_unix":null})");
    ChainNode bad(three_blocks());
    bad.page_hook = [](std::vector<consensus::Block>& page, std::uint64_t, std::uint64_t, int) {
        // The confirming page may be empty, so front() is guarded. Changing the timestamp alters
        // the header that its proof of work covers.
        if (!page.empty()) page.front().header.timestamp_unix += 1;
    };
    const auto refused = till_test::run_till(home.args({"till"}, bad.node.address()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
    // The first line feed must be the last character, so the error is a single line. On an empty
    // text both sides would be npos and agree, which is why the prefix is checked first.
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1);

    // The invoices are read before the node is asked anything.
    ::chmod((home.invoices / "a.json").c_str(), 0640);
    ChainNode unasked(three_blocks());
    const auto unreadable = till_test::run_till(home.args({"till"}, unasked.node.address()));
    EXPECT_EQ(unreadable.status, 1);
    // Mode 0640 lets the group read the invoice, and that alone is enough for the refusal.
    EXPECT_EQ(unreadable.err, "Error: Use an owner-only file with one link\n");
    EXPECT_TRUE(unasked.node.requests().empty());
}

}  // namespace
