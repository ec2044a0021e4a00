// Real devnet blocks for the consensus tests and benchmarks: a template
// builder (coinbase to a payout address, optional pool transactions, every
// root filled in against a copy of the ledger) and a miner that searches the
// nonce with the devnet's 1 MiB proof of work, which at the devnet's initial
// difficulty of 60 takes a few dozen hashes.
//
// Header-only so the benchmark programs, which link nothing but their own
// source, can use it too. Failures throw: a fixture that cannot build a
// valid block is a broken test, not a case under test.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "consensus/chain.h"
#include "crypto/binding.h"
#include "crypto/kernel.h"
#include "crypto/keys.h"
#include "crypto/pow.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "ledger/builder.h"
#include "ledger/state.h"
#include "ledger/tx.h"
#include "types/network.h"

namespace consensus::testing {

inline constexpr types::NetworkId DEVNET = types::NetworkId::Devnet;
// Timestamp of the first block of every test chain; later blocks follow at
// the 15-second target spacing.
inline constexpr std::uint64_t T0 = 1'700'000'000;

inline Chain fresh_chain(types::NetworkId network = DEVNET) {
    auto c = Chain::new_fair(network);
    if (!c) throw std::runtime_error("new_fair: " + c.error().message());
    return std::move(c).value();
}

inline crypto::WalletKeys wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(tag + i);
    return crypto::WalletKeys::from_seed(seed);
}

inline crypto::Scalar canonical(const crypto::Bytes32& bytes) {
    return crypto::Scalar::from_canonical(bytes).value_or(crypto::Scalar());
}

// The next block of `chain` paying its coinbase to `payout`, with `txs`
// after it, stamped max(timestamp, median time past + 1). Nonce 0: not mined.
inline Block build_block(const Chain& chain, const crypto::Address& payout, std::vector<ledger::Transaction> txs,
                         std::uint64_t timestamp) {
    const types::Height h = chain.next_height();
    const NetworkParams& p = chain.params();
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);
    const bool binding = h >= p.binding_fork_height;

    std::uint64_t fees = 0;
    for (auto& t : txs) {
        if (!binding) {
            for (auto& in : t.inputs) {
                in.input_key.reset();
                in.key_sig.reset();
            }
            for (auto& k : t.kernels) {
                k.stealth_excess.reset();
                k.stealth_sig.reset();
            }
            t.stealth_offset.reset();
            t.kernel_offset.reset();
        }
        for (const auto& k : t.kernels) fees += k.fee_darks;
    }
    const std::uint64_t amount = subsidy != 0 ? subsidy : fees;

    auto coinbase =
        crypto::stealth::create_output_with_features(payout, amount, "", p.tag, crypto::OutputFeature::Coinbase);
    if (!coinbase) throw std::runtime_error("coinbase output");
    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, amount, h, coinbase->blind.get());
    std::optional<crypto::Scalar> stealth_offset;
    if (binding) {
        const crypto::Scalar k = crypto::binding::random_scalar();
        kernel.attach_stealth(-coinbase->ephemeral_secret.get() - k);
        stealth_offset = k;
    }

    ledger::BlockBody body;
    body.outputs.push_back(coinbase->output);
    body.kernels.push_back(kernel);
    std::optional<crypto::Scalar> kernel_offset;
    for (const auto& t : txs) {
        body.inputs.insert(body.inputs.end(), t.inputs.begin(), t.inputs.end());
        body.outputs.insert(body.outputs.end(), t.outputs.begin(), t.outputs.end());
        body.kernels.insert(body.kernels.end(), t.kernels.begin(), t.kernels.end());
        if (t.stealth_offset) stealth_offset = stealth_offset.value_or(crypto::Scalar()) + canonical(*t.stealth_offset);
        if (t.kernel_offset) kernel_offset = kernel_offset.value_or(crypto::Scalar()) + canonical(*t.kernel_offset);
    }
    if (stealth_offset) body.stealth_offset = stealth_offset->bytes();
    if (kernel_offset) body.kernel_offset = kernel_offset->bytes();
    body.canonicalise();

    ledger::LedgerState after = chain.state;
    if (auto applied = after.apply_block(body, h, subsidy, p.tag); !applied) {
        throw std::runtime_error("template does not apply: " + applied.error().message());
    }

    Block b;
    b.header.version = BLOCK_VERSION;
    b.header.height = h;
    b.header.prev_hash = chain.tip_hash();
    b.header.utxo_root = after.utxo_root();
    b.header.kernel_sum = after.kernels.sum;
    b.header.body_root = body.hash();
    b.header.timestamp_unix = std::max(timestamp, chain.median_time_past() + 1);
    b.header.difficulty = chain.next_difficulty();
    b.header.reward_darks = amount;
    b.body = std::move(body);
    return b;
}

// Searches the nonce, from `start`, that meets the header's difficulty.
inline void mine(Block& b, const PowParams& params, std::uint64_t start = 0) {
    const types::Hash256 preimage = b.header.pow_preimage();
    const auto found = crypto::pow::mine_interruptible(preimage.bytes, b.header.difficulty, start, params);
    if (!found) throw std::runtime_error("no nonce");
    b.header.nonce = found->nonce;
}

// A nonce from `start` on whose proof of work fails the header's difficulty
// (at difficulty 60 nearly every nonce does).
inline void spoil(Block& b, const PowParams& params, std::uint64_t start = 0) {
    crypto::pow::PowHasher hasher(params);
    const types::Hash256 preimage = b.header.pow_preimage();
    for (std::uint64_t n = start;; ++n) {
        if (!crypto::pow::meets_difficulty(hasher.hash(preimage.bytes, n), b.header.difficulty)) {
            b.header.nonce = n;
            return;
        }
    }
}

// Timestamp for the next block of `chain`: T0, then 15 s after the tip.
inline std::uint64_t next_time(const Chain& chain) {
    if (chain.headers.empty()) return T0;
    return chain.headers.back().timestamp_unix + 15;
}

inline Block mine_next(const Chain& chain, const crypto::Address& payout, std::vector<ledger::Transaction> txs = {}) {
    Block b = build_block(chain, payout, std::move(txs), next_time(chain));
    mine(b, pow_params(chain.network));
    return b;
}

// Mines and applies n blocks; gives copies of them in height order.
inline std::vector<Block> grow(Chain& chain, std::size_t n, const crypto::Address& payout) {
    std::vector<Block> out;
    for (std::size_t i = 0; i < n; ++i) {
        Block b = mine_next(chain, payout);
        out.push_back(b);
        const std::uint64_t now = b.header.timestamp_unix;
        if (auto r = chain.apply_block_inner(std::move(b), now, std::nullopt); !r) {
            throw std::runtime_error("mined block refused: " + r.error().message());
        }
    }
    return out;
}

// The coinbase output of `block` as `keys` would spend it.
inline ledger::builder::Spendable coinbase_coin(const Block& block, const crypto::WalletKeys& keys) {
    for (const auto& o : block.body.outputs) {
        if (o.features != crypto::OutputFeature::Coinbase) continue;
        const auto view = crypto::ViewKey::from_keys(keys);
        auto scanned = crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(o));
        if (!scanned) break;
        ledger::builder::Spendable s;
        s.commit = o.commit;
        s.value = scanned->value;
        s.blind = scanned->blind.clone();
        s.key = crypto::Secret<crypto::Scalar>(keys.spend.get() + scanned->key_offset.get());
        return s;
    }
    throw std::runtime_error("coinbase not owned");
}

// A payment spending one coin: `amount` to `to`, the rest less `fee` back to `keys`.
inline ledger::Transaction pay(const ledger::builder::Spendable& coin, const crypto::WalletKeys& keys,
                               const crypto::Address& to, std::uint64_t amount, std::uint64_t fee,
                               types::NetworkId network = DEVNET) {
    ledger::builder::Spendable c;
    c.commit = coin.commit;
    c.value = coin.value;
    c.blind = coin.blind.clone();
    c.key = coin.key.clone();
    ledger::builder::PaymentParams params;
    params.recipient = to;
    params.amount = amount;
    params.fee = fee;
    params.change = keys.address();
    params.ctx = network_params(network).tag;
    auto built = ledger::builder::build_payment(std::span(&c, 1), params);
    if (!built) throw std::runtime_error("payment: " + built.error().message());
    return std::move(built).value();
}

// A proof-of-work verdict that vouches for `block` without hashing: lets a
// test reach the checks after the proof of work with a header it changed.
inline PowVerdict vouch(const Block& block, bool valid = true) {
    return PowVerdict{block.hash(), pow_params(DEVNET), valid};
}

}  // namespace consensus::testing
