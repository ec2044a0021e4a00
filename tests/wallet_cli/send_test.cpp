// `send` against a scripted node: each kind of answer, what the user reads
// and what stays in the wallet file, and the pending send offered again by
// the next sync.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "wallet/devnet_chain.h"
#include "wallet/wallet.h"
#include "wallet_cli/chain_node.h"
#include "wallet_cli/cli_fixture.h"

namespace {

using codec::json::Value;
using wallet_cli_test::Answer;
using wallet_cli_test::FakeNode;
using wallet_cli_test::Funded;
using wallet_cli_test::kOtherSeedHex;
using wallet_cli_test::lines_of;
using wallet_cli_test::read_file;
using wallet_cli_test::reply;
using wallet_cli_test::run_wallet;
using wallet_cli_test::ScriptedNode;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

// Payee for most of these tests. Blocks mined later pay their reward to wallet(9) instead, so
// neither the payment nor a new reward comes back into the sender's balance and the expected
// totals stay simple.
std::string recipient() { return consensus::testing::wallet(5).address().encode(); }

// Each bad request goes through the same funded wallet, and the raw text of its file is compared
// after every attempt. One stray write would therefore also show up in all later cases.
TEST(WalletSend, RefusedBeforeAnythingIsWrittenOrSent) {
    Funded f;
    std::string typo = recipient();
    // Picks a replacement that always differs from the original character, so the address is still
    // well formed but its checksum no longer fits.
    typo[10] = typo[10] == 'a' ? 'b' : 'a';
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    // One coin is 100,000,000 darks. 184467440738 coins is the first whole amount past the 64-bit
    // limit, as 18446744073800000000 exceeds 18446744073709551615. With --darks the limit itself
    // still fits, and adding the fee is what overflows. The third case is wrong in both address
    // and amount, and pins that the address is judged first. The last one needs 1000 plus the
    // default fee of 0.001.
    const std::vector<Case> cases = {
        {{"--to", "cv1nothing", "--amount", "1"}, "recipient address rejected: malformed address"},
        {{"--to", typo, "--amount", "1"},
         "recipient address rejected: address checksum mismatch \xE2\x80\x94 check "
         "for a typo"},
        {{"--to", "cv1nothing", "--amount", "184467440738"}, "recipient address rejected: malformed address"},
        {{"--to", recipient(), "--amount", "184467440738"}, "amount overflow"},
        {{"--to", recipient(), "--amount", "18446744073709551615", "--darks"}, "amount overflow"},
        {{"--to", recipient(), "--amount", "0", "--darks", "--fee-darks", "0"}, "no inputs selected"},
        {{"--to", recipient(), "--amount", "1000"},
         "insufficient funds: have 72.00000000 CORVA, need 1000.00100000 CORVA"},
    };
    // The node would accept anything, so an empty offered list proves that the wallet itself
    // stopped the send.
    ScriptedNode n(f.chain, Answer::Accept);
    const std::string before = f.db();
    for (const Case& c : cases) {
        const auto r = f.send(n.node.addr(), c.options);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(f.db(), before) << c.err;
    }
    EXPECT_TRUE(n.offered.empty());

    // A data directory with nothing in it reports a zero balance rather than a missing file, and
    // the default fee is still added to what is needed.
    TempDir empty;
    const auto broke = run_wallet(
        {"--datadir", empty.path().string(), "--rpc", n.node.addr(), "send", "--to", recipient(), "--amount", "1"});
    EXPECT_EQ(broke.err, "Error: insufficient funds: have 0.00000000 CORVA, need 1.00100000 CORVA\n");
}

// Only a plain refusal releases the inputs. After a lost or odd answer the node may already hold
// the transaction, and freeing the inputs then could let them be spent a second time, so the
// payment stays pending although the command exits with 1.
TEST(WalletSend, EachAnswerOfTheNode) {
    struct Case {
        Answer answer;
        int status;
        std::string err;
        bool pending;  // otherwise released
    };
    const std::vector<Case> cases = {
        {Answer::Accept, 0, "", true},
        {Answer::Refuse, 1,
         "Error: the node refused the payment; nothing was sent\n\nCaused by:\n    node error: fee below relay floor\n",
         false},
        {Answer::UpperCaseTxid, 1, "Error: the node answered for a different transaction; the payment stays pending\n",
         true},
        {Answer::NoTxid, 1, "Error: the node answered for a different transaction; the payment stays pending\n", true},
        {Answer::Close, 1,
         "Error: no answer from the node; the payment stays pending and is offered again on the next sync\n\nCaused "
         "by:\n    node closed the connection without answering\n",
         true},
    };
    for (const Case& c : cases) {
        // A fresh wallet and chain for each case: a send left pending by the previous answer would
        // tie up inputs and change the balance compared below.
        Funded f;
        const std::string balance_before = f.balance();
        ScriptedNode n(f.chain, c.answer);
        const auto r = f.send(n.node.addr(), {"--to", recipient(), "--amount", "2", "--memo", "thanks"});
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        // Even the node that closes without answering has received the transaction, which gives a
        // txid to compare with the wallet's own record in every case.
        ASSERT_EQ(n.offered.size(), 1U);
        const std::string txid = n.offered[0].txid().fmt();
        if (c.status == 0) {
            const auto lines = lines_of(r.out);
            ASSERT_EQ(lines.size(), 6U);
            EXPECT_EQ(lines[0], "sent........... 2.00000000 CORVA");
            EXPECT_EQ(lines[1], "fee (burned)... 0.00100000 CORVA");
            EXPECT_EQ(lines[2], "txid........... " + txid);
            // The node's JSON answer is shown as it came, so key order and spacing matter here.
            EXPECT_EQ(lines[3], R"(node........... {"accepted":true,"txid":")" + txid + R"("})");
            EXPECT_EQ(lines[4], "");
            EXPECT_EQ(lines[5], "The transaction is in the mempool until a block is mined.");
        } else {
            EXPECT_TRUE(r.out.empty());
        }
        const wallet::WalletFile db = f.file();
        ASSERT_FALSE(db.history.empty());
        const wallet::HistoryEntry& entry = db.history.front();
        EXPECT_EQ(entry.txid, txid);
        EXPECT_EQ(entry.direction, wallet::Direction::Sent);
        // A height is set only once the send is found in a block, so both pending and released
        // entries lack one.
        EXPECT_FALSE(entry.height.has_value());
        // In darks: 100,000 is the 0.00100000 CORVA printed above.
        EXPECT_EQ(entry.fee, 100'000U);
        // Release sets both flags together, and the balance must then read exactly as before the
        // send.
        EXPECT_EQ(entry.failed, !c.pending);
        EXPECT_EQ(entry.quarantined, !c.pending);
        if (c.pending) {
            EXPECT_NE(f.balance(), balance_before);
        } else {
            EXPECT_EQ(f.balance(), balance_before);
        }
    }
}

// Here the transaction never leaves the wallet, so the saved file alone must hold enough to offer
// the same payment later.
TEST(WalletSend, NoListeningNodeLeavesThePaymentPendingAndTheNextSyncOffersIt) {
    Funded f;
    const std::string balance_before = f.balance();
    const std::string addr = "127.0.0.1:" + std::to_string(wallet_cli_test::free_port());
    const auto r = f.send(addr, {"--to", recipient(), "--amount", "150000000", "--darks"});
    EXPECT_EQ(r.status, 1);
    // The reason ends in the operating system's own text; 111 is the Linux number for a refused
    // connection.
    EXPECT_EQ(r.err,
              "Error: no answer from the node; the payment stays pending and is offered again on the next "
              "sync\n\nCaused by:\n    cannot reach corvantisd at " +
                  addr + ": Connection refused (os error 111)\n");
    const std::string pending_txid = f.file().history.front().txid;
    EXPECT_EQ(f.file().history.front().amount, 150'000'000U);

    // The node takes it now: it stays pending and is offered on every sync.
    ScriptedNode accepting(f.chain, Answer::Accept);
    // Acceptance by a node is not confirmation, so the second round must offer the send again: two
    // syncs, two offers.
    for (int round = 0; round < 2; ++round) {
        const auto s = run_wallet({"--datadir", f.dir.path().string(), "--rpc", accepting.node.addr(), "sync"});
        ASSERT_EQ(s.status, 0) << s.err;
    }
    ASSERT_EQ(accepting.offered.size(), 2U);
    // The stored transaction is sent again, not rebuilt; a new one would carry another txid and
    // could pay twice.
    EXPECT_EQ(accepting.offered[0].txid().fmt(), pending_txid);
    EXPECT_TRUE(f.file().history.front().is_pending_send());

    // Mined: the sync confirms it and offers it no more.
    wallet_test::Devnet& chain = f.chain;
    chain.mine(consensus::testing::wallet(9).address(), {accepting.offered[0]});
    const auto mined = run_wallet({"--datadir", f.dir.path().string(), "--rpc", accepting.node.addr(), "sync"});
    ASSERT_EQ(mined.status, 0) << mined.err;
    // Still two offers: the scan has to run before the offering step, or the mined payment would
    // go out a third time.
    EXPECT_EQ(accepting.offered.size(), 2U);
    EXPECT_EQ(f.file().history.front().txid, pending_txid);
    EXPECT_EQ(f.file().history.front().height, chain.tip());
}

TEST(WalletSend, ANodeThatRefusesAPendingSendOnSyncReleasesIt) {
    Funded f;
    const std::string balance_before = f.balance();
    ScriptedNode silent(f.chain, Answer::Close);
    ASSERT_EQ(f.send(silent.node.addr(), {"--to", recipient(), "--amount", "3"}).status, 1);
    EXPECT_NE(f.balance(), balance_before);

    ScriptedNode refusing(f.chain, Answer::Refuse);
    const auto s = run_wallet({"--datadir", f.dir.path().string(), "--rpc", refusing.node.addr(), "sync"});
    // Unlike send, sync succeeds when the node turns a payment down; the refusal shows only in the
    // history entry and the restored balance.
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(refusing.offered.size(), 1U);
    EXPECT_TRUE(f.file().history.front().failed);
    EXPECT_EQ(f.balance(), balance_before);
    // A released send is not offered again.
    ASSERT_EQ(run_wallet({"--datadir", f.dir.path().string(), "--rpc", refusing.node.addr(), "sync"}).status, 0);
    EXPECT_EQ(refusing.offered.size(), 1U);
}

// The block holding a pending send lands between the sync's fetch and its
// offer, and the node refuses the send it already has in a block.
TEST(WalletSend, ARefusalForAPaymentMinedMeanwhileConfirmsIt) {
    Funded f;
    ScriptedNode silent(f.chain, Answer::Close);
    ASSERT_EQ(f.send(silent.node.addr(), {"--to", recipient(), "--amount", "3"}).status, 1);
    const std::string txid = f.file().history.front().txid;

    ScriptedNode racing(f.chain, Answer::Refuse);
    wallet_test::Devnet& chain = f.chain;
    // The height the sync will have scanned to before it makes its offer.
    const std::uint64_t fetched = chain.tip();
    racing.on_offer = [&](const ledger::Transaction& tx) {
        // Mines on the first offer only. Once the tip has moved, a further offer would otherwise
        // put the same transaction into a second block.
        if (chain.tip() == fetched) chain.mine(consensus::testing::wallet(9).address(), {tx});
    };
    // A single sync has to settle this: a refusal may release the inputs only after the wallet has
    // looked for the payment in newer blocks.
    const auto s = run_wallet({"--datadir", f.dir.path().string(), "--rpc", racing.node.addr(), "sync"});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(racing.offered.size(), 1U);
    const wallet::HistoryEntry sent = f.file().history.front();
    EXPECT_EQ(sent.txid, txid);
    EXPECT_FALSE(sent.failed);
    EXPECT_EQ(sent.height, fetched + 1);
    // Twelve rewards of 6 less the 3 paid and the fee: the change is in.
    EXPECT_EQ(lines_of(f.balance()).at(0), "68.99900000 CORVA");
}

// A send released by an earlier wallet is confirmed by the first scan that
// meets its outputs in a block, and its inputs count as spent again.
TEST(WalletSend, AReleasedSendFoundInABlockIsConfirmed) {
    Funded f;
    ScriptedNode silent(f.chain, Answer::Close);
    ASSERT_EQ(f.send(silent.node.addr(), {"--to", recipient(), "--amount", "3"}).status, 1);
    const std::string after_send = f.balance();
    ScriptedNode refusing(f.chain, Answer::Refuse);
    ASSERT_EQ(run_wallet({"--datadir", f.dir.path().string(), "--rpc", refusing.node.addr(), "sync"}).status, 0);
    ASSERT_TRUE(f.file().history.front().failed);
    ASSERT_NE(f.balance(), after_send);

    f.chain.mine(consensus::testing::wallet(9).address(), {refusing.offered.at(0)});
    // The second round scans with no new block, and checks that confirmation is stable and the
    // spent inputs are not subtracted twice.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(run_wallet({"--datadir", f.dir.path().string(), "--rpc", refusing.node.addr(), "sync"}).status, 0);
        const wallet::HistoryEntry sent = f.file().history.front();
        EXPECT_FALSE(sent.failed);
        EXPECT_FALSE(sent.quarantined);
        EXPECT_EQ(sent.height, f.chain.tip());
        EXPECT_EQ(lines_of(f.balance()).at(0), "68.99900000 CORVA");
    }
    // The one offer is the refused one from before; neither a released nor a confirmed send is
    // offered.
    EXPECT_EQ(refusing.offered.size(), 1U);
}

// The memo comes from the sender, so the recipient's listing must not pass its control bytes to
// the terminal.
TEST(WalletOutputs, ListingWithMemosMadeSafeForTheTerminal) {
    Funded f;
    TempDir other;
    write_file(other / "wallet.seed", kOtherSeedHex);
    const std::string to = lines_of(run_wallet({"--datadir", other.path().string(), "address"}).out).at(0);
    ScriptedNode n(f.chain, Answer::Accept);
    ASSERT_EQ(f.send(n.node.addr(), {"--to", to, "--amount", "2", "--memo", "\x1b[31mred\x07"}).status, 0);
    f.chain.mine(consensus::testing::wallet(9).address(), {n.offered.at(0)});
    ASSERT_EQ(run_wallet({"--datadir", other.path().string(), "--rpc", n.node.addr(), "sync"}).status, 0);
    const auto listed = run_wallet({"--datadir", other.path().string(), "outputs"});
    ASSERT_EQ(listed.status, 0);
    const auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 1U);
    const wallet::WalletFile db = *wallet::WalletFile::deserialize(read_file(other / "wallet.seed.outputs.json"));
    std::string commit_hex;
    // Lower-case hex, high half of each byte first; the listing shows the first 16 digits, which
    // is 8 bytes.
    for (const std::uint8_t b : db.outputs.at(0).commit) {
        static constexpr char kDigits[] = "0123456789abcdef";
        commit_hex += kDigits[b >> 4];
        commit_hex += kDigits[b & 15];
    }
    const std::string height = std::to_string(f.chain.tip());
    // The height is padded to eight columns, so a two-digit height gets six spaces. Escape and
    // bell each become U+FFFD, while the harmless rest of the colour code, "[31m", stays as text.
    EXPECT_EQ(lines[0], "unspent   2.00000000 CORVA  height=" + height + std::string(8 - height.size(), ' ') + " " +
                            commit_hex.substr(0, 16) + "  memo: \xEF\xBF\xBD[31mred\xEF\xBF\xBD");

    // The sender's spent coinbase reads "spent " and keeps the columns.
    const auto mine = run_wallet({"--datadir", f.dir.path().string(), "--rpc", n.node.addr(), "sync"});
    ASSERT_EQ(mine.status, 0);
    const auto own = lines_of(run_wallet({"--datadir", f.dir.path().string(), "outputs"}).out);
    ASSERT_FALSE(own.empty());
    // rfind with position 0 tests for a prefix, leaving the commitment that follows unchecked.
    // After the 0 come seven spaces of padding and one separator.
    EXPECT_EQ(own[0].rfind("spent    6.00000000 CORVA  height=0        ", 0), 0U) << own[0];
}

}  // namespace
