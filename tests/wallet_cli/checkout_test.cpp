// The till against a scripted node serving a chain mined in process: each
// invoice's payment state and settlement, the column layout, the JSON
// lines, and a node that does not say its tip height.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wallet/wallet.h"
#include "wallet_cli/chain_node.h"
#include "wallet_cli/cli_fixture.h"

namespace {

using wallet_cli_test::Answer;
using wallet_cli_test::Funded;
using wallet_cli_test::kOtherSeedHex;
using wallet_cli_test::lines_of;
using wallet_cli_test::read_file;
using wallet_cli_test::run_wallet;
using wallet_cli_test::ScriptedNode;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

// Runs the till command for a shop wallet while a second, funded wallet pays its invoices through
// a scripted node. Shop holds a temporary data directory with its own seed, and its run method
// adds the directory and, if given, the node address before the command. Payments are only
// collected by the node when sent; they count once the test mines them into the shared chain,
// after which the till syncs and reports. The order is therefore invoices, payments, a block, then
// the till.
struct Shop {
    TempDir dir;
    std::string address;

    Shop() {
        write_file(dir / "wallet.seed", kOtherSeedHex);
        // An empty node address leaves out --rpc: the address comes from the seed alone.
        address = lines_of(run(std::string(), {"address"}).out).at(0);
    }
    wallet_cli_test::Ran run(const std::string& rpc, std::vector<std::string> args) const {
        std::vector<std::string> full{"--datadir", dir.path().string()};
        if (!rpc.empty()) {
            full.emplace_back("--rpc");
            full.push_back(rpc);
        }
        full.insert(full.end(), args.begin(), args.end());
        return run_wallet(full);
    }
};

TEST(WalletTill, StatesSettlementsAndLayout) {
    Funded payer;
    Shop shop;
    ScriptedNode node(payer.chain, Answer::Accept);
    const std::string rpc = node.node.addr();
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--reference", "short-one", "--darks", "500"},
             {"--reference", "exact-twenty-chars-x", "--darks", "1000"},
             {"--reference", "open"},
             {"--reference", "waiting", "--darks", "300"},
         }) {
        std::vector<std::string> args{"invoice"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(shop.run(rpc, args).status, 0);
    }
    // The invoice for 500 gets 400, the one for 1000 is met exactly although its memo has outer
    // spaces, the one without an amount gets 5, and "waiting" gets nothing.
    for (const auto& [darks, memo] : std::vector<std::pair<std::string, std::string>>{
             {"400", "short-one"}, {"1000", "  exact-twenty-chars-x "}, {"5", "open"}}) {
        const auto r = payer.send(rpc, {"--to", shop.address, "--amount", darks, "--darks", "--memo", memo});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(node.offered.size(), 3U);
    // All three payments go into one block, whose reward goes to a third wallet so that it adds
    // nothing to the payer's or the shop's balance.
    payer.chain.mine(consensus::testing::wallet(9).address(), node.offered);
    // Read after mining, because the till reports the new tip.
    const std::string tip = std::to_string(payer.chain.tip());

    // In the tip block: one confirmation, enough when 0 are asked for.
    const auto fresh = shop.run(rpc, {"till", "--json"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto fresh_lines = lines_of(fresh.out);
    ASSERT_EQ(fresh_lines.size(), 4U);
    // The shortfall of 100 darks is printed as 0.00000100 CORVA, so one CORVA is 10^8 darks. A
    // partial payment stays not_paid even though it is in a block.
    EXPECT_EQ(fresh_lines[0], R"({"asked_darks":500,"candidates":0,"invoice":"Short by 0.00000100 CORVA",)"
                              R"("received_darks":400,"reference":"short-one","settlement":"not_paid","tip_height":)" +
                                  tip + "}");
    // Without an asked amount any payment counts as paid. The threshold is 10 confirmations unless
    // the command line sets another.
    EXPECT_EQ(fresh_lines[2], R"({"asked_darks":null,"candidates":0,"invoice":"Paid","received_darks":5,)"
                              R"("reference":"open","settlement":"confirming:1/10","tip_height":)" +
                                  tip + "}");
    const auto zero = shop.run(rpc, {"till", "--json", "--confirmations", "0"});
    EXPECT_NE(lines_of(zero.out).at(1).find(R"("settlement":"confirmed")"), std::string::npos);

    // Two more blocks on top of the payment's own make three confirmations.
    payer.chain.mine_n(consensus::testing::wallet(9).address(), 2);
    const auto plain = shop.run(rpc, {"till"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string confirming = "Confirming 3/10 \xE2\x80\x94 do not hand over yet";
    // The reference column is 16 wide plus a space. A reference of 20 characters is not cut but
    // pushes the rest of its row to the right.
    EXPECT_EQ(plain.out,
              "short-one        Short by 0.00000100 CORVA    Not paid\n"
              "exact-twenty-chars-x Paid                         " +
                  confirming +
                  "\n"
                  "open             Paid                         " +
                  confirming +
                  "\n"
                  "waiting          Waiting                      Not paid\n");
    // Three confirmations meet a threshold of three, so the comparison is inclusive.
    const auto three = shop.run(rpc, {"till", "--confirmations", "3"});
    EXPECT_EQ(lines_of(three.out).at(2),
              "open             Paid                         Confirmed \xE2\x80\x94 threshold met; reorg risk remains");
}

TEST(WalletTill, ANodeWithoutATipHeightFailsAfterTheSyncIsSaved) {
    Funded payer;
    Shop shop;
    ScriptedNode node(payer.chain, Answer::Accept);
    ASSERT_EQ(shop.run(node.node.addr(), {"invoice", "--reference", "x"}).status, 0);
    // Only the status answer changes; blocks are still served, so the sync itself can finish.
    node.status = R"({"pruned":false,"tip_height":-1})";
    const auto r = shop.run(node.node.addr(), {"till"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: node did not report its tip height\n");
    EXPECT_TRUE(r.out.empty());
    const auto saved = wallet::WalletFile::deserialize(read_file(shop.dir / "wallet.seed.outputs.json"));
    ASSERT_TRUE(saved);
    // The scan reached the tip and was stored before the command failed, so a later run need not
    // repeat it.
    EXPECT_EQ(saved->scanned_to, payer.chain.tip());

    // No invoices: the sync runs and nothing is printed.
    TempDir empty;
    // An empty status brings back the node's normal answer with the real tip height.
    node.status.clear();
    // Taken before the run, so that a larger count afterwards proves this run fetched blocks.
    const std::size_t pages = node.node.count("get_blocks");
    const auto none = run_wallet({"--datadir", empty.path().string(), "--rpc", node.node.addr(), "till"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.empty());
    EXPECT_GT(node.node.count("get_blocks"), pages);
}

}  // namespace
