// Transaction admission: the refusals of each step in their order, the
// stateless cache, the pool answers and the desktop path's own texts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/devnet_fixture.h"
#include "consensus/mempool.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/admission.h"
#include "node/stateless_cache.h"

namespace {

using consensus::testing::coinbase_coin;
using consensus::testing::pay;
using consensus::testing::wallet;
using node::runtime::Admission;

// A node state with a given number of devnet blocks and no running node around it. The clock and
// the log are declared before the state because its initialiser uses them, and members are
// destroyed in reverse, so both outlive it.
struct Node {
    node::ManualClock clock;
    node_test::LogCapture log;
    std::shared_ptr<node::NodeState> state;
    explicit Node(std::size_t blocks) : state(peer_test::bare_state(clock.clocks(), log, blocks)) {}
    template <class F>
    auto locked(F&& f) {
        // The lock is held for as long as f runs and is released once its result is made. The auto
        // return type drops references, so what f returns is a copy that stays valid after the
        // lock is gone.
        node::PoisonLock lock(state->mu);
        return f(state->inner);
    }
};

// A payment from the coinbase of devnet block `height` (owned by wallet 3).
ledger::Transaction payment(std::size_t height, std::uint64_t amount = 1'000'000, std::uint64_t fee = 1'000'000) {
    // Heights count from 0, so height + 1 blocks are needed for index `height` to exist:
    // payment(0) spends the coinbase of the first block.
    const auto& blocks = node_test::devnet_blocks(height + 1);
    return pay(coinbase_coin(blocks[height], wallet(3)), wallet(3), wallet(5).address(), amount, fee);
}

// The coinbase of a block offered as if it were a transaction.
ledger::Transaction coinbase_as_tx(std::size_t height) {
    // The outputs and kernels are taken over as they are and no input is added, so the kernel
    // keeps its coinbase feature, and that is what the refusals look at.
    const auto& b = node_test::devnet_blocks(height + 1)[height];
    ledger::Transaction tx;
    tx.version = 2;
    tx.outputs = b.body.outputs;
    tx.kernels = b.body.kernels;
    return tx;
}

std::string hex_of(const crypto::Commitment& c) { return c.to_hex(); }

// Each case gets a node of its own, prepares the pool under the lock and compares the kind and the
// exact text of the answer. Where a transaction breaks one rule, the rest of it is left sound, so
// the text shows which step spoke.
TEST(Admission, AdmitRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::function<ledger::Transaction()> tx;
        std::function<void(node::NodeInner&, const ledger::Transaction&)> setup;
        Admission::Kind kind;
        std::string text;
    };
    const auto none = [](node::NodeInner&, const ledger::Transaction&) {};
    // Inserts straight into the pool without asking admission, so a transaction that admission
    // would refuse, such as the one paying a fee of 1, can be pooled as well.
    const auto pooled = [](node::NodeInner& n, const ledger::Transaction& tx) {
        ASSERT_EQ(n.mempool.insert_checked(tx, 1), consensus::InsertOutcome::Inserted);
    };
    // A node of 12 blocks holds heights 0 to 11, so the coinbase of block 12 is a coin it has
    // never seen. It is built ahead of the table because the expected text names its commitment.
    const ledger::Transaction unknown_coin = payment(12);
    const std::vector<Case> cases = {
        {"sound", 12, [] { return payment(0); }, none, Admission::Kind::Checked, ""},
        {"pooled", 12, [] { return payment(0); }, pooled, Admission::Kind::AlreadyPooled, ""},
        // From the size fork the relay floor applies, and it is answered
        // even for a pooled id.
        {"relay floor beats pooled", 40, [] { return payment(0, 1'000'000, 1); }, pooled, Admission::Kind::Rejected,
         "fee too low: this transaction pays 1 darks and needs at least 100000 (2 outputs)"},
        {"coinbase kernel", 12, [] { return coinbase_as_tx(1); }, none, Admission::Kind::Rejected,
         "coinbase transactions are not relayed"},
        {"stateless rule", 12,
         [] {
             // One flipped bit breaks the kernel signature while inputs, amounts and fee stay as
             // they were, so the refusal comes from the rules that need no chain state.
             auto tx = payment(0);
             tx.kernels[0].excess_sig.s[0] ^= 1;
             return tx;
         },
         none, Admission::Kind::Rejected, "invalid kernel excess signature"},
        {"unknown input", 12, [&] { return unknown_coin; }, none, Admission::Kind::Rejected,
         "ledger: input " + hex_of(unknown_coin.inputs[0].commit) + " does not exist in the UTXO set"},
        {"input signature", 12,
         [] {
             // The kernel is untouched here, so the stateless rules pass and the refusal comes
             // from checking the input against the coin it spends.
             auto tx = payment(0);
             tx.inputs[0].sig.s[0] ^= 1;
             return tx;
         },
         none, Admission::Kind::Rejected, "invalid input signature"},
        {"input key signature", 12,
         [] {
             // The input's first signature stays valid, so this reaches the check of the second
             // one, which has its own text.
             auto tx = payment(0);
             tx.inputs[0].key_sig->s[0] ^= 1;
             return tx;
         },
         none, Admission::Kind::Rejected, "invalid input key signature"},
    };
    for (const Case& c : cases) {
        Node node(c.blocks);
        const ledger::Transaction tx = c.tx();
        // The size is read after the setup and under the same lock, so it counts a transaction the
        // setup pooled: 1 for the pooled cases and 0 for the others.
        const std::size_t pooled_before = node.locked([&](node::NodeInner& n) {
            c.setup(n, tx);
            return n.mempool.size();
        });
        // Called with the lock released, unlike finish_admission and submit_tx, which these tests
        // call while holding it.
        const Admission a = node::runtime::admit_tx(*node.state, tx);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.text, c.text) << c.name;
        // Admission only answers; the caller inserts.
        node.locked([&](node::NodeInner& n) { EXPECT_EQ(n.mempool.size(), pooled_before) << c.name; });
    }
}

// The keys found in the UTXO set travel with the answer, one for the single input here, so that
// the second step can compare them with the chain as it is by then.
TEST(Admission, CheckedCarriesTheSpentKeys) {
    Node node(12);
    const ledger::Transaction tx = payment(0);
    const Admission a = node::runtime::admit_tx(*node.state, tx);
    ASSERT_EQ(a.kind, Admission::Kind::Checked) << a.text;
    node.locked([&](node::NodeInner& n) {
        // The size must be asserted before the index below is used. A failed ASSERT leaves just
        // this lambda, not the test.
        ASSERT_EQ(a.checked.spent_keys.size(), 1u);
        EXPECT_EQ(a.checked.spent_keys[0], n.chain.state.utxo.get(tx.inputs[0].commit)->output_pk);
    });
    // The wallet binds every input, so the key signatures were checked
    // although the binding fork (height 20) is still ahead.
    EXPECT_TRUE(a.checked.binding_checked);
}

// Each case admits a sound transaction, then edits it or the admission record before the second
// step. An edited kernel can still pass, as the one locked at height 12 does, so this step relies
// on the first for the kernel signature and looks again at locks, duplicates, maturity and keys.
TEST(Admission, FinishRechecksWhatTheChainDecides) {
    struct Case {
        const char* name;
        std::size_t coin_height;
        std::function<void(ledger::Transaction&, node::runtime::AdmittedTx&)> change;
        std::string text;  // empty: accepted
    };
    const auto& blocks = node_test::devnet_blocks(12);
    // The payments in this table spend other coinbases, so this output of block 1 is still
    // unspent, and adding it to a transaction must clash with the UTXO set.
    const crypto::Output& pooled_coinbase = blocks[1].body.outputs[0];
    const std::vector<Case> cases = {
        {"unchanged", 0, [](auto&, auto&) {}, ""},
        {"key count", 0, [](auto&, auto& a) { a.spent_keys.clear(); }, "ledger: invalid input signature"},
        {"coinbase kernel", 0, [](auto& tx, auto&) { tx.kernels[0].feature = crypto::KernelFeature::Coinbase; },
         "ledger: coinbase transaction offered to the mempool"},
        {"kernel locked above the next height", 0, [](auto& tx, auto&) { tx.kernels[0].lock_height = 13; },
         "ledger: kernel locked until height 13"},
        {"kernel locked at the next height", 0, [](auto& tx, auto&) { tx.kernels[0].lock_height = 12; }, ""},
        {"same input twice", 0,
         [](auto& tx, auto& a) {
             // The key is repeated along with the input. With two inputs and one key the count
             // check would answer first, and the double spend would not be reached.
             tx.inputs.push_back(tx.inputs[0]);
             a.spent_keys.push_back(a.spent_keys[0]);
         },
         "ledger: double spend within block"},
        {"immature coinbase", 5, [](auto&, auto&) {}, "ledger: immature coinbase: created at 5, spend attempted at 12"},
        {"mature at exactly ten blocks", 2, [](auto&, auto&) {}, ""},
        {"other key", 0, [](auto&, auto& a) { a.spent_keys[0][0] ^= 1; }, "ledger: invalid input signature"},
        {"key signatures skipped", 0, [](auto&, auto& a) { a.binding_checked = false; },
         "ledger: invalid input key signature"},
        {"output already unspent", 0, [&](auto& tx, auto&) { tx.outputs.push_back(pooled_coinbase); },
         "ledger: duplicate output commitment " + hex_of(pooled_coinbase.commit)},
    };
    for (const Case& c : cases) {
        // With heights 0 to 11 present, the next block is 12. A kernel locked until 13 is refused
        // and one locked until 12 passes; a coinbase from block 5 is 7 blocks old and refused, one
        // from block 2 is exactly 10 and passes.
        Node node(12);
        ledger::Transaction tx = payment(c.coin_height);
        Admission a = node::runtime::admit_tx(*node.state, tx);
        // This holds for the coinbase of block 5 too: the first step lets an immature coin
        // through, and the second one refuses it.
        ASSERT_EQ(a.kind, Admission::Kind::Checked) << c.name << ": " << a.text;
        c.change(tx, a.checked);
        const auto fin =
            node.locked([&](node::NodeInner& n) { return node::runtime::finish_admission(n, tx, a.checked); });
        if (c.text.empty()) {
            // The streamed text is evaluated when the check fails, so error() is not called on a
            // result that holds a value.
            EXPECT_TRUE(fin.has_value()) << c.name << ": " << fin.error();
        } else {
            ASSERT_FALSE(fin.has_value()) << c.name;
            EXPECT_EQ(fin.error(), c.text) << c.name;
        }
    }
}

// The chain moves on between the two steps: a block that spends the same coin is applied, and the
// admission record from before it must not carry the transaction into the pool.
TEST(Admission, AnInputSpentBetweenTheTwoStepsIsRefused) {
    Node node(12);
    const ledger::Transaction tx = payment(0);
    const Admission a = node::runtime::admit_tx(*node.state, tx);
    ASSERT_EQ(a.kind, Admission::Kind::Checked) << a.text;
    node.locked([&](node::NodeInner& n) {
        consensus::Block b = consensus::testing::mine_next(n.chain, wallet(7).address(), {tx});
        // Read before the call below, because the order in which arguments are evaluated is
        // unspecified and the block may already have been moved from.
        const std::uint64_t stamped = b.header.timestamp_unix;
        ASSERT_TRUE(n.chain.apply_block_inner(std::move(b), stamped, std::nullopt));
        const auto fin = node::runtime::finish_admission(n, tx, a.checked);
        ASSERT_FALSE(fin.has_value());
        EXPECT_EQ(fin.error(), "ledger: input " + hex_of(tx.inputs[0].commit) + " does not exist in the UTXO set");
        // The check for entries already in the pool must agree, or a payment that the block has
        // just confirmed would count as still valid.
        EXPECT_FALSE(node::runtime::mempool_entry_still_ok(n.chain, tx));
    });
}

TEST(Admission, FailedStatelessVerdictsAreRemembered) {
    Node node(12);
    ledger::Transaction bad = payment(0);
    bad.kernels[0].excess_sig.s[0] ^= 1;
    EXPECT_EQ(node::runtime::admit_tx(*node.state, bad).text, "invalid kernel excess signature");
    // The cache keeps a bare pass or fail, not the reason, so the second answer has a general text
    // in place of the first one's exact rule.
    EXPECT_EQ(node::runtime::admit_tx(*node.state, bad).text, "transaction failed verification before");

    // A recorded failure is believed without running the rules: a sound
    // transaction under a failed key is refused.
    const ledger::Transaction good = payment(1);
    // The tag and the false binding flag must match what admission uses for this node of 12
    // blocks. With either one different, the verdict planted below would not be found and the
    // sound transaction would pass.
    const auto key = node::runtime::stateless_key("corvantis:devnet:v8", false, good);
    ASSERT_TRUE(key.has_value());
    node.state->stateless_cache->record(*key, false);
    EXPECT_EQ(node::runtime::admit_tx(*node.state, good).text, "transaction failed verification before");
    // A pass is kept too, and re-recording keeps one entry per key.
    node.state->stateless_cache->record(*key, true);
    EXPECT_EQ(node::runtime::admit_tx(*node.state, good).kind, Admission::Kind::Checked);
    // One entry for the broken transaction and one for the sound one, whose verdict was recorded
    // as false, then overwritten with true.
    EXPECT_EQ(node.state->stateless_cache->size(), 2u);
}

// Pins the byte layout of the key, then changes the binding flag, the network and the transaction
// one at a time. If one of them were left out of the hash, a verdict reached under one set of
// rules would answer for another.
TEST(Admission, CacheKeyCoversNetworkBindingAndText) {
    const ledger::Transaction tx = payment(0);
    // The key's bytes, put together here by hand.
    std::string text = codec::json::to_text(tx);
    std::string bytes = "corvantis:stateless-verdict:v1";
    const std::string tag = "corvantis:devnet:v8";
    // The tag's length as a 64-bit little-endian number: 19 characters give one byte of 19 and
    // seven zero bytes. The prefix keeps the end of the tag from running into what follows.
    bytes.push_back(static_cast<char>(tag.size()));
    bytes.append(7, '\0');
    bytes += tag;
    // The binding flag as one byte, 1 here to match the true passed to stateless_key below.
    bytes.push_back('\1');
    bytes += text;
    types::Hash256 expected;
    crypto_hash_sha256(expected.bytes.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(*node::runtime::stateless_key(tag, true, tx), expected);

    EXPECT_NE(*node::runtime::stateless_key(tag, false, tx), expected);
    EXPECT_NE(*node::runtime::stateless_key("corvantis:testnet:v8", true, tx), expected);
    ledger::Transaction other = tx;
    other.kernels[0].excess_sig.s[0] ^= 1;
    EXPECT_NE(*node::runtime::stateless_key(tag, true, other), expected);
}

TEST(Admission, CacheEvictsExactlyTheOldestKey) {
    node::runtime::StatelessCache cache;
    // Spreads i over four bytes, lowest first, so different numbers give different keys: 258 puts
    // 2 in byte 8 and 1 in byte 9.
    const auto key = [](std::uint32_t i) {
        types::Hash256 k;
        for (std::size_t b = 0; b < 4; ++b) k.bytes[b + 8] = static_cast<std::uint8_t>(i >> (8 * b));
        return k;
    };
    // Fills the cache exactly to its limit without an eviction. Even keys hold a pass and odd ones
    // a fail, so a lookup also shows that the verdict belongs to its key.
    for (std::uint32_t i = 0; i < node::runtime::kStatelessCacheCap; ++i) cache.record(key(i), i % 2 == 0);
    EXPECT_EQ(cache.size(), node::runtime::kStatelessCacheCap);
    // Re-recording an old key moves nothing.
    cache.record(key(0), false);
    // One key over the limit. Key 0 was recorded again just before but keeps its place as the
    // oldest, so it goes and key 1 stays.
    cache.record(key(node::runtime::kStatelessCacheCap), true);
    EXPECT_EQ(cache.size(), node::runtime::kStatelessCacheCap);
    EXPECT_FALSE(cache.lookup(key(0)).has_value());
    EXPECT_EQ(cache.lookup(key(1)), std::optional<bool>(false));
    EXPECT_EQ(cache.lookup(key(2)), std::optional<bool>(true));
    EXPECT_EQ(cache.lookup(key(node::runtime::kStatelessCacheCap)), std::optional<bool>(true));
}

TEST(Admission, PoolAnswers) {
    Node node(12);
    const ledger::Transaction tx = payment(0);
    const std::string id = tx.txid().fmt();
    // The node has no peer: what the relay would start is left unstarted.
    node::WriterStarts sends;
    // The call expects the caller to hold the node lock. Clang's thread safety analysis does not
    // see through locked() that it is held, so it is switched off for the lambda.
    node.locked([&](node::NodeInner&) NO_THREAD_SAFETY_ANALYSIS {
        auto first = node::runtime::submit_checked_tx(*node.state, tx, sends);
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(*first, id);
    });
    // The embargo list is emptied first, so an entry found afterwards could only come from the
    // repeated submission.
    node.locked([&](node::NodeInner& n) NO_THREAD_SAFETY_ANALYSIS {
        // Already pooled: the id again, and no second relay.
        n.stem_embargo.clear();
        EXPECT_EQ(node::runtime::submit_checked_tx(*node.state, tx, sends).value_or(""), id);
        EXPECT_TRUE(n.stem_embargo.empty());
        // The same coin with another amount gives another txid, so the answer comes from the
        // conflict over the input and not from the id being known.
        const ledger::Transaction rival = payment(0, 2'000'000);
        EXPECT_EQ(node::runtime::submit_checked_tx(*node.state, rival, sends).error(),
                  "another pending transaction already spends one of these inputs");
    });
    node.locked([&](node::NodeInner& n) NO_THREAD_SAFETY_ANALYSIS {
        const ledger::Transaction filler = payment(2);
        // One transaction is stored under made-up ids, directly in the map, which brings the count
        // to the limit without building and signing that many payments.
        for (std::size_t i = n.mempool.size(); i < consensus::MEMPOOL_MAX_TXS; ++i) {
            n.mempool.txs.emplace("filler" + std::to_string(i), filler);
        }
        // Block 1's coin is spent by neither the pooled payment nor the filler, so the full pool
        // is the one reason left to refuse.
        EXPECT_EQ(node::runtime::submit_checked_tx(*node.state, payment(1), sends).error(),
                  "this node's mempool is full; try again shortly");
    });
}

// submit_tx checks and inserts in one call under the lock, and its refusals begin with "ledger: ",
// also where admit_tx gives a bare text for the same fault.
TEST(Admission, DesktopPathWrapsItsRefusals) {
    struct Case {
        const char* name;
        std::function<ledger::Transaction()> tx;
        bool pool_first;
        std::string text;  // empty: accepted with the txid
    };
    const std::vector<Case> cases = {
        {"sound", [] { return payment(0); }, false, ""},
        {"pooled is checked again and answered", [] { return payment(0); }, true, ""},
        {"coinbase kernel", [] { return coinbase_as_tx(1); }, false,
         "ledger: coinbase transaction offered to the mempool"},
        {"stateless rule",
         [] {
             // The same broken kernel as in the admission table, but here the text also names the
             // transaction's position, as for a list holding this one.
             auto tx = payment(0);
             tx.kernels[0].excess_sig.s[0] ^= 1;
             return tx;
         },
         false, "ledger: transaction 0: invalid kernel excess signature"},
        {"input signature",
         [] {
             auto tx = payment(0);
             tx.inputs[0].sig.s[0] ^= 1;
             return tx;
         },
         false, "ledger: invalid input signature"},
        {"immature coinbase", [] { return payment(5); }, false,
         "ledger: immature coinbase: created at 5, spend attempted at 12"},
    };
    for (const Case& c : cases) {
        Node node(12);
        const ledger::Transaction tx = c.tx();
        node.locked([&](node::NodeInner& n) NO_THREAD_SAFETY_ANALYSIS {
            if (c.pool_first) {
                ASSERT_EQ(n.mempool.insert_checked(tx, 1), consensus::InsertOutcome::Inserted);
            }
            node::WriterStarts sends;
            auto r = node::runtime::submit_tx(*node.state, tx, sends);
            if (c.text.empty()) {
                ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
                EXPECT_EQ(*r, tx.txid().fmt()) << c.name;
                // One entry in both accepted cases: a new payment is added, and one pooled
                // beforehand is answered with its id and not stored twice.
                EXPECT_EQ(n.mempool.size(), 1u) << c.name;
            } else {
                ASSERT_FALSE(r.has_value()) << c.name;
                EXPECT_EQ(r.error(), c.text) << c.name;
                EXPECT_EQ(n.mempool.size(), 0u) << c.name;
            }
        });
    }
}

}  // namespace
