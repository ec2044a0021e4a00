// A saved devnet chain of 1,000 coinbase-only blocks followed by 200 full
// ones (599 inputs, 600 outputs, 256 kernels, every binding field, the most
// outputs a block may hold from the size fork on), built once and kept under
// the system's temporary directory like the 10,000-block chain.
//
// Building 120,000 range proofs would take many minutes, so two sets of 599
// zero-value outputs take turns: each full block spends the set the block
// before it created and creates the other one again. A commitment spent is
// no longer in the set, so making it anew is allowed; every block's proofs
// and signatures are still checked in full when it is validated.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "devnet_chain_cache.h"

namespace node_bench {

inline constexpr std::size_t kLightBlocks = 1'000;
inline constexpr std::size_t kFullBlocks = 200;

// One set of outputs and what spending it takes.
struct OutputSet {
    std::vector<crypto::Output> outputs;
    std::vector<crypto::Scalar> blinds, ephemerals;
    std::vector<ledger::tx::Input> spends;  // one input per output, with its input key
    std::vector<crypto::Scalar> input_secrets;
};

inline OutputSet output_set(const crypto::WalletKeys& keys, std::size_t n, std::string_view ctx) {
    std::vector<std::optional<crypto::stealth::BuiltOutput>> built(n);
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(5, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t i = t; i < n; i += threads) {
                auto o = crypto::stealth::create_output(keys.address(), 0, "", ctx);
                if (!o) std::abort();
                built[i] = std::move(*o);
            }
        });
    }
    for (auto& t : pool) t.join();
    OutputSet s;
    const auto view = crypto::ViewKey::from_keys(keys);
    for (auto& b : built) {
        const auto scanned =
            crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(b->output));
        if (!scanned) std::abort();
        const crypto::Scalar secret = keys.spend.get() + scanned->key_offset.get();
        ledger::tx::Input in;
        in.commit = b->output.commit;
        in.sig = crypto::schnorr::sign(secret, crypto::G(), in.message().bytes);
        const crypto::Scalar k = crypto::binding::random_scalar();
        in.input_key = crypto::Point::mul_base(k).encode();
        in.key_sig = crypto::binding::sign_input_key(in.commit, k, secret);
        s.spends.push_back(std::move(in));
        s.input_secrets.push_back(k);
        s.blinds.push_back(b->blind.get());
        s.ephemerals.push_back(b->ephemeral_secret.get());
        s.outputs.push_back(std::move(b->output));
    }
    return s;
}

// The body of a full block without its coinbase: spends `from` (none for the
// first) and creates `to`, in `kernels` plain kernels of fee 0.
inline ledger::BlockBody full_body(const OutputSet* from, const OutputSet& to, std::size_t kernels) {
    ledger::BlockBody body;
    crypto::Scalar stealth_offset, kernel_offset;
    const std::size_t n = to.outputs.size();
    for (std::size_t t = 0; t < kernels; ++t) {
        const std::size_t begin = n * t / kernels;
        const std::size_t end = n * (t + 1) / kernels;
        crypto::Scalar excess, ephemeral_sum, key_sum;
        for (std::size_t i = begin; i < end; ++i) {
            body.outputs.push_back(to.outputs[i]);
            excess += to.blinds[i];
            ephemeral_sum += to.ephemerals[i];
            if (from == nullptr) continue;
            body.inputs.push_back(from->spends[i]);
            excess -= from->blinds[i];
            key_sum += from->input_secrets[i];
        }
        const crypto::Scalar o = crypto::binding::random_scalar();
        const crypto::Scalar s = crypto::binding::random_scalar();
        kernel_offset += o;
        stealth_offset += s;
        auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, 0, 0, 0, excess - o);
        kernel.attach_stealth(key_sum - ephemeral_sum - s);
        body.kernels.push_back(std::move(kernel));
    }
    body.stealth_offset = stealth_offset.bytes();
    body.kernel_offset = kernel_offset.bytes();
    return body;
}

inline consensus::Chain build_full_chain() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 12;
    const crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed);
    consensus::Chain chain = consensus::Chain::new_fair(types::NetworkId::Devnet).value();
    const consensus::NetworkParams& p = chain.params();
    const std::uint64_t subsidy = chain.subsidy_at(0, 0);
    const std::size_t total = kLightBlocks + kFullBlocks;
    auto parts = coinbases(keys.address(), total, subsidy, p);
    const std::uint64_t start = storage::now_unix() - (total + 100) * 600;
    ledger::LedgerState shadow = chain.state;
    for (std::size_t i = 0; i < kLightBlocks; ++i) {
        append_coinbase_block(chain, shadow, std::move(parts[i]), subsidy, start + i * 600);
    }
    const auto& limits = ledger::SIZE_FORK_LIMITS;
    const OutputSet sets[2] = {output_set(keys, limits.max_outputs - 1, p.tag),
                               output_set(keys, limits.max_outputs - 1, p.tag)};
    const ledger::BlockBody bodies[3] = {full_body(nullptr, sets[0], limits.max_kernels - 1),
                                         full_body(&sets[0], sets[1], limits.max_kernels - 1),
                                         full_body(&sets[1], sets[0], limits.max_kernels - 1)};
    for (std::size_t i = kLightBlocks; i < total; ++i) {
        const std::size_t k = i - kLightBlocks;
        const ledger::BlockBody& spend = bodies[k == 0 ? 0 : 1 + (k - 1) % 2];
        // The builder applies on trust; the first blocks of each kind are
        // validated in full on a copy, so a fault here shows at once.
        std::optional<consensus::Chain> probe;
        if (k < 3) probe = chain;
        append_coinbase_block(chain, shadow, std::move(parts[i]), subsidy, start + i * 600, &spend);
        if (probe && !probe->apply_block_inner(chain.blocks.back(), storage::now_unix(), std::nullopt)) std::abort();
    }
    return chain;
}

inline const std::filesystem::path& cached_full_chain_dir() {
    static const std::filesystem::path dir = saved_chain("cv-node-bench-devnet-full-1200-v1", build_full_chain);
    return dir;
}

}  // namespace node_bench
