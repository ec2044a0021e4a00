// What the till's tests share: a temporary till directory with its marker
// and view key, the program run in-process, a small devnet chain, and a
// fake node that serves such a chain the way the node's RPC does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/tree.h"
#include "consensus/chain.h"
#include "crypto/keys.h"
#include "fake_node.h"

namespace till_test {

// The account that owns "someone else's" fixtures (tests run as root in CI).
inline constexpr uid_t NOBODY = 65534;

struct TempDir {
    std::filesystem::path path;
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// till::main with "corvantis-till" in front of `args`.
Outcome run_till(const std::vector<std::string>& args);

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
std::string read_file(const std::filesystem::path& path);
// Gives the path (not a link's target) to NOBODY; false when not root.
bool chown_to_nobody(const std::filesystem::path& path);

crypto::WalletKeys keys_from(std::uint8_t tag);
std::string view_key_text(const crypto::WalletKeys& keys);

// A till directory (mode 0700) with its marker, and a view-key file (0600)
// beside it, for the wallet of keys_from(1).
struct TillHome {
    TempDir tmp;
    std::filesystem::path dir;
    std::filesystem::path key_file;
    std::filesystem::path invoices;  // dir / "invoices", once a run has made it
    crypto::WalletKeys keys = keys_from(1);

    TillHome();
    // --datadir, --view-key-file and --rpc, then `rest`.
    std::vector<std::string> args(const std::vector<std::string>& rest, const std::string& rpc = "127.0.0.1:9") const;
};

// A devnet chain of `blocks` coinbase-only blocks paying `to`, stamped ten
// minutes apart in the past so that the difficulty stays at its minimum.
consensus::Chain build_chain(std::size_t blocks, const crypto::Address& to);
// One more block on `chain` (coinbase to `to`, extra outputs and kernels
// from `extra`), proof of work found; not applied.
consensus::Block next_block(const consensus::Chain& chain, const crypto::Address& to, std::uint64_t timestamp);

// The node's status object for a chain.
codec::json::Value status_of(const consensus::Chain& chain);
// The RPC envelope around a result, line feed included.
std::string envelope(const codec::json::Value& result);
// A get_blocks result: up to `limit` blocks from height `from`.
codec::json::Value blocks_result(const std::vector<consensus::Block>& blocks, std::uint64_t from, std::uint64_t limit);

// A fake node serving `chain`; `status` and `page` may rewrite each answer
// before it goes out (call counts start at 0).
struct ChainNode {
    consensus::Chain chain;
    std::function<void(codec::json::Value& status, int call)> status_hook;
    std::function<void(std::vector<consensus::Block>& page, std::uint64_t from, std::uint64_t limit, int call)>
        page_hook;
    int status_calls = 0;
    int page_calls = 0;
    FakeNode node;

    explicit ChainNode(consensus::Chain c);
};

}  // namespace till_test
