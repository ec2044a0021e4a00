// Coin selection, the payment builder's refusals and the books kept on
// pending sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Wallet;
using wallet::WalletErrorKind;

// The address is built once, on the first call, and then handed out by reference. The number 200
// differs from the 20 to 24 that the sending wallets here are made with, so a payment goes to
// another wallet and not back to its sender.
const crypto::Address& payee() {
    static const crypto::Address a = memory_wallet(200).address();
    return a;
}

// Keeps the transaction's own input order, so a comparison with a list checks which coins were
// picked and also the order they were picked in.
std::vector<wallet::Bytes32> inputs_of(const ledger::Transaction& tx) {
    std::vector<wallet::Bytes32> out;
    for (const auto& in : tx.inputs) out.push_back(in.commit.bytes);
    return out;
}

// Six hundred coins of value 1 put the wallet past the input limit while its total stays small, so
// one wallet can reach all four refusals.
TEST(PaymentBuilding, Refusals) {
    Wallet w = memory_wallet(20);
    for (int i = 0; i < 600; ++i) {
        // The second argument must fit in a byte, so it wraps at 250. The third keeps counting, so
        // outputs that share a second argument still differ in the third.
        w.db.outputs.push_back(fake_output(1, static_cast<std::uint8_t>(i % 250), static_cast<std::uint64_t>(i)));
    }
    struct Case {
        const char* name;
        std::uint64_t amount;
        std::uint64_t fee;
        std::string message;
    };
    // UINT64_MAX plus a fee of 1 would wrap to 0, so the sum has to be checked before coins are
    // chosen. With coins of 1, 513 needs 513 inputs, one above the limit, although the balance of
    // 600 covers it. An amount of 700 would also pass the limit, but the balance cannot meet it,
    // and the shortage is what gets reported.
    const std::vector<Case> cases = {
        {"sum overflows", UINT64_MAX, 1, "amount overflow"},
        {"nothing to pay", 0, 0, "no inputs selected"},
        {"more than 512 inputs", 513, 0,
         "This payment would need more than 512 coins (inputs), the most one transaction may spend. Your balance is "
         "spread over many small outputs, such as mining rewards. Send a smaller amount first, or send several "
         "payments in parts."},
        {"not enough", 700, 0, "insufficient funds: have 0.00000600 CORVA, need 0.00000700 CORVA"},
    };
    for (const Case& c : cases) {
        auto tx = w.create_payment(payee(), c.amount, c.fee, "");
        ASSERT_FALSE(tx) << c.name;
        // The whole text is compared, so rewording a refusal in the wallet means changing it here
        // too.
        EXPECT_EQ(tx.error().message(), c.message) << c.name;
    }
}

// Each of the six outputs stands for one selection rule. Later lines refer to them by index, so
// the order of the pushes matters.
TEST(PaymentBuilding, SelectionOrderAndExclusions) {
    Wallet w = memory_wallet(21);
    w.db.outputs.push_back(owned_output(w, 50));   // 0
    w.db.outputs.push_back(owned_output(w, 80));   // 1
    w.db.outputs.push_back(owned_output(w, 80));   // 2, equal to 1 and later
    w.db.outputs.push_back(owned_output(w, 500));  // 3, reserved
    w.db.outputs.push_back(owned_output(w, 400));  // 4, held by a pending send
    w.db.outputs.push_back(owned_output(w, 300, 100, true));  // 5, coinbase at 100
    // Reservations are kept as hex text of the commitment and matched as text, in the lower case
    // that hex() gives.
    w.db.reserved.push_back(hex(w.db.outputs[3].commit));
    // An entry in capitals matches nothing.
    std::string upper = hex(w.db.outputs[1].commit);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w.db.reserved.push_back(upper);
    wallet::HistoryEntry pending;
    pending.direction = wallet::Direction::Sent;
    // A sent entry with no height is still pending, and the commitments it lists are held back
    // from selection.
    pending.spent_commits.push_back(w.db.outputs[4].commit);
    w.db.history.push_back(pending);

    // Largest first; of two equal values the earlier output.
    auto tx = w.create_payment_at(payee(), 100, 0, "", 159, 60);
    ASSERT_TRUE(tx) << tx.error().display();
    // At height 159 the 500 is reserved, the 400 is held and the coinbase is too young. The first
    // 80 does not cover 100, the second brings the sum to 160, and the 50 is not needed. Output 1
    // is picked in spite of its reservation in capitals.
    EXPECT_EQ(inputs_of(*tx), (std::vector<wallet::Bytes32>{w.db.outputs[1].commit, w.db.outputs[2].commit}));
    // One output pays the 100 and the other returns the change of 60.
    EXPECT_EQ(tx->outputs.size(), 2u);

    // Mature at 160: the coinbase output now leads.
    auto mature = w.create_payment_at(payee(), 100, 0, "", 160, 60);
    ASSERT_TRUE(mature);
    // The coinbase from height 100 may be spent from 100 + 60 = 160, and its 300 covers the
    // payment alone.
    EXPECT_EQ(inputs_of(*mature), (std::vector<wallet::Bytes32>{w.db.outputs[5].commit}));

    // Reserved and pending outputs stay out even when that makes it fail.
    auto refused = w.create_payment_at(payee(), 600, 0, "", 160, 60);
    ASSERT_FALSE(refused);
    // What counts as available is 300 + 80 + 80 + 50 = 510. The reserved 500 and the held 400 are
    // left out of the reported figure as well as out of the selection.
    EXPECT_EQ(refused.error().message(), "insufficient funds: have 0.00000510 CORVA, need 0.00000600 CORVA");
}

TEST(PaymentBuilding, ExactFundsStillMakeChangeAndTheOffsetFollowsTheFork) {
    Wallet w = memory_wallet(22);
    w.db.outputs.push_back(owned_output(w, 1'000));
    // 900 plus the fee of 100 uses up the coin of 1,000 exactly, so the change is zero.
    auto exact = w.create_payment(payee(), 900, 100, "");
    ASSERT_TRUE(exact);
    // The change output is made even when it is worth nothing, so the count stays at two.
    EXPECT_EQ(exact->outputs.size(), 2u);
    EXPECT_FALSE(exact->kernel_offset.has_value());
    EXPECT_EQ(exact->kernels[0].fee_darks, 100u);

    // An amount of zero is accepted when there is a fee, since the fee still needs an input. Zero
    // for both is refused in the test above.
    auto fee_only = w.create_payment(payee(), 0, 10, "");
    EXPECT_TRUE(fee_only);

    struct Case {
        types::NetworkId network;
        std::uint64_t height;
        bool offset;
    };
    // The pairs sit on both sides of the height where the kernel offset starts: 19 on Devnet and 1
    // on Testnet.
    const std::vector<Case> cases = {
        {types::NetworkId::Devnet, 19, true},
        {types::NetworkId::Devnet, 18, false},
        {types::NetworkId::Testnet, 0, false},
        {types::NetworkId::Testnet, 1, true},
    };
    for (const Case& c : cases) {
        // The wallet is made anew on the case's network, because the fork height and the domain
        // both depend on it.
        Wallet n = memory_wallet(23, c.network);
        n.db.outputs.push_back(owned_output(n, 1'000));
        auto tx = n.create_payment_at(payee(), 10, 0, "", c.height, 0);
        ASSERT_TRUE(tx);
        EXPECT_EQ(tx->kernel_offset.has_value(), c.offset) << c.height;
        // The transaction must pass the stateless rules in both forms, with the offset and without
        // it, under the domain of the network it was built for.
        EXPECT_TRUE(tx->verify_stateless_rules(types::domain(c.network), true)) << c.height;
    }
}

TEST(PendingSends, RecordIsIdempotentAndKeepsTheRealAmount) {
    TempDir tmp;
    // A wallet on disk is used here because the end of the test reopens it and reads back what was
    // saved.
    auto w = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    w->db.outputs.push_back(owned_output(*w, 1'000));
    auto tx = w->create_payment(payee(), 600, 7, "thanks");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(w->record_send_at(*tx, 600, "thanks", 123));
    // Recording the same transaction again succeeds but adds no entry and leaves the first
    // timestamp, 123, in place.
    ASSERT_TRUE(w->record_send_at(*tx, 600, "thanks", 456));
    ASSERT_EQ(w->db.history.size(), 1u);
    const wallet::HistoryEntry& h = w->db.history[0];
    // The amount is the 600 passed in by the caller. It is not worked out from the coin spent,
    // which would give 1,000 - 7 = 993 and count the change as paid.
    EXPECT_EQ(h.amount, 600u);
    EXPECT_EQ(h.fee, 7u);
    EXPECT_EQ(h.memo, "thanks");
    EXPECT_EQ(h.timestamp, 123u);
    EXPECT_EQ(h.txid, tx->txid().fmt());
    // The entry carries the full transaction as JSON, which is what resendable() later reads back.
    EXPECT_EQ(h.raw, codec::json::to_text(*tx));
    EXPECT_TRUE(w->db.outputs[0].spent);
    // The whole coin counts as spent at once. The change of 1,000 - 600 - 7 = 393 is not part of
    // the balance yet.
    EXPECT_EQ(w->balance(), 0u);
    EXPECT_EQ(w->pending_input_commits(), wallet::CommitSet{w->db.outputs[0].commit});

    // What was recorded is on disk.
    { Wallet released = std::move(w).value(); }  // lets go of the wallet's lock
    // The same path can be opened again because the block above destroyed the wallet that held the
    // lock. From there on, w and the reference h must not be used.
    auto reopened = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(reopened->db.history[0].amount, 600u);

    auto resend = reopened->resendable();
    ASSERT_EQ(resend.size(), 1u);
    // Equality with the first transaction shows that nothing was lost on the way through JSON and
    // the file.
    EXPECT_EQ(resend[0].second, *tx);
}

TEST(PendingSends, ReleaseAndResubmission) {
    Wallet w = memory_wallet(24);
    w.db.outputs.push_back(owned_output(w, 1'000));
    w.db.outputs.push_back(owned_output(w, 2'000));
    // 2,500 is more than the larger coin of 2,000, so the 1,000 is needed too.
    auto first = w.create_payment(payee(), 2'500, 0, "");  // spends both
    ASSERT_TRUE(first);
    ASSERT_TRUE(w.record_send_at(*first, 2'500, "", 1));
    const std::string txid = first->txid().fmt();

    wallet::HistoryEntry damaged;
    damaged.direction = wallet::Direction::Sent;
    damaged.txid = "damaged";
    // An entry whose transaction cannot be read is skipped by resendable() and does not spoil the
    // list for the others.
    damaged.raw = "{not json";
    // Added at the back, so the real send stays at history[0] for the checks below.
    w.db.history.push_back(damaged);
    EXPECT_EQ(w.resendable().size(), 1u);

    const std::vector<std::string> unknown = {"nope"};
    auto none = w.release_sends(unknown, {});
    ASSERT_TRUE(none);
    // An unknown id is not an error. It just adds nothing to the count.
    EXPECT_EQ(*none, 0u);

    // Only the output reported unspent on the chain comes back.
    const std::vector<std::string> ids = {txid};
    auto released = w.release_sends(ids, wallet::CommitSet{w.db.outputs[1].commit});
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, 1u);
    // A released send stays in the history, marked failed and quarantined, and so is no longer
    // offered for resending.
    EXPECT_TRUE(w.db.history[0].failed);
    EXPECT_TRUE(w.db.history[0].quarantined);
    // Output 0 was not in the set of coins reported unspent, so it stays spent although its send
    // was released.
    EXPECT_TRUE(w.db.outputs[0].spent);
    EXPECT_FALSE(w.db.outputs[1].spent);
    EXPECT_EQ(w.balance(), 2'000u);
    EXPECT_TRUE(w.resendable().empty());
    auto again = w.release_sends(ids, {});
    ASSERT_TRUE(again);
    // The entry is already marked failed, so a second release finds nothing to do.
    EXPECT_EQ(*again, 0u);
}

// The database renamed into place but its directory not flushed: the send is
// recorded, so the caller goes on to offer it to the node now rather than
// leaving it to the next sync.
TEST(PendingSends, AFailedFlushAfterTheRenameStillRecordsTheSend) {
    TempDir tmp;
    std::string txid;
    {
        auto w = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
        ASSERT_TRUE(w);
        w->db.outputs.push_back(owned_output(*w, 1'000));
        auto tx = w->create_payment(payee(), 100, 0, "");
        ASSERT_TRUE(tx);
        txid = tx->txid().fmt();
        // The hook runs before each file step. Zero lets the step go ahead and an errno value
        // makes it fail, so the write and the rename still happen. It is set after the wallet is
        // opened, so it acts on the save made by record_send_at.
        w->seam.before = [](storage::FileStep step, const std::filesystem::path&) {
            return step == storage::FileStep::SyncDir ? EIO : 0;
        };
        testing::internal::CaptureStderr();
        EXPECT_TRUE(w->record_send_at(*tx, 100, "", 1));
        // The call reports success, so the warning on stderr is the sign that the flush failed.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is saved, but flushing"), std::string::npos);
    }
    // Leaving the block above released the wallet's lock, so this opens the database as the rename
    // left it.
    auto reopened = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->resendable().size(), 1u);
    EXPECT_EQ(reopened->resendable().front().first, txid);
}

TEST(PendingSends, FailedReleaseRestoresTheBooks) {
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    w->db.outputs.push_back(owned_output(*w, 1'000));
    auto tx = w->create_payment(payee(), 100, 0, "");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(w->record_send_at(*tx, 100, "", 1));
    // Taken after the send is recorded, so it holds the pending entry and the spent coin that a
    // failed release must bring back.
    const std::string before = w->db.serialize();
    w->seam.before = [](storage::FileStep step, const std::filesystem::path&) {
        return step == storage::FileStep::Write ? ENOSPC : 0;
    };
    const std::vector<std::string> ids = {tx->txid().fmt()};
    // The coin is named as unspent, so a release that got through would free it and change the
    // books. The write fails, and the changes in memory have to be undone.
    EXPECT_FALSE(w->release_sends(ids, wallet::CommitSet{w->db.outputs[0].commit}));
    EXPECT_EQ(w->db.serialize(), before);
}

TEST(TextLimits, CutOnlyAtCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // The limit counts bytes, not characters. 63 letters and a two-byte character make 65, so the
    // whole character goes and 63 bytes remain. 60 letters and a four-byte character make exactly
    // 64, so that character stays and the "y" is cut. With a limit of 3, two two-byte characters
    // leave one.
    const std::vector<Case> cases = {
        {"abc", 64, "abc"},
        {std::string(64, 'x'), 64, std::string(64, 'x')},
        {std::string(63, 'x') + "\xC3\xA9", 64, std::string(63, 'x')},
        {std::string(62, 'x') + "\xE2\x82\xAC", 64, std::string(62, 'x')},
        {std::string(60, 'x') + "\xF0\x9F\x98\x80" + "y", 64, std::string(60, 'x') + "\xF0\x9F\x98\x80"},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(wallet::limit_text_bytes(c.text, c.limit), c.want) << c.text;
}

}  // namespace
