/*
 * Builds what the till tests run against: a temporary home with marker and view key, in-process
 * runs of the till, and a mined Devnet chain served by a fake node. TillHome writes the files and
 * composes the arguments that run_till hands to till::main, with both output streams captured.
 * build_chain has next_block mine on the current tip and applies each block before asking for the
 * next. ChainNode answers status and get_blocks from its own chain, and its hooks let a test alter
 * an answer. A set-up step that is checked here aborts the whole test process when it fails.
 */
#include "till_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "crypto/kernel.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "till/files.h"
#include "till/till.h"

namespace till_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-till-test-XXXXXX").string();
    // mkdtemp creates the directory and replaces the X characters in the string itself, so the
    // path can be taken from it only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
}

TempDir::~TempDir() {
    // With an error code the removal does not throw for a file system error, which would end the
    // process if it escaped a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The till runs inside the test process, so it sees environment changes made by the test. The
// program name goes first because till::main expects a full argument list.
Outcome run_till(const std::vector<std::string>& args) {
    std::vector<std::string> all{"corvantis-till"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    Outcome r;
    r.status = till::main(all, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Replaces a file that is already there. The inner scope closes the stream, and so flushes it,
// before the mode is changed.
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) std::abort();
    }
    // Unlike a mode given at creation, chmod sets the exact bits whatever the umask, and also on a
    // file that existed before.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) std::abort();
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns false without root, so the caller can skip its test. lchown changes a symbolic link
// itself and not its target.
bool chown_to_nobody(const std::filesystem::path& path) {
    if (::geteuid() != 0) return false;
    return ::lchown(path.c_str(), NOBODY, NOBODY) == 0;
}

// The seed is the tag repeated 32 times, so the same tag gives the same wallet in every run.
crypto::WalletKeys keys_from(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(tag);
    return crypto::WalletKeys::from_seed(seed);
}

std::string view_key_text(const crypto::WalletKeys& keys) {
    return std::string(crypto::as_text(crypto::ViewKey::from_keys(keys).encode()));
}

// The invoices path is set but the directory is not created; a test that needs it makes it. The
// key file lies beside the data directory, not inside it.
TillHome::TillHome() {
    dir = tmp.path / "till";
    key_file = tmp.path / "view.key";
    invoices = dir / "invoices";
    std::filesystem::create_directory(dir);
    if (::chmod(dir.c_str(), 0700) != 0) std::abort();
    write_file(dir / till::MARKER_NAME, till::MARKER_TEXT);
    write_file(key_file, view_key_text(keys) + "\n");
}

// The options come before the caller's arguments, so a subcommand such as till follows them.
std::vector<std::string> TillHome::args(const std::vector<std::string>& rest, const std::string& rpc) const {
    std::vector<std::string> all{"--datadir", dir.string(), "--view-key-file", key_file.string(), "--rpc", rpc};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Mines a block with one coinbase output on top of the chain without applying it; the caller does
// that. The steps run in a fixed order: body, resulting state, header, then nonce.
consensus::Block next_block(const consensus::Chain& chain, const crypto::Address& to, std::uint64_t timestamp) {
    const consensus::NetworkParams& p = chain.params();
    const types::Height h = chain.next_height();
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);
    auto built = crypto::stealth::create_output_with_features(to, subsidy, "", p.tag, crypto::OutputFeature::Coinbase);
    if (!built) std::abort();
    auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, subsidy, h, built->blind.get());
    // From the fork height on, the kernel also takes the negated ephemeral secret of the coinbase
    // output.
    if (h >= p.binding_fork_height) kernel.attach_stealth(-built->ephemeral_secret.get());
    consensus::Block b;
    b.body.outputs.push_back(std::move(built->output));
    b.body.kernels.push_back(std::move(kernel));
    // This has to come before the state update and the hash below, so that both use the final
    // order of the body.
    b.body.canonicalise();
    // The header commits to the state after this block, so the body is applied to a copy and the
    // chain stays as it was.
    ledger::LedgerState shadow = chain.state;
    if (!shadow.apply_block_state_only(b.body, h, subsidy)) std::abort();
    b.header.version = consensus::BLOCK_VERSION;
    b.header.height = h;
    b.header.prev_hash = chain.tip_hash();
    b.header.utxo_root = shadow.utxo_root();
    b.header.kernel_sum = shadow.kernels.sum;
    b.header.body_root = b.body.hash();
    // The time must lie past the median of recent blocks. If that median is 1000 and the caller
    // asks for 900, the block gets 1001.
    b.header.timestamp_unix = std::max(timestamp, chain.median_time_past() + 1);
    b.header.difficulty = chain.next_difficulty();
    b.header.reward_darks = subsidy;
    // The header fields set above must be final here, since a later change would invalidate the
    // nonce found for this preimage.
    const auto preimage = b.header.pow_preimage();
    const auto found = crypto::pow::mine_parallel(preimage.bytes, b.header.difficulty, 0,
                                                  consensus::pow_params(chain.network), 1, {}, nullptr);
    if (!found) std::abort();
    b.header.nonce = found->nonce;
    return b;
}

consensus::Chain build_chain(std::size_t blocks, const crypto::Address& to) {
    consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    // Block times are 600 seconds apart and end in the past. With 3 blocks the first is 103 * 600
    // = 61800 seconds ago and the last 60600.
    const std::uint64_t start = till::now_unix() - (blocks + 100) * 600;
    for (std::size_t i = 0; i < blocks; ++i) {
        consensus::Block b = next_block(chain, to, start + i * 600);
        if (!chain.apply_block_inner(std::move(b), till::now_unix(), std::nullopt)) std::abort();
    }
    return chain;
}

codec::json::Value status_of(const consensus::Chain& chain) {
    using codec::json::Value;
    Value s = Value::object();
    s.add_member("genesis", Value::string(chain.genesis_hash.fmt()));
    s.add_member("loading", Value::boolean(false));
    s.add_member("network", Value::string("devnet"));
    s.add_member("pruned", Value::boolean(false));
    s.add_member("tip", Value::string(chain.tip_hash().fmt()));
    // A chain without a tip reports height 0.
    s.add_member("tip_height", Value::u64(chain.tip_height().value_or(0)));
    return s;
}

// The client reads one line, so the reply ends with a line feed.
std::string envelope(const codec::json::Value& result) {
    using codec::json::Value;
    Value e = Value::object();
    e.add_member("error", Value::null());
    e.add_member("id", Value::u64(1));
    e.add_member("result", result);
    return codec::json::to_text(e) + "\n";
}

codec::json::Value blocks_result(const std::vector<consensus::Block>& blocks, std::uint64_t from, std::uint64_t limit) {
    using codec::json::Value;
    Value out = Value::array();
    // Comparing i - from with the limit avoids the overflow that from + limit could have. A start
    // past the end gives an empty array.
    for (std::uint64_t i = from; i < blocks.size() && i - from < limit; ++i) {
        out.push_back(codec::json::to_value(blocks[static_cast<std::size_t>(i)]));
    }
    return out;
}

namespace {

// A missing or wrongly typed parameter counts as 0, so a request without a limit gets an empty
// page.
std::uint64_t param(const codec::json::Value& params, std::string_view key) {
    const auto* v = params.find(key);
    return v != nullptr && v->kind() == codec::json::Kind::u64 ? v->as_u64() : 0;
}

}  // namespace

// The handler keeps a pointer to this object and reads its chain member, so the object must stay
// where it was built while the node is running.
ChainNode::ChainNode(consensus::Chain c)
    : chain(std::move(c)), node([this](const Request& req) -> Reply {
          if (req.method == "status") {
              codec::json::Value s = status_of(chain);
              // The hook can change the answer before it is sent, and it gets the call counter
              // before this call is added.
              if (status_hook) status_hook(s, status_calls);
              ++status_calls;
              return Reply{envelope(s)};
          }
          if (req.method == "get_blocks") {
              const std::uint64_t from = param(req.params, "from");
              // A page has at most 128 blocks, whatever is asked: a limit of 200 returns 128.
              const std::uint64_t limit = std::min<std::uint64_t>(param(req.params, "limit"), 128);
              std::vector<consensus::Block> page;
              for (std::uint64_t i = from; i < chain.blocks.size() && i - from < limit; ++i) {
                  page.push_back(chain.blocks[static_cast<std::size_t>(i)]);
              }
              // The page holds copies, so a hook can alter, drop or add blocks for this reply
              // while the chain keeps its own.
              if (page_hook) page_hook(page, from, limit, page_calls);
              ++page_calls;
              codec::json::Value out = codec::json::Value::array();
              for (const auto& b : page) out.push_back(codec::json::to_value(b));
              return Reply{envelope(out)};
          }
          return Reply{"{\"error\":\"unknown method\",\"id\":1,\"result\":null}\n"};
      }) {}

}  // namespace till_test
