// A saved 10,000-block devnet chain for the node benchmarks, built once and
// kept under the system's temporary directory, so that later runs start at
// once. Coinbase-only blocks, 10 minutes apart so that the difficulty falls
// to the devnet minimum; the coinbase outputs (the costly part: one range
// proof each) are built on several threads, the headers in order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "consensus/chain.h"
#include "consensus/replay.h"
#include "crypto/kernel.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "storage/chain_store.h"
#include "storage/datadir.h"

namespace node_bench {

inline constexpr std::size_t kChainBlocks = 10'000;

inline storage::StoreOptions quiet_store() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

struct Coinbase {
    crypto::Output output;
    crypto::TxKernel kernel;
};

inline std::vector<Coinbase> coinbases(const crypto::Address& to, std::size_t n, std::uint64_t subsidy,
                                       const consensus::NetworkParams& p) {
    std::vector<std::optional<Coinbase>> out(n);
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(5, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t h = t; h < n; h += threads) {
                auto built = crypto::stealth::create_output_with_features(to, subsidy, "", p.tag,
                                                                          crypto::OutputFeature::Coinbase);
                if (!built) std::abort();
                auto kernel =
                    crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, subsidy, h, built->blind.get());
                if (h >= p.binding_fork_height) kernel.attach_stealth(-built->ephemeral_secret.get());
                out[h] = Coinbase{std::move(built->output), std::move(kernel)};
            }
        });
    }
    for (auto& t : pool) t.join();
    std::vector<Coinbase> all;
    all.reserve(n);
    for (auto& c : out) all.push_back(std::move(*c));
    return all;
}

// Mines one block on `chain` at `timestamp` (never before the median time
// past allows) and applies it: the coinbase, and the inputs, outputs,
// kernels and offsets of `more` when given. `shadow` is the chain's ledger,
// kept one step ahead to give the header its roots.
inline void append_coinbase_block(consensus::Chain& chain, ledger::LedgerState& shadow, Coinbase part,
                                  std::uint64_t subsidy, std::uint64_t timestamp,
                                  const ledger::BlockBody* more = nullptr) {
    const types::Height h = chain.next_height();
    consensus::Block b;
    if (more != nullptr) b.body = *more;
    b.body.outputs.push_back(std::move(part.output));
    b.body.kernels.push_back(std::move(part.kernel));
    b.body.canonicalise();
    if (!shadow.apply_block_state_only(b.body, h, subsidy)) std::abort();
    b.header.version = consensus::BLOCK_VERSION;
    b.header.height = h;
    b.header.prev_hash = chain.tip_hash();
    b.header.utxo_root = shadow.utxo_root();
    b.header.kernel_sum = shadow.kernels.sum;
    b.header.body_root = b.body.hash();
    b.header.timestamp_unix = std::max(timestamp, chain.median_time_past() + 1);
    b.header.difficulty = chain.next_difficulty();
    b.header.reward_darks = subsidy;
    const auto preimage = b.header.pow_preimage();
    const auto found =
        crypto::pow::mine_parallel(preimage.bytes, b.header.difficulty, 0, consensus::pow_params(chain.network),
                                   crypto::pow::default_threads(), {}, nullptr);
    if (!found) std::abort();
    b.header.nonce = found->nonce;
    if (!consensus::apply_block_from_own_disk(chain, std::move(b))) std::abort();
}

inline consensus::Chain build_chain(std::size_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 11;
    const crypto::Address to = crypto::WalletKeys::from_seed(seed).address();
    consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    const consensus::NetworkParams& p = chain.params();
    const std::uint64_t subsidy = chain.subsidy_at(0, 0);
    auto parts = coinbases(to, n, subsidy, p);
    const std::uint64_t start = storage::now_unix() - (n + 100) * 600;
    ledger::LedgerState shadow = chain.state;
    for (std::size_t i = 0; i < n; ++i) {
        const types::Height h = chain.next_height();
        if (h != i || chain.subsidy_at(h, chain.state.minted) != subsidy) std::abort();
        append_coinbase_block(chain, shadow, std::move(parts[i]), subsidy, start + h * 600);
    }
    return chain;
}

// The directory `name` under the system's temporary directory holding the
// chain that `build` gives, saved on first use and kept for later runs.
template <class Build>
std::filesystem::path saved_chain(std::string_view name, Build build) {
    const auto path = std::filesystem::temp_directory_path() / name;
    const auto done = path / "complete";
    if (std::filesystem::exists(done) && storage::ChainStore::is_own_file_trusted(path)) return path;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    if (!storage::ChainStore::save(path, build(), quiet_store())) std::abort();
    if (!storage::write_secret_file(done, std::string_view("complete\n"))) std::abort();
    return path;
}

// The directory of a cached chain of `n` blocks, built on first use.
inline std::filesystem::path cached_chain_dir(std::size_t n) {
    return saved_chain("cv-node-bench-devnet-" + std::to_string(n) + "-v1", [n] { return build_chain(n); });
}

// The directory of the cached 10,000-block chain, built on first use.
inline const std::filesystem::path& cached_chain_dir() {
    static const std::filesystem::path dir =
        saved_chain("cv-node-bench-devnet-10000-v1", [] { return build_chain(kChainBlocks); });
    return dir;
}

// A fresh copy in `to` of the files of the chain saved in `from`, the
// cached 10,000-block chain unless given.
inline void copy_chain(const std::filesystem::path& to, const std::filesystem::path& from = cached_chain_dir()) {
    std::filesystem::create_directories(to);
    for (const char* name : {"blocks.bin", "chain-meta.json", "install-id"}) {
        std::filesystem::copy_file(from / name, to / name, std::filesystem::copy_options::overwrite_existing);
    }
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv-node-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace node_bench
