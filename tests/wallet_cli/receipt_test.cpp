// verify-receipt's report for receipts the devnet test does not meet: a
// mined output without a memo, and an older version-1 receipt whose
// signature leaves kind and timestamp uncovered.
#include <gtest/gtest.h>

#include <string>

#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "types/hash256.h"
#include "wallet/receipt.h"
#include "wallet/wallet.h"
#include "wallet_cli/chain_node.h"
#include "wallet_cli/cli_fixture.h"

namespace {

using wallet_cli_test::Funded;
using wallet_cli_test::lines_of;
using wallet_cli_test::run_wallet;
using wallet_cli_test::write_file;

std::string hex(const std::array<std::uint8_t, 32>& b) { return types::to_hex(b.data(), b.size()); }

TEST(WalletReceipts, MinedOutputAndAnOlderVersion) {
    Funded f;
    const auto outputs = lines_of(run_wallet({"--datadir", f.dir.path().string(), "outputs"}).out);
    ASSERT_EQ(outputs.size(), 12U);
    const std::string commit = outputs[3].substr(44, 16);
    const auto proved = run_wallet({"--datadir", f.dir.path().string(), "prove-output", "--commit", commit});
    ASSERT_EQ(proved.status, 0) << proved.err;
    write_file(f.dir / "mined.json", proved.out);
    const auto mined = run_wallet({"verify-receipt", "--file", (f.dir / "mined.json").string()});
    ASSERT_EQ(mined.status, 0) << mined.err;
    const auto lines = lines_of(mined.out);
    ASSERT_EQ(lines.size(), 12U);
    EXPECT_EQ(lines[1], "kind........... mined");
    EXPECT_EQ(lines[3], "amount......... 6.00000000 CORVA");
    // No memo: the version line follows the height line.
    EXPECT_EQ(lines[4], "height......... 3");
    EXPECT_EQ(lines[5], "version........ 2");

    // Signed the old way, then kind and timestamp changed: still valid, and
    // the report says what the signature does not cover.
    auto receipt = wallet::receipt::parse_receipt(proved.out);
    ASSERT_TRUE(receipt);
    wallet::PaymentReceipt old = *receipt;
    old.v = 1;
    auto w = wallet::Wallet::open_at(f.dir.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    const types::Hash256 digest = wallet::receipt::receipt_digest(old);
    const crypto::SchnorrSig sig = crypto::schnorr::sign(w->keys.spend.get(), crypto::G(), digest.bytes);
    old.sig_r = hex(sig.r);
    old.sig_s = hex(sig.s);
    old.kind = "Received";
    old.timestamp = 42;
    write_file(f.dir / "old.json", old.to_json());
    const auto checked = run_wallet({"verify-receipt", "--file", (f.dir / "old.json").string()});
    ASSERT_EQ(checked.status, 0) << checked.err;
    const auto old_lines = lines_of(checked.out);
    EXPECT_EQ(old_lines.at(1), "kind........... unrecognised");
    EXPECT_EQ(old_lines.at(5), "version........ 1");
    EXPECT_EQ(old_lines.back(),
              "  - That kind and timestamp are what the signer wrote. This is an older receipt whose signature does "
              "not cover them, so they can be changed without breaking it. Ask for a new receipt if that matters.");

    // A missing member makes the file no receipt at all, whatever its version.
    std::string cut = old.to_json();
    cut.erase(cut.find(",\n  \"timestamp\": 42"), std::string(",\n  \"timestamp\": 42").size());
    write_file(f.dir / "cut.json", cut);
    const auto unreadable = run_wallet({"verify-receipt", "--file", (f.dir / "cut.json").string()});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err.rfind("Error: missing field", 0), 0U) << unreadable.err;
}

}  // namespace
