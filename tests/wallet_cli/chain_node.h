// A wallet funded by a devnet chain mined in process, and a scripted node
// that serves that chain and answers submit_tx as a test tells it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "wallet/devnet_chain.h"
#include "wallet/wallet.h"
#include "wallet_cli/cli_fixture.h"

namespace wallet_cli_test {

using codec::json::Value;

inline const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kOtherSeedHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

inline std::string method_of(const Value& request) {
    const Value* m = request.find("method");
    return m != nullptr && m->kind() == codec::json::Kind::string ? m->as_string() : std::string();
}

// What the scripted node does with a submit_tx.
enum class Answer { Accept, Refuse, UpperCaseTxid, NoTxid, Close };

// The chain's blocks through status and get_blocks; submit_tx as told.
// Every transaction offered is kept in `offered`.
struct ScriptedNode {
    const wallet_test::Devnet& chain;
    Answer answer = Answer::Accept;
    std::vector<ledger::Transaction> offered;
    // The status result; empty: pruned false and the chain's tip height.
    std::string status;
    // Run on each transaction offered, before the answer goes out.
    std::function<void(const ledger::Transaction&)> on_offer;
    FakeNode node;

    ScriptedNode(const wallet_test::Devnet& c, Answer a)
        : chain(c), answer(a), node([this](const std::string& line) { return serve(line); }) {}

    std::string serve(const std::string& line) {
        auto request = codec::json::parse_value(line);
        if (!request) return "";
        const std::string m = method_of(*request);
        const Value& params = *request->find("params");
        if (m == "status") {
            if (!status.empty()) return reply(status);
            return reply(R"({"pruned":false,"tip_height":)" + std::to_string(chain.tip()) + "}");
        }
        if (m == "get_blocks") {
            const std::uint64_t from = params.find("from")->as_u64();
            if (from > chain.tip()) return reply("[]");
            return reply(codec::json::to_text(chain.from(from)));
        }
        auto tx = codec::json::from_value<ledger::Transaction>(*params.find("tx"));
        if (!tx) return reply("null", R"("tx decode")");
        offered.push_back(*tx);
        if (on_offer) on_offer(*tx);
        std::string id = tx->txid().fmt();
        switch (answer) {
            case Answer::Accept: return reply(R"({"accepted":true,"txid":")" + id + R"("})");
            case Answer::Refuse: return reply("null", R"("fee below relay floor")");
            case Answer::UpperCaseTxid:
                for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return reply(R"({"accepted":true,"txid":")" + id + R"("})");
            case Answer::NoTxid: return reply(R"({"accepted":true})");
            case Answer::Close: return "";
        }
        return "";
    }
};

// A wallet directory whose wallet owns the coinbase of every block.
struct Funded {
    TempDir dir;
    wallet_test::Devnet chain;
    std::string address;

    Funded() {
        write_file(dir / "wallet.seed", kSeedHex);
        address = lines_of(run_wallet({"--datadir", dir.path().string(), "address"}).out).at(0);
        chain.mine_n(*crypto::Address::decode(address), 12);
        ScriptedNode n(chain, Answer::Accept);
        const auto r = run_wallet({"--datadir", dir.path().string(), "--rpc", n.node.addr(), "sync"});
        if (r.status != 0) throw std::runtime_error(r.err);
    }
    std::string db() const { return read_file(dir / "wallet.seed.outputs.json"); }
    wallet::WalletFile file() const { return *wallet::WalletFile::deserialize(db()); }
    std::string balance() const { return run_wallet({"--datadir", dir.path().string(), "balance"}).out; }
    wallet_cli_test::Ran send(const std::string& rpc, std::vector<std::string> options) const {
        std::vector<std::string> args{"--datadir", dir.path().string(), "--rpc", rpc, "send"};
        args.insert(args.end(), options.begin(), options.end());
        return run_wallet(args);
    }
};

}  // namespace wallet_cli_test
