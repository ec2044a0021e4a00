// Payments between wallets on a devnet chain mined in-process: built by one
// wallet, validated and mined by the consensus engine, found by the other.
#include <gtest/gtest.h>

#include "devnet_chain.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Direction;
using wallet::Wallet;

// Two wallets trade payments over a real validating chain, and the tests read the outcome from
// balances and history. The usual path is create_payment_at, then recording the send, then
// net.mine with the transaction, then scan_blocks from scanned_to + 1 on each side. Recording
// comes before the sender's scan because that scan confirms or fails an entry that is already
// there. Wallet a owns the coins mined in SetUp, while c takes the later block rewards, so after
// setup the balances of a and b move only through payments.
constexpr std::uint64_t kMaturity = 10;

// Returns the first match, which is the newest because history is kept newest first, or null when
// there is none. The pointer refers into w.db.history, so fetch it again after a scan or a send
// changes that list.
const wallet::HistoryEntry* entry_of(const Wallet& w, Direction d) {
    for (const auto& h : w.db.history)
        if (h.direction == d) return &h;
    return nullptr;
}

std::size_t count_of(const Wallet& w, Direction d) {
    std::size_t n = 0;
    for (const auto& h : w.db.history) n += h.direction == d ? 1 : 0;
    return n;
}

class DevnetPayment : public ::testing::Test {
protected:
    // Wallet b scans the same blocks although none pays it: both wallets then stand at the tip,
    // and a later scan can start at scanned_to + 1 without a gap.
    void SetUp() override {
        // Past the binding fork (devnet 20), so payments carry every binding field.
        net.mine_n(a.address(), 22);
        auto found = a.scan_blocks(net.from(0));
        ASSERT_TRUE(found) << found.error().display();
        ASSERT_EQ(*found, 22u);
        ASSERT_TRUE(b.scan_blocks(net.from(0)));
    }

    Devnet net;
    Wallet a = memory_wallet(10);
    // The number picks the keys. A wallet made again from 11 can find what was paid to b, which
    // the forged-output test relies on.
    Wallet b = memory_wallet(11);
    Wallet c = memory_wallet(12);
};

TEST_F(DevnetPayment, FoundByRecipientConfirmedForSender) {
    const std::uint64_t before = a.balance();
    EXPECT_EQ(count_of(a, Direction::Mined), 22u);
    const std::uint64_t amount = 123'456'789;
    const std::uint64_t fee = 1'000;

    auto tx = a.create_payment_at(b.address(), amount, fee, "rent", net.tip(), kMaturity);
    ASSERT_TRUE(tx) << tx.error().display();
    ASSERT_TRUE(a.record_send_at(*tx, amount, "rent", 1'700'000'999));
    EXPECT_EQ(a.db.history.front().amount, amount);
    EXPECT_EQ(a.db.history.front().memo, "rent");
    EXPECT_EQ(a.db.history.front().fee, fee);
    // A pending send has no height; the sender's own scan fills it in once the block is seen.
    EXPECT_FALSE(a.db.history.front().height.has_value());
    // Inputs are held by the pending send at once.
    EXPECT_LE(a.balance(), before - amount - fee);

    // mine returns a reference to the chain's last block, so it is read here before another block
    // is mined.
    const consensus::Block& block = net.mine(c.address(), {*tx});
    const std::uint64_t height = block.header.height;

    auto found = b.scan_blocks(net.from(b.db.scanned_to + 1));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, 1u);
    EXPECT_EQ(b.balance(), amount);
    const wallet::HistoryEntry* received = entry_of(b, Direction::Received);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->amount, amount);
    EXPECT_EQ(received->memo, "rent");
    EXPECT_EQ(received->height, height);
    EXPECT_EQ(received->txid, hex(b.db.outputs[0].commit));
    EXPECT_EQ(b.db.scanned_to, height);
    EXPECT_EQ(b.db.scanned_tip, block.hash().fmt());

    ASSERT_TRUE(a.scan_blocks(net.from(a.db.scanned_to + 1)));
    const wallet::HistoryEntry* sent = entry_of(a, Direction::Sent);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->height, height);
    EXPECT_EQ(sent->timestamp, block.header.timestamp_unix);
    EXPECT_FALSE(sent->failed);
    // The change came back as an owned output without an entry of its own.
    EXPECT_EQ(count_of(a, Direction::Received), 0u);
    // Now the equality is exact. While the send was pending its inputs were held whole, so the
    // balance could be lower by the change as well; with the change back, only amount + fee =
    // 123,457,789 is gone.
    EXPECT_EQ(a.balance(), before - amount - fee);
    EXPECT_TRUE(a.check_scan_anchor(net.chain.blocks.back()));
}

TEST_F(DevnetPayment, ConflictingSpendFailsThePendingSend) {
    // A second copy of the same wallet spends the same coins elsewhere.
    const crypto::SecretBuffer state = a.export_state();
    auto copy = Wallet::import_own_state(crypto::as_text(state));
    ASSERT_TRUE(copy);

    auto to_b = a.create_payment_at(b.address(), 500'000'000, 1'000, "", net.tip(), kMaturity);
    ASSERT_TRUE(to_b);
    ASSERT_TRUE(a.mark_pending_spend(*to_b, 500'000'000, ""));
    auto to_c = copy->create_payment_at(c.address(), 400'000'000, 1'000, "", net.tip(), kMaturity);
    ASSERT_TRUE(to_c);
    // The conflict depends on this: both copies start from the same state and must pick the same
    // first coin. If they chose different coins, both payments could be mined and nothing would
    // fail.
    ASSERT_EQ(to_b->inputs[0].commit, to_c->inputs[0].commit);

    net.mine(c.address(), {*to_c});
    ASSERT_TRUE(a.scan_blocks(net.from(a.db.scanned_to + 1)));
    const wallet::HistoryEntry* sent = entry_of(a, Direction::Sent);
    ASSERT_NE(sent, nullptr);
    EXPECT_TRUE(sent->failed);
    EXPECT_FALSE(sent->height.has_value());
    // A failed send must drop out of the resend list, since its input is already spent on the
    // chain.
    EXPECT_TRUE(a.resendable().empty());
    for (const auto& o : a.db.outputs) {
        if (o.commit == to_b->inputs[0].commit.bytes) {
            EXPECT_TRUE(o.spent);
        }
    }

    // The mined block holds only the payment to c, so b scans it and still owns nothing.
    ASSERT_TRUE(b.scan_blocks(net.from(b.db.scanned_to + 1)));
    EXPECT_EQ(b.balance(), 0u);
}

// The recipient also spends in the block that pays it: the payment is still
// recorded as received; only the recipient's own change goes unrecorded.
TEST_F(DevnetPayment, PaymentInABlockWhereTheRecipientSpends) {
    auto to_b = a.create_payment_at(b.address(), 900'000'000, 1'000, "first", net.tip(), kMaturity);
    ASSERT_TRUE(to_b);
    ASSERT_TRUE(a.record_send_at(*to_b, 900'000'000, "first", 1));
    net.mine(c.address(), {*to_b});
    ASSERT_TRUE(b.scan_blocks(net.from(b.db.scanned_to + 1)));
    ASSERT_TRUE(a.scan_blocks(net.from(a.db.scanned_to + 1)));

    // The only coin b has was mined in the tip block, well short of kMaturity, and it can still be
    // spent: the maturity wait applies to mining rewards, not to ordinary payments.
    auto b_to_c = b.create_payment_at(c.address(), 300'000'000, 1'000, "onward", net.tip(), kMaturity);
    ASSERT_TRUE(b_to_c) << b_to_c.error().display();
    ASSERT_TRUE(b.record_send_at(*b_to_c, 300'000'000, "onward", 2));
    auto second = a.create_payment_at(b.address(), 200'000'000, 1'000, "second", net.tip(), kMaturity);
    ASSERT_TRUE(second);
    ASSERT_TRUE(a.record_send_at(*second, 200'000'000, "second", 3));
    // Both transactions go into one block, so a single scan must handle b's spent input, its
    // change and the new payment together.
    const consensus::Block& block = net.mine(c.address(), {*b_to_c, *second});

    auto found = b.scan_blocks(net.from(b.db.scanned_to + 1));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, 2u);  // the payment and the change
    ASSERT_EQ(count_of(b, Direction::Received), 2u);
    EXPECT_EQ(b.db.history[1].amount, 200'000'000u);  // newest first, after the sent entry
    EXPECT_EQ(b.db.history[1].memo, "second");
    EXPECT_EQ(b.db.history[1].height, block.header.height);
    const wallet::HistoryEntry* sent = entry_of(b, Direction::Sent);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->height, block.header.height);
    // That is 799,999,000: the change of 599,999,000 plus the second payment.
    EXPECT_EQ(b.balance(), 900'000'000u - 300'000'000u - 1'000u + 200'000'000u);
}

TEST_F(DevnetPayment, MemoIsCutAtACharacterBoundaryAndKeptAsSent) {
    // 63 bytes of ASCII and a two-byte character: 65 bytes.
    const std::string memo = std::string(63, 'm') + "\xC3\xA9";
    auto tx = a.create_payment_at(b.address(), 1'000, 1'000, memo, net.tip(), kMaturity);
    ASSERT_TRUE(tx);
    // The wallet gets the full memo here and must store the cut form itself, so that the sender's
    // history agrees with what the recipient reads. Cutting after 64 bytes would leave half of the
    // last character, so 63 remain. This call takes no timestamp, unlike record_send_at, and fills
    // one in.
    ASSERT_TRUE(a.mark_pending_spend(*tx, 1'000, memo));
    EXPECT_EQ(a.db.history.front().memo, std::string(63, 'm'));
    EXPECT_EQ(a.db.history.front().amount, 1'000u);
    EXPECT_NE(a.db.history.front().timestamp, 0u);
    net.mine(c.address(), {*tx});
    ASSERT_TRUE(b.scan_blocks(net.from(b.db.scanned_to + 1)));
    ASSERT_EQ(b.db.history.size(), 1u);
    EXPECT_EQ(b.db.history[0].memo, std::string(63, 'm'));
}

// A node that serves a forged output cannot make the wallet credit it.
TEST_F(DevnetPayment, OutputsWithoutValidProofOrSignatureAreNotCredited) {
    auto tx = a.create_payment_at(b.address(), 5'000, 0, "", net.tip(), kMaturity);
    ASSERT_TRUE(tx);
    const consensus::Block block = net.mine(c.address(), {*tx});
    // Starting at the output count means "not found", which the assertion after the loop catches.
    // The position is searched for with b's view key because the block also holds change and the
    // reward, in no assumed order.
    std::size_t paid = block.body.outputs.size();
    const crypto::ViewKey bview = crypto::ViewKey::from_keys(b.keys);
    for (std::size_t i = 0; i < block.body.outputs.size(); ++i) {
        if (crypto::stealth::scan_candidate(bview, crypto::stealth::ScanCandidate::from_output(block.body.outputs[i])))
            paid = i;
    }
    ASSERT_LT(paid, block.body.outputs.size());

    struct Case {
        const char* name;
        void (*spoil)(crypto::Output&);
    };
    const Case cases[] = {
        {"range proof", [](crypto::Output& o) { o.range_proof[100] ^= 1; }},
        {"sender signature", [](crypto::Output& o) { o.sender_sig.s[0] ^= 1; }},
    };
    for (const Case& k : cases) {
        Wallet fresh = memory_wallet(11);
        // The forged copy goes straight to the wallet and never through the chain, which leaves
        // the wallet's own checks as the only barrier. A bad output is skipped and the scan still
        // succeeds with a count of 0.
        consensus::Block forged = block;
        k.spoil(forged.body.outputs[paid]);
        auto found = fresh.scan_blocks(std::span(&forged, 1));
        ASSERT_TRUE(found) << k.name;
        EXPECT_EQ(*found, 0u) << k.name;
        EXPECT_TRUE(fresh.db.outputs.empty()) << k.name;
    }
    // The control case: the untouched block credits one output to an identical wallet, so the
    // zeros above come from the spoiled field and not from the setup.
    Wallet fresh = memory_wallet(11);
    auto found = fresh.scan_blocks(std::span(&block, 1));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 1u);
}

TEST_F(DevnetPayment, ImmatureCoinbaseIsNotSelected) {
    // Only the newest rewards are immature; a payment as large as the mature
    // ones still builds, one output more does not.
    std::uint64_t mature = 0;
    // With a tip of 22, a reward at height 12 counts (12 + 10 <= 22) and one at 13 does not. The
    // fee below is 0, so the whole sum can be paid out.
    for (const auto& o : a.db.outputs)
        if (o.height + kMaturity <= net.tip()) mature += o.value;
    EXPECT_TRUE(a.create_payment_at(b.address(), mature, 0, "", net.tip(), kMaturity));
    auto refused = a.create_payment_at(b.address(), mature + 1, 0, "", net.tip(), kMaturity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, wallet::WalletErrorKind::InsufficientFunds);
    // The form without a tip and maturity accepts the same amount, which shows that the refusal
    // came from immature coins and not from a lack of them.
    EXPECT_TRUE(a.create_payment(b.address(), mature + 1, 0, ""));
}

}  // namespace
