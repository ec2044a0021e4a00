// apply_block on a full body from the size fork on (1,024 inputs, 600
// outputs, 256 kernels, every binding field), and the state-only replay of
// the same body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/kernel.h"
#include "crypto/keys.h"
#include "crypto/rangeproof/rangeproof.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"
#include "ledger/state.h"
#include "ledger/workers.h"

namespace {

using crypto::Point;
using crypto::Scalar;

constexpr std::uint64_t COIN_VALUE = 1'000;
constexpr std::uint64_t FEE = 10;
constexpr std::uint64_t SUBSIDY = 5'000;

// A body together with the ledger state as it stood just before that body, plus the height and
// context string it must be applied with. The four belong together: the body spends coins that
// exist only in this state.
struct FullBlock {
    ledger::LedgerState state;
    ledger::BlockBody body;
    types::Height h = 0;
    std::string ctx;
};

// Never returns, so a caller may unwrap a result straight after testing it.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The caller needs the returned blind and ephemeral secret as well as the output, since both enter
// the kernel arithmetic that balances the body.
crypto::stealth::BuiltOutput output_to(const crypto::Address& to, std::uint64_t value, std::string_view ctx,
                                       crypto::OutputFeature feature) {
    auto built = crypto::stealth::create_output_with_features(to, value, "", ctx, feature);
    if (!built) die("output build failed");
    return std::move(built).value();
}

// Builds the state first, then 255 balanced payments against it, then the coinbase. The wallet
// seed is fixed but the blinds, secrets and offsets are random, so the body's bytes differ from
// run to run while its shape does not.
FullBlock build_full_block() {
    FullBlock fb;
    const auto network = types::NetworkId::Mainnet;
    fb.state = ledger::LedgerState::for_network(network);
    fb.h = fb.state.size_fork_height;
    fb.ctx = std::string(types::domain(network));
    const auto& limits = ledger::SIZE_FORK_LIMITS;

    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const auto keys = crypto::WalletKeys::from_seed(seed);
    const auto address = keys.address();

    // Funding: coins already unspent, with the kernel sum and minted total
    // that keep the supply equation true.
    struct Funded {
        // What spending a coin takes: the blind to balance the commitments, and the secret behind
        // the public key stored in the set to sign the input.
        crypto::Commitment commit;
        Scalar blind, secret;
    };
    std::vector<Funded> coins(limits.max_inputs);
    Point kernel_sum;
    for (auto& coin : coins) {
        coin.blind = crypto::binding::random_scalar();
        coin.secret = crypto::binding::random_scalar();
        coin.commit = crypto::Commitment::create(COIN_VALUE, coin.blind);
        // The stored key is the public point of coin.secret, so the signatures made below must use
        // that same secret.
        fb.state.utxo.insert(coin.commit, {Point::mul_base(coin.secret).encode(), 0, false});
        // Only the blinding part of each commitment goes into the kernel sum; the value part is
        // accounted for by the minted total, here 1,024 * 1,000 = 1,024,000.
        kernel_sum += crypto::H() * coin.blind;
    }
    fb.state.kernels.sum = kernel_sum.encode();
    fb.state.kernels.count = coins.size();
    fb.state.minted = COIN_VALUE * coins.size();
    // One below the fork height, so that the block at h is the next one this state expects.
    fb.state.height = fb.h - 1;

    const std::size_t txs = limits.max_kernels - 1;         // plus the coinbase kernel
    const std::size_t spend_outputs = limits.max_outputs - 1;  // plus the coinbase output
    Scalar stealth_offset, kernel_offset;
    std::size_t next_coin = 0, outputs_left = spend_outputs;
    for (std::size_t t = 0; t < txs; ++t) {
        // Spreads the coins evenly, the first transactions taking the remainder: 1,024 coins over
        // 255 transactions is 4 each with 4 left over, so the first four spend 5 coins and the
        // others 4.
        const std::size_t n_in = coins.size() / txs + (t < coins.size() % txs ? 1 : 0);
        // The same split for outputs: 599 over 255 gives 2 each with 89 left over, so 89
        // transactions create 3 outputs and 166 create 2, which is 599 again.
        const std::size_t n_out = spend_outputs / txs + (t < spend_outputs % txs ? 1 : 0);
        outputs_left -= n_out;
        // Unsigned, so a transaction needs at least one coin to cover the fee; with 4 or 5 coins
        // the total is 3,990 or 4,990.
        const std::uint64_t total = COIN_VALUE * n_in - FEE;

        Scalar excess, ephemeral_sum, key_sum;
        for (std::size_t o = 0; o < n_out; ++o) {
            // The last output takes what the division drops, so the outputs add up to total
            // exactly: 4,990 over 3 outputs gives 1,663, 1,663 and 1,664.
            const std::uint64_t value = o + 1 < n_out ? total / n_out : total - (total / n_out) * (n_out - 1);
            auto built = output_to(address, value, fb.ctx, crypto::OutputFeature::Plain);
            excess += built.blind.get();
            ephemeral_sum += built.ephemeral_secret.get();
            fb.body.outputs.push_back(std::move(built.output));
        }
        for (std::size_t i = 0; i < n_in; ++i) {
            const Funded& coin = coins[next_coin++];
            // Output blinds are added and input blinds subtracted, which leaves the excess the
            // kernel has to account for once the values cancel.
            excess -= coin.blind;
            ledger::tx::Input in;
            in.commit = coin.commit;
            in.sig = crypto::schnorr::sign(coin.secret, crypto::G(), in.message().bytes);
            // A fresh key per input, signed for together with the coin's secret; its scalar is
            // summed because the kernel's stealth part has to balance the input keys against the
            // outputs' ephemeral secrets.
            const Scalar k = crypto::binding::random_scalar();
            in.input_key = Point::mul_base(k).encode();
            in.key_sig = crypto::binding::sign_input_key(in.commit, k, coin.secret);
            key_sum += k;
            fb.body.inputs.push_back(std::move(in));
        }
        // Each transaction takes a random share out of its excess and out of its stealth part. The
        // same shares are summed into the two body-wide offsets, so the totals over the body stay
        // unchanged.
        const Scalar o = crypto::binding::random_scalar();
        const Scalar s = crypto::binding::random_scalar();
        kernel_offset += o;
        stealth_offset += s;
        auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, FEE, 0, 0, excess - o);
        kernel.attach_stealth(key_sum - ephemeral_sum - s);
        fb.body.kernels.push_back(std::move(kernel));
    }
    // Catches a change of limits or of the split that would leave coins unspent or outputs
    // missing.
    if (outputs_left != 0 || next_coin != coins.size()) die("split does not add up");

    // The reward is the subsidy alone; the 255 * 10 = 2,550 of fees are not added to it. SUBSIDY
    // must also be the amount later passed to apply_block.
    auto reward = output_to(address, SUBSIDY, fb.ctx, crypto::OutputFeature::Coinbase);
    auto coinbase = crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, SUBSIDY, fb.h, reward.blind.get());
    // The coinbase has no inputs and takes no share of the offsets, so only the negated ephemeral
    // secret remains.
    coinbase.attach_stealth(-reward.ephemeral_secret.get());
    fb.body.outputs.push_back(std::move(reward.output));
    fb.body.kernels.push_back(std::move(coinbase));
    fb.body.stealth_offset = stealth_offset.bytes();
    fb.body.kernel_offset = kernel_offset.bytes();
    // Has to follow the last push_back, because the payments and the coinbase were appended in
    // building order.
    fb.body.canonicalise();
    return fb;
}

// Built on first use and shared read-only by the benchmarks here, so the costly construction
// happens once per process and outside the timed loops.
const FullBlock& full_block() {
    static const FullBlock fb = [] {
        FullBlock built = build_full_block();
        // The trial run works on a copy, so the stored state stays at the point before the block
        // and each benchmark can apply the body itself.
        ledger::LedgerState probe = built.state;
        const auto r = probe.apply_block(built.body, built.h, SUBSIDY, built.ctx);
        if (!r) die("full block refused: " + r.error().message());
        return built;
    }();
    return fb;
}

// Argument: the check threads, 0 for the node's default.
void BM_ApplyBlockFull(benchmark::State& state) {
    const FullBlock& fb = full_block();
    ledger::LedgerState s = fb.state;
    // Taken before the first apply_block, while the spent coins are still in the set. One capture
    // serves all iterations, since each rewind brings back the same state.
    const auto undo = s.capture_undo(fb.body);
    const std::size_t threads =
        state.range(0) == 0 ? ledger::check_threads() : static_cast<std::size_t>(state.range(0));
    state.SetLabel(std::to_string(threads) + " threads");
    for (auto _ : state) {
        const auto r = s.apply_block(fb.body, fb.h, SUBSIDY, fb.ctx, threads);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        state.PauseTiming();
        // Without the rewind the next iteration would apply the block on top of itself; it runs
        // with the clock paused so that only apply_block is measured.
        s.rewind(*undo);
        state.ResumeTiming();
    }
    state.counters["outputs"] = static_cast<double>(fb.body.outputs.size());
    state.counters["inputs"] = static_cast<double>(fb.body.inputs.size());
}
// Wall time, because work done on other threads would not show in the calling thread's CPU time.
BENCHMARK(BM_ApplyBlockFull)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The yardstick of a full body: its 600 range proofs checked one by one on
// one thread.
void BM_FullBodyProofsOneByOne(benchmark::State& state) {
    const FullBlock& fb = full_block();
    for (auto _ : state) {
        for (const auto& o : fb.body.outputs) {
            if (!crypto::rangeproof::verify(o.range_proof, o.commit, fb.ctx)) state.SkipWithError("proof refused");
        }
    }
    state.counters["proofs"] = static_cast<double>(fb.body.outputs.size());
}
BENCHMARK(BM_FullBodyProofsOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same proofs in batches of 64 on one thread.
void BM_FullBodyProofsBatched(benchmark::State& state) {
    const FullBlock& fb = full_block();
    std::vector<crypto::rangeproof::BatchItem> items;
    // Each item points at a commitment inside the shared block, which outlives the benchmark.
    for (const auto& o : fb.body.outputs) items.push_back({o.range_proof, &o.commit});
    for (auto _ : state) {
        for (std::size_t b = 0; b < items.size(); b += 64) {
            // The last batch is shorter: 600 proofs make nine batches of 64 and one of 24.
            const std::span<const crypto::rangeproof::BatchItem> batch(items.data() + b,
                                                                       std::min<std::size_t>(64, items.size() - b));
            if (!crypto::rangeproof::verify_batch(batch, fb.ctx)) state.SkipWithError("batch refused");
        }
    }
}
BENCHMARK(BM_FullBodyProofsBatched)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Uses the same capture and rewind cycle as the full run, so the gap between the two timings is
// the cost of the checks this path does without.
void BM_ApplyBlockStateOnly(benchmark::State& state) {
    const FullBlock& fb = full_block();
    ledger::LedgerState s = fb.state;
    const auto undo = s.capture_undo(fb.body);
    for (auto _ : state) {
        const auto r = s.apply_block_state_only(fb.body, fb.h, SUBSIDY);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        state.PauseTiming();
        s.rewind(*undo);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyBlockStateOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The body was put in order when it was built, so is_canonical is timed on a body it accepts.
void BM_BodyHashAndOrder(benchmark::State& state) {
    const FullBlock& fb = full_block();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fb.body.is_canonical());
        benchmark::DoNotOptimize(fb.body.hash());
    }
}
BENCHMARK(BM_BodyHashAndOrder)->Unit(benchmark::kMicrosecond);

}  // namespace
