// Two wallets against a real corvantisd on a temporary devnet directory:
// a miner's wallet pays a shop's wallet, the shop follows the chain and its
// till sees the invoice settle, receipts verify and tampered ones fail, a
// payment made while the node is down is offered again, and a rescan
// against a stopped node leaves the wallet as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "wallet/wallet.h"
#include "wallet_cli/cli_fixture.h"
#include "wallet_cli/wallet_cli.h"

namespace {

using wallet_cli_test::Captured;
using wallet_cli_test::lines_of;
using wallet_cli_test::read_file;
using wallet_cli_test::RealNode;
using Mining = wallet_cli_test::RealNode::Mining;
using wallet_cli_test::run_wallet;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

const char* const kToken = "devnet-token-0123456789abcdefghijklmnop";

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

std::string line_starting(const std::string& text, const std::string& prefix, const std::string& suffix = "") {
    for (const std::string& l : lines_of(text))
        if (l.size() >= prefix.size() + suffix.size() && l.starts_with(prefix) && l.ends_with(suffix)) return l;
    return {};
}

// Waits at most 60 s for `text()` to hold a line starting with `prefix` and
// ending with `suffix`.
bool wait_line(const std::function<std::string()>& text, const std::string& prefix, const std::string& suffix = "") {
    for (int i = 0; i < 1'200; ++i) {
        if (!line_starting(text(), prefix, suffix).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The number between `prefix` and `suffix` in `line`.
std::uint64_t number_in(const std::string& line, const std::string& prefix, const std::string& suffix) {
    return std::stoull(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
}

// An amount as the wallet prints it.
std::string corva(std::uint64_t darks) {
    std::string frac = std::to_string(darks % 100'000'000);
    frac.insert(0, 8 - frac.size(), '0');
    return std::to_string(darks / 100'000'000) + "." + frac + " CORVA";
}

// Every devnet block mints this much; fees are burned.
constexpr std::uint64_t kReward = 600'000'000;

std::optional<wallet::WalletFile> saved_wallet(const std::filesystem::path& dir) {
    auto file = wallet::WalletFile::deserialize(read_file(dir / "wallet.seed.outputs.json"));
    if (!file) return std::nullopt;
    return std::move(file).value();
}

// One JSON member of a receipt text changed.
std::string with_member(const std::string& receipt, const std::string& key, const codec::json::Value& value) {
    auto v = codec::json::parse_value(receipt);
    codec::json::Value out = codec::json::Value::object();
    for (const auto& [k, member] : v->members()) out.add_member(k, k == key ? value : member);
    return codec::json::to_text(out);
}

class Devnet : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CV_RPC_TOKEN", kToken, 1);
        miner_dir = (t / "miner").string();
        shop_dir = (t / "shop").string();
        ASSERT_EQ(run_wallet({"--datadir", miner_dir, "init"}).status, 0);
        ASSERT_EQ(run_wallet({"--datadir", shop_dir, "init"}).status, 0);
        shop_address = lines_of(run_wallet({"--datadir", shop_dir, "address"}).out).at(0);
        // Past the devnet coinbase maturity before the node starts.
        ASSERT_EQ(RealNode::mine_offline(t / "node", t / "miner" / "wallet.seed", 12), 0);
        // The node stays still unless a step needs new blocks: the mining
        // loop would otherwise move every height under the checks.
        node = std::make_unique<RealNode>(t / "node", t / "miner" / "wallet.seed", kToken);
        ASSERT_TRUE(node->start(RealNode::Mining::off)) << read_file(t / "node.log");
    }
    void TearDown() override {
        node.reset();
        ::unsetenv("CV_RPC_TOKEN");
    }

    wallet_cli_test::Ran miner(std::vector<std::string> args) const { return as(miner_dir, std::move(args)); }
    wallet_cli_test::Ran shop(std::vector<std::string> args) const { return as(shop_dir, std::move(args)); }
    wallet_cli_test::Ran as(const std::string& dir, std::vector<std::string> args) const {
        std::vector<std::string> full{"--datadir", dir, "--rpc", node->addr()};
        full.insert(full.end(), args.begin(), args.end());
        return run_wallet(full);
    }

    TempDir t;
    std::string miner_dir;
    std::string shop_dir;
    std::string shop_address;
    std::unique_ptr<RealNode> node;
};

TEST_F(Devnet, PaymentSettlesAnInvoiceThroughFollowAndItsReceiptsVerify) {
    const auto synced = miner({"sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.out, "scanned to height 11\nnew outputs.... 12\nbalance........ 72.00000000 CORVA\n");

    const auto invoice = shop({"invoice", "--reference", "order-17", "--darks", "250000000"});
    ASSERT_EQ(invoice.status, 0) << invoice.err;
    EXPECT_EQ(invoice.out,
              "corvantis:" + shop_address + "?network=devnet&amount=250000000&memo=order-17&id=order-17\n");

    // A second node on a copy of the chain mines the payment; the shop's
    // node takes its blocks over the network, and stands still once the
    // miner stops.
    ASSERT_EQ(node->stop(), 0);
    std::filesystem::copy(t / "node", t / "mining", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(node->start(Mining::off)) << read_file(t / "node.log");

    // The shop follows the chain while the payment is made and mined.
    Captured followed;
    int follow_status = -1;
    std::thread follower([&] {
        follow_status = wallet_cli::run({"corvantis-wallet", "--datadir", shop_dir, "--rpc", node->addr(), "follow"},
                                        followed.console());
    });
    // A check that ends the test early stops the node first, which ends follow.
    struct JoinFollower {
        std::thread& follower;
        RealNode& node;
        ~JoinFollower() {
            if (!follower.joinable()) return;
            (void)node.stop();
            follower.join();
        }
    } join_follower{follower, *node};
    ASSERT_TRUE(wait_line([&] { return followed.out_text(); }, "following tip"));
    EXPECT_EQ(line_starting(followed.out_text(), "initial scan"), "initial scan... 0 new output(s), height 11");
    const std::uint64_t followed_from = 11;
    RealNode mining(t / "mining", t / "miner" / "wallet.seed", kToken);
    ASSERT_TRUE(mining.start(Mining::on, {node->p2p_addr()})) << read_file(t / "mining.log");

    const auto paid = run_wallet({"--datadir", miner_dir, "--rpc", mining.addr(), "send", "--to", shop_address,
                                  "--amount", "250000000", "--darks", "--memo", "order-17"});
    ASSERT_EQ(paid.status, 0) << paid.err;
    const std::string txid = line_starting(paid.out, "txid").substr(16);
    ASSERT_EQ(txid.size(), 64U);
    const std::string seen_suffix = "  +1 output(s)  balance 2.50000000 CORVA";
    EXPECT_TRUE(wait_line([&] { return followed.out_text(); }, "height ", seen_suffix))
        << followed.out_text() << followed.err_text();
    ASSERT_EQ(mining.stop(), 0);
    const std::uint64_t seen_at =
        number_in(line_starting(followed.out_text(), "height ", seen_suffix), "height ", seen_suffix);
    EXPECT_GT(seen_at, followed_from);

    // Once the catch-up is saved and the tip stands still, the node's
    // shutdown ends the stream, and follow with it, normally. (A shutdown
    // during a catch-up would end it with that catch-up's failure.)
    std::optional<std::uint64_t> tip;
    for (int i = 0; i < 600; ++i) {
        tip = node->tip();
        auto saved = saved_wallet(t / "shop");
        if (tip && saved && saved->scanned_to == *tip && node->tip() == tip) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(tip);
    EXPECT_EQ(node->tip(), tip);
    EXPECT_EQ(node->stop(), 0);
    follower.join();
    EXPECT_EQ(follow_status, 0) << followed.err_text();

    const auto shop_file = saved_wallet(t / "shop");
    ASSERT_TRUE(shop_file);
    ASSERT_EQ(shop_file->outputs.size(), 1U);
    const std::uint64_t paid_at = shop_file->outputs.front().height;
    EXPECT_GT(paid_at, followed_from);

    // At least three blocks deep, the missing ones mined on the stopped node.
    if (*tip < paid_at + 2) {
        ASSERT_EQ(
            RealNode::mine_offline(t / "node", t / "miner" / "wallet.seed", static_cast<unsigned>(paid_at + 2 - *tip)),
            0);
        tip = paid_at + 2;
    }
    ASSERT_TRUE(node->start(Mining::off));
    ASSERT_EQ(node->tip(), tip);
    EXPECT_EQ(node->height_holding(shop_file->outputs.front().commit), std::optional<std::uint64_t>(paid_at));
    const std::uint64_t depth = *tip - paid_at + 1;
    // The miner is stopped soon after the payment, but a fast machine may
    // still bury it ten deep: the default policy's verdict follows the depth.
    const auto till = shop({"till"});
    ASSERT_EQ(till.status, 0) << till.err;
    const std::string verdict = depth < 10
                                    ? "Confirming " + std::to_string(depth) + "/10 \xE2\x80\x94 do not hand over yet"
                                    : std::string("Confirmed \xE2\x80\x94 threshold met; reorg risk remains");
    EXPECT_EQ(till.out, "order-17         Paid                         " + verdict + "\n")
        << "tip " << *tip << ", paid at " << paid_at;
    const auto enough = shop({"till", "--confirmations", std::to_string(depth), "--json"});
    ASSERT_EQ(enough.status, 0) << enough.err;
    EXPECT_EQ(enough.out, R"({"asked_darks":250000000,"candidates":0,"invoice":"Paid","received_darks":250000000,)"
                          R"("reference":"order-17","settlement":"confirmed","tip_height":)" +
                              std::to_string(*tip) + "}\n");

    // The shop proves what it received; anyone can check it offline.
    const auto outputs = shop({"outputs"});
    ASSERT_EQ(lines_of(outputs.out).size(), 1U);
    const std::string commit_prefix = lines_of(outputs.out)[0].substr(44, 16);
    std::string query = "  " + commit_prefix.substr(0, 8) + " ";
    for (char& c : query) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto proved = shop({"prove-output", "--commit", query});
    ASSERT_EQ(proved.status, 0) << proved.err;
    write_file(t / "received.json", proved.out);
    const auto checked = run_wallet({"verify-receipt", "--file", (t / "received.json").string()});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out,
              "signature ok\n"
              "kind........... received\n"
              "address........ " +
                  shop_address +
                  "\n"
                  "amount......... 2.50000000 CORVA\n"
                  "height......... " +
                  std::to_string(paid_at) +
                  "\n"
                  "memo........... order-17\n"
                  "version........ 2\n"
                  "\n"
                  "what this proves\n"
                  "  The holder of " +
                  shop_address +
                  "'s spend key signed this, and the commitment opens to exactly the amount shown.\n"
                  "\n"
                  "what it does not\n"
                  "  - That this payment is in the chain. Verification never contacts a node, so "
                  "inclusion and confirmation depth are a separate question.\n");

    // Tampered copies fail at the first check they break.
    struct Tamper {
        const char* key;
        codec::json::Value value;
        std::string err;
    };
    const std::vector<Tamper> tampers = {
        {"amount_darks", codec::json::Value::u64(250'000'001), "commitment does not open to the stated amount"},
        {"memo", codec::json::Value::string("order-18"), "receipt signature is not valid for this address"},
        {"kind", codec::json::Value::string("Received"), "receipt signature is not valid for this address"},
        {"height", codec::json::Value::u64(paid_at + 1), "receipt signature is not valid for this address"},
        {"v", codec::json::Value::u64(3),
         "This receipt is version 3, which this wallet does not know how to check. A newer version may say more "
         "than this one can read, so it is refused rather than half-understood."},
        {"address", codec::json::Value::string("cv1broken"), "receipt address\n\nCaused by:\n    malformed address"},
    };
    for (const Tamper& tamper : tampers) {
        write_file(t / "tampered.json", with_member(proved.out, tamper.key, tamper.value));
        const auto r = run_wallet({"verify-receipt", "--file", (t / "tampered.json").string()});
        EXPECT_EQ(r.status, 1) << tamper.key;
        EXPECT_EQ(r.err, "Error: " + tamper.err + "\n") << tamper.key;
        EXPECT_TRUE(r.out.empty()) << tamper.key;
    }
    write_file(t / "tampered.json", with_member(proved.out, "extra", codec::json::Value::u64(1)));
    EXPECT_EQ(run_wallet({"verify-receipt", "--file", (t / "tampered.json").string()}).status, 0);

    // The payer's receipt of its send opens nothing and says so.
    ASSERT_EQ(miner({"sync"}).status, 0);
    const auto sent = miner({"export-receipt", "--txid", txid.substr(0, 10)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    write_file(t / "sent.json", sent.out);
    const auto sent_checked = run_wallet({"verify-receipt", "--file", (t / "sent.json").string()});
    ASSERT_EQ(sent_checked.status, 0) << sent_checked.err;
    EXPECT_TRUE(has_line(sent_checked.out, "kind........... sent"));
    EXPECT_TRUE(has_line(sent_checked.out, "height......... " + std::to_string(paid_at)));
    EXPECT_TRUE(has_line(sent_checked.out,
                         "  - That the amount is what the receipt says. There is no commitment here to check it "
                         "against."));
    auto sent_json = codec::json::parse_value(sent.out);
    ASSERT_TRUE(sent_json);
    EXPECT_EQ(sent_json->find("commit")->as_string(), txid);
    EXPECT_EQ(sent_json->find("blind")->as_string(), "");
}

TEST_F(Devnet, PendingSendsRescanRefusalsAndTheNodeCommands) {
    ASSERT_EQ(miner({"sync"}).status, 0);

    // The same seed as a testnet wallet: the devnet node is refused before
    // a block is scanned.
    const std::string stray = (t / "stray").string();
    std::filesystem::create_directories(stray);
    write_file(t / "stray" / "wallet.seed", read_file(t / "miner" / "wallet.seed"));
    const auto wrong = run_wallet({"--datadir", stray, "--network", "testnet", "--rpc", node->addr(), "sync"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err.rfind("Error: the node at " + node->addr() + " is on a different chain: devnet genesis ", 0),
              0U)
        << wrong.err;
    EXPECT_EQ(run_wallet({"--datadir", stray, "--network", "testnet", "balance"}).out,
              "0.00000000 CORVA\noutputs........ 0\n");

    // Without the token the node refuses every request.
    ::unsetenv("CV_RPC_TOKEN");
    const auto anonymous = miner({"node-status"});
    ::setenv("CV_RPC_TOKEN", kToken, 1);
    EXPECT_EQ(anonymous.status, 1);
    EXPECT_EQ(anonymous.err, "Error: node error: unauthorized\n");
    EXPECT_TRUE(anonymous.out.empty());

    // Paid while the node is down: pending, then offered by the next sync.
    ASSERT_EQ(node->stop(), 0);
    const auto offline = miner({"send", "--to", shop_address, "--amount", "2"});
    EXPECT_EQ(offline.status, 1);
    EXPECT_EQ(offline.err.rfind("Error: no answer from the node; the payment stays pending and is offered again on "
                                "the next sync\n\nCaused by:\n    cannot reach corvantisd at ",
                                0),
              0U);
    EXPECT_EQ(miner({"balance"}).out, "66.00000000 CORVA\noutputs........ 11\n");
    const auto pending = wallet::WalletFile::deserialize(read_file(t / "miner" / "wallet.seed.outputs.json"));
    ASSERT_TRUE(pending);
    const std::string pending_txid = pending->history.front().txid;

    // A rescan against the stopped node asks it first and changes nothing.
    const std::string before = read_file(t / "miner" / "wallet.seed.outputs.json");
    const auto failed_rescan = miner({"rescan"});
    EXPECT_EQ(failed_rescan.status, 1);
    EXPECT_EQ(failed_rescan.err.rfind("Error: cannot reach corvantisd at ", 0), 0U);
    EXPECT_TRUE(failed_rescan.out.empty());
    EXPECT_EQ(read_file(t / "miner" / "wallet.seed.outputs.json"), before);

    // The mining node takes the payment the next sync hands over; the node
    // is then restarted still, so every later height is its reported tip.
    // Only the shop syncs meanwhile: a payer's sync would offer the payment
    // again, and be refused once the block holding it is past its scan.
    ASSERT_TRUE(node->start(Mining::on)) << read_file(t / "node.log");
    const auto handed = miner({"sync"});
    ASSERT_EQ(handed.status, 0) << handed.err;
    std::optional<std::uint64_t> paid_at;
    for (int i = 0; i < 300 && !paid_at; ++i) {
        const auto r = shop({"sync"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto file = saved_wallet(t / "shop");
        ASSERT_TRUE(file);
        if (!file->outputs.empty()) paid_at = file->outputs.front().height;
        if (!paid_at) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(node->stop(), 0);
    ASSERT_TRUE(paid_at) << "the pending payment was never mined";
    EXPECT_GE(*paid_at, 12U);
    ASSERT_TRUE(node->start(Mining::off)) << read_file(t / "node.log");
    const std::optional<std::uint64_t> tip = node->tip();
    ASSERT_TRUE(tip);
    ASSERT_GE(*tip, *paid_at);

    ASSERT_EQ(miner({"sync"}).status, 0);
    const auto shop_synced = shop({"sync"});
    EXPECT_TRUE(has_line(shop_synced.out, "balance........ 2.00000000 CORVA")) << shop_synced.out;
    const auto shop_file = saved_wallet(t / "shop");
    ASSERT_TRUE(shop_file);
    ASSERT_EQ(shop_file->outputs.size(), 1U);
    EXPECT_EQ(shop_file->outputs.front().height, *paid_at);
    EXPECT_EQ(node->height_holding(shop_file->outputs.front().commit), paid_at);
    const auto history = saved_wallet(t / "miner");
    ASSERT_TRUE(history);
    const auto confirmed = std::find_if(history->history.begin(), history->history.end(),
                                        [&](const wallet::HistoryEntry& h) { return h.txid == pending_txid; });
    ASSERT_NE(confirmed, history->history.end());
    EXPECT_EQ(confirmed->height, paid_at);
    EXPECT_FALSE(confirmed->failed);

    // A rescan from genesis finds every coinbase (the spent one included)
    // and the change; the payment and its fee have left the wallet.
    const std::uint64_t blocks = *tip + 1;
    const auto rescanned = miner({"rescan"});
    ASSERT_EQ(rescanned.status, 0) << rescanned.err;
    EXPECT_EQ(rescanned.out, "rescanned from genesis, found " + std::to_string(blocks + 1) +
                                 " output(s)\nbalance........ " + corva(blocks * kReward - 200'100'000) + "\n");

    // A copy of the seed spends first; the node then refuses this wallet's
    // payment from the same coin, and the payment is released.
    const std::string twin = (t / "twin").string();
    std::filesystem::create_directories(twin);
    std::filesystem::copy_file(t / "miner" / "wallet.seed", t / "twin" / "wallet.seed");
    ASSERT_EQ(as(twin, {"sync"}).status, 0);
    ASSERT_EQ(as(twin, {"send", "--to", shop_address, "--amount", "1"}).status, 0);
    const std::string balance_before = miner({"balance"}).out;
    const auto refused = miner({"send", "--to", shop_address, "--amount", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: the node refused the payment; nothing was sent\n\nCaused by:\n    node error: "
              "another pending transaction already spends one of these inputs\n");
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(miner({"balance"}).out, balance_before);

    // The node's own reports, keys sorted whatever the node's order.
    const auto status = miner({"node-status"});
    ASSERT_EQ(status.status, 0);
    EXPECT_EQ(status.out.rfind("{\n  \"best_peer_height\": ", 0), 0U) << status.out;
    EXPECT_TRUE(has_line(status.out, "  \"tip_height\": " + std::to_string(*tip) + ","));
    const auto supply = miner({"verify-supply"});
    ASSERT_EQ(supply.status, 0);
    const std::uint64_t circulating = blocks * kReward - 100'000;
    EXPECT_EQ(supply.out, "{\n  \"circulating\": \"" + corva(circulating) + "\",\n  \"circulating_darks\": " +
                              std::to_string(circulating) + ",\n  \"ok\": true\n}\n");
}

}  // namespace
