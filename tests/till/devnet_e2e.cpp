// End to end on a real devnet node: corvantisd mines a chain, a wallet built
// here pays an invoice the till program wrote, and the till program sees it
// Paid, then Confirmed, in text and in JSON lines. Every process started is
// stopped, and every directory removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "child_process.h"
#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "ledger/state.h"
#include "till/rpc.h"
#include "till_fixture.h"
#include "wallet/wallet.h"

extern char** environ;

namespace {

using codec::json::Value;
using till_test::Outcome;
using till_test::read_file;

constexpr auto PROGRAM_LIMIT = std::chrono::seconds(120);

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return test_process::spawn(all, environ, out, err);
}

// The exit status, or -1 after killing a process that outlived `limit`.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& tmp) {
    Outcome r;
    const pid_t pid = spawn(program, args, tmp / "prog.out", tmp / "prog.err");
    if (pid < 0) return r;
    r.status = wait_for(pid, PROGRAM_LIMIT);
    r.out = read_file(tmp / "prog.out");
    r.err = read_file(tmp / "prog.err");
    return r;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A running `corvantisd run`, stopped with SIGTERM (SIGKILL after 20 s).
struct Node {
    pid_t pid = -1;
    std::string rpc;
    // The exit status, or -1 when it had to be killed.
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        const int status = wait_for(pid, std::chrono::seconds(20));
        pid = -1;
        return status;
    }
    ~Node() {
        if (pid > 0 && stop() < 0) ADD_FAILURE() << "corvantisd did not stop on SIGTERM";
    }
};

// Starts `corvantisd run` on `datadir`, mining continuously when `mine`, and
// waits until its RPC answers with the chain loaded.
bool start(Node& node, const std::filesystem::path& datadir, bool mine, const std::filesystem::path& logs) {
    node.rpc = "127.0.0.1:" + std::to_string(free_port());
    std::vector<std::string> args{"run",          "--datadir", datadir.string(), "--listen", "127.0.0.1:0",
                                  "--rpc-listen", node.rpc,    "--proxy",        "off"};
    if (mine) args.emplace_back("--mine");
    node.pid = spawn(CV_CORVANTISD, args, logs / "node.out", logs / "node.err");
    if (node.pid <= 0) return false;
    for (int i = 0; i < 300; ++i) {
        auto s = till::rpc(node.rpc, "status", Value::object());
        if (s && s->find("loading") != nullptr && !s->find("loading")->as_bool()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

Value call(const std::string& rpc, std::string_view method, Value params = Value::object()) {
    auto got = till::rpc(rpc, method, params);
    if (!got) ADD_FAILURE() << method << ": " << got.error().message();
    return got ? std::move(got).value() : Value();
}

std::vector<consensus::Block> all_blocks(const std::string& rpc) {
    std::vector<consensus::Block> out;
    for (int pages = 0; pages < 100; ++pages) {
        Value params = Value::object();
        params.add_member("from", Value::u64(out.size()));
        params.add_member("limit", Value::u64(128));
        auto page = consensus::deserialize_blocks(call(rpc, "get_blocks", params));
        if (!page || page->empty()) break;
        for (auto& b : *page) out.push_back(std::move(b));
    }
    return out;
}

std::uint64_t seed_byte(const std::string& hex, std::size_t i) {
    return static_cast<std::uint64_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

std::uint64_t tip_height(const std::string& rpc) {
    const Value status = call(rpc, "status");
    const Value* tip = status.find("tip_height");
    return tip != nullptr && tip->kind() == codec::json::Kind::u64 ? tip->as_u64() : 0;
}

// The height of the block that created an output with this commitment.
std::optional<std::uint64_t> height_holding(const std::vector<consensus::Block>& blocks,
                                            const crypto::Commitment& commit) {
    for (const consensus::Block& b : blocks)
        for (const crypto::Output& o : b.body.outputs)
            if (o.commit.bytes == commit.bytes) return b.header.height;
    return std::nullopt;
}

TEST(TillDevnet, PaymentSeenPaidThenConfirmed) {
    till_test::TillHome home;
    const std::filesystem::path node_dir = home.tmp.path / "node";

    // An offline chain first: enough blocks for the first coinbase to mature.
    const std::uint64_t maturity = ledger::COINBASE_MATURITY[static_cast<std::size_t>(types::NetworkId::Devnet)];
    const Outcome mined =
        run_program(CV_CORVANTISD, {"mine", "--datadir", node_dir.string(), "--blocks", std::to_string(maturity + 2)},
                    home.tmp.path);
    ASSERT_EQ(mined.status, 0) << mined.out << mined.err;
    const std::string seed_hex = read_file(node_dir / "miner.seed");
    ASSERT_EQ(seed_hex.size(), 64u);
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(seed_byte(seed_hex, i));

    // The node stays still while the chain is read and reported on, and
    // mines only where new blocks are needed.
    Node node;
    ASSERT_TRUE(start(node, node_dir, false, home.tmp.path))
        << read_file(home.tmp.path / "node.out") << read_file(home.tmp.path / "node.err");

    // The merchant's invoices, written by the till program itself.
    const std::string till = CV_TILL;
    const std::uint64_t price = 250'000'000;
    for (const char* reference : {"order-1", "order-2"}) {
        const Outcome r = run_program(
            till, home.args({"invoice", "--reference", reference, "--darks", std::to_string(price)}), home.tmp.path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> listed;  // the order the till reports in
    for (const auto& e : std::filesystem::directory_iterator(home.invoices)) {
        listed.push_back(e.path().stem().string());
    }

    // The customer: the miner's wallet, scanned here, pays order-1.
    wallet::Wallet customer;
    customer.network = types::NetworkId::Devnet;
    customer.keys = crypto::WalletKeys::from_seed(seed);
    const auto blocks = all_blocks(node.rpc);
    ASSERT_EQ(blocks.size(), maturity + 2);
    ASSERT_TRUE(customer.scan_blocks(blocks));
    auto tx = customer.create_payment_at(home.keys.address(), price, 100'000, "order-1", blocks.size() - 1, maturity);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_EQ(node.stop(), 0);

    // The mining node picks the payment up from its pool by itself.
    ASSERT_TRUE(start(node, node_dir, true, home.tmp.path)) << read_file(home.tmp.path / "node.err");
    Value params = Value::object();
    params.add_member("tx", codec::json::to_value(*tx));
    const Value accepted = call(node.rpc, "submit_tx", params);
    ASSERT_TRUE(accepted.find("accepted") != nullptr && accepted.find("accepted")->as_bool());
    ASSERT_FALSE(tx->outputs.empty());
    std::optional<std::uint64_t> mined_at;
    for (int i = 0; i < 600 && !mined_at; ++i) {
        mined_at = height_holding(all_blocks(node.rpc), tx->outputs.front().commit);
        if (!mined_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(node.stop(), 0);
    ASSERT_TRUE(mined_at) << "the payment was never mined";
    const std::uint64_t paid_at = *mined_at;
    ASSERT_GT(paid_at, maturity + 1);

    ASSERT_TRUE(start(node, node_dir, false, home.tmp.path)) << read_file(home.tmp.path / "node.err");
    const std::uint64_t tip = tip_height(node.rpc);
    ASSERT_GE(tip, paid_at);
    const std::uint64_t depth = tip - paid_at + 1;
    // The loop is stopped soon after the payment, but a fast machine may bury
    // it deeper than the default ten: the policy asked for is then one more
    // than the depth, so the payment is still confirming under it.
    const std::uint64_t need = std::max<std::uint64_t>(10, depth + 1);
    const std::string need_text = std::to_string(need);
    const auto with_policy = [&](std::vector<std::string> options) {
        if (need != 10) options.insert(options.end(), {"--confirmations", need_text});
        return options;
    };

    const auto report = [&](std::vector<std::string> options) {
        std::vector<std::string> args{"till"};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(till, home.args(args, node.rpc), home.tmp.path);
    };
    const auto expect_lines = [&](const Outcome& r, const std::map<std::string, std::string>& by_reference) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want;
        for (const std::string& reference : listed) want += by_reference.at(reference);
        EXPECT_EQ(r.out, want);
    };
    const std::string waiting = "order-2: Waiting \xE2\x80\x94 Not paid\n";
    const auto json = [&](const char* reference, const char* invoice, std::uint64_t received, const std::string& word,
                          std::uint64_t at) {
        return std::string(R"({"asked_darks":250000000,"candidates":0,"invoice":")") + invoice +
               R"(","received_darks":)" + std::to_string(received) + R"(,"reference":")" + reference +
               R"(","settlement":")" + word + R"(","tip_height":)" + std::to_string(at) + ",\"view_only\":true}\n";
    };

    const std::string depth_text = std::to_string(depth);
    expect_lines(report({"--confirmations", depth_text}),
                 {{"order-1", "order-1: Paid \xE2\x80\x94 Confirmed \xE2\x80\x94 threshold met; reorg risk remains\n"},
                  {"order-2", waiting}});
    expect_lines(report(with_policy({})), {{"order-1", "order-1: Paid \xE2\x80\x94 Confirming " + depth_text + "/" +
                                                           need_text + " \xE2\x80\x94 do not hand over yet\n"},
                                           {"order-2", waiting}});
    expect_lines(report(with_policy({"--json"})),
                 {{"order-1", json("order-1", "Paid", price, "confirming:" + depth_text + "/" + need_text, tip)},
                  {"order-2", json("order-2", "Waiting", 0, "not_paid", tip)}});

    // Deep enough: the missing blocks mined offline on the stopped node.
    ASSERT_EQ(node.stop(), 0);
    const Outcome deeper = run_program(
        CV_CORVANTISD, {"mine", "--datadir", node_dir.string(), "--blocks", std::to_string(paid_at + need - 1 - tip)},
        home.tmp.path);
    ASSERT_EQ(deeper.status, 0) << deeper.out << deeper.err;
    ASSERT_TRUE(start(node, node_dir, false, home.tmp.path)) << read_file(home.tmp.path / "node.err");
    const std::uint64_t deep_tip = paid_at + need - 1;
    ASSERT_EQ(tip_height(node.rpc), deep_tip);
    expect_lines(report({"--json", "--confirmations", need_text}),
                 {{"order-1", json("order-1", "Paid", price, "confirmed", deep_tip)},
                  {"order-2", json("order-2", "Waiting", 0, "not_paid", deep_tip)}});
    expect_lines(report({}),
                 {{"order-1", "order-1: Paid \xE2\x80\x94 Confirmed \xE2\x80\x94 threshold met; reorg risk remains\n"},
                  {"order-2", waiting}});
}

}  // namespace
