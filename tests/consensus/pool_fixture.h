// Transactions for the mempool and template tests and benchmarks.
//
// Two kinds:
//  - shells: transactions with made-up commitments and no valid proof or
//    signature, for the pool's own rules, which never look inside;
//  - real payments from coins that a seeded chain holds: a devnet chain whose
//    ledger starts at a chosen height with made-up coins already unspent, so
//    a test gets hundreds of spendable coins without mining hundreds of
//    blocks. The ledger stays balanced (the supply invariant holds), so the
//    templates built on it are blocks the chain accepts.
//
// Header-only so the benchmark programs can use it too. Failures throw: a
// fixture that cannot build what it promised is a broken test.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/chain.h"
#include "crypto/binding.h"
#include "crypto/commit.h"
#include "crypto/generators.h"
#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/keys.h"
#include "crypto/schnorr.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "devnet_fixture.h"
#include "ledger/builder.h"
#include "ledger/tx.h"
#include "ledger/utxo.h"

namespace consensus::testing {

// --- shells -----------------------------------------------------------------

inline crypto::Commitment tagged_commitment(std::uint32_t tag, std::uint8_t kind) {
    crypto::Commitment c;
    c.bytes[0] = kind;
    for (std::size_t i = 0; i < 4; ++i) c.bytes[1 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
    return c;
}

// Input commitments are tagged_commitment(tag, 1) for each tag in `spends`;
// outputs tagged_commitment(tag, 2) for each in `creates`. One plain kernel
// carries `fee`.
inline ledger::Transaction shell(std::vector<std::uint32_t> spends, std::vector<std::uint32_t> creates,
                                 std::uint64_t fee = 0) {
    ledger::Transaction t;
    t.version = 2;
    for (std::uint32_t s : spends) {
        ledger::Input in;
        in.commit = tagged_commitment(s, 1);
        t.inputs.push_back(in);
    }
    for (std::uint32_t c : creates) {
        crypto::Output o;
        o.commit = tagged_commitment(c, 2);
        t.outputs.push_back(std::move(o));
    }
    crypto::TxKernel k;
    k.fee_darks = fee;
    t.kernels.push_back(k);
    return t;
}

// The same transaction with every binding field filled in: its legacy id is
// unchanged, its txid is not.
inline ledger::Transaction bound(ledger::Transaction t) {
    for (auto& in : t.inputs) {
        in.input_key = crypto::Bytes32{7};
        in.key_sig = crypto::SchnorrSig{};
    }
    for (auto& k : t.kernels) {
        k.stealth_excess = crypto::Bytes32{9};
        k.stealth_sig = crypto::SchnorrSig{};
    }
    t.stealth_offset = crypto::Bytes32{};
    return t;
}

// --- real payments ----------------------------------------------------------

using ledger::builder::Spendable;

inline Spendable copy_coin(const Spendable& c) { return Spendable{c.commit, c.value, c.blind.clone(), c.key.clone()}; }

// Spends `coin` into outputs of the given values for `to`, fully bound, with
// one plain kernel carrying `fee` and `lock_height`. The values and the fee
// must add up to the coin.
inline ledger::Transaction spend(const Spendable& coin, const crypto::Address& to,
                                 const std::vector<std::uint64_t>& values, std::uint64_t fee,
                                 std::uint64_t lock_height = 0, std::string_view ctx = "corvantis:devnet:v8") {
    using crypto::Point;
    using crypto::Scalar;
    using crypto::Secret;

    ledger::Transaction t;
    t.version = 2;
    Secret<Scalar> excess(-coin.blind.get());
    Secret<Scalar> ephemeral_sum;
    for (std::uint64_t v : values) {
        auto built = crypto::stealth::create_output(to, v, "", ctx);
        if (!built) throw std::runtime_error("output");
        excess.get() += built->blind.get();
        ephemeral_sum.get() += built->ephemeral_secret.get();
        t.outputs.push_back(std::move(built->output));
    }

    const Secret<Scalar> a(crypto::binding::random_scalar());
    ledger::Input in;
    in.commit = coin.commit;
    in.input_key = Point::mul_base(a.get()).encode();
    in.key_sig = crypto::binding::sign_input_key(coin.commit, a.get(), coin.key.get());
    in.sig = crypto::schnorr::sign(coin.key.get(), crypto::G(), in.message().bytes);
    t.inputs.push_back(std::move(in));

    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Plain, fee, 0, lock_height, excess.get());
    // Key balance: K − Σ R = s0·G + p·G.
    const Scalar s0 = crypto::binding::random_scalar();
    const Secret<Scalar> p(a.get() - ephemeral_sum.get() - s0);
    kernel.attach_stealth(p.get());
    t.kernels.push_back(std::move(kernel));
    t.stealth_offset = s0.bytes();
    return t;
}

// One single-output payment per coin (the coin's value less `fee`, to `to`),
// built on every processor: a range proof takes tens of milliseconds, and
// the full-template cases need hundreds of them.
inline std::vector<ledger::Transaction> spend_each(const std::vector<Spendable>& coins, const crypto::Address& to,
                                                   std::uint64_t fee) {
    std::vector<ledger::Transaction> out(coins.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < coins.size(); i = next++) {
            try {
                out[i] = spend(coins[i], to, {coins[i].value - fee}, fee);
            } catch (...) {
                failed = true;
            }
        }
    };
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), 16));
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back(work);
    for (auto& w : workers) w.join();
    if (failed) throw std::runtime_error("payment");
    return out;
}

// A devnet chain whose next block is at `next_height`, with unspent coins of
// the given values owned by the fixture, and `minted` darks on record. Each
// coin's blinding is carried in the kernel sum and the value not covered by
// the coins in one public balancing entry, so the supply invariant holds
// for any `minted` (a balancing value below zero wraps in the group, which
// the ledger never sees: entries already in the set are not range-checked).
struct SeededChain {
    Chain chain;
    std::vector<Spendable> coins;
};

inline SeededChain seeded_chain(types::Height next_height, const std::vector<std::uint64_t>& values,
                                std::uint64_t minted) {
    using crypto::Point;
    using crypto::Scalar;
    SeededChain s{fresh_chain(), {}};
    Chain& c = s.chain;
    c.first_height = next_height;

    Scalar blinds;
    Scalar covered;
    for (std::uint64_t v : values) {
        Spendable coin;
        coin.value = v;
        coin.blind = crypto::Secret<Scalar>(Scalar::random());
        coin.key = crypto::Secret<Scalar>(Scalar::random());
        coin.commit = crypto::Commitment::create(v, coin.blind.get());
        blinds += coin.blind.get();
        covered += Scalar::from_u64(v);
        const ledger::UtxoEntry entry{Point::mul_base(coin.key.get()).encode(), 0, false};
        if (!c.state.utxo.insert(coin.commit, entry)) throw std::runtime_error("coin twice");
        s.coins.push_back(std::move(coin));
    }
    const Scalar rest = Scalar::from_u64(minted) - covered;
    if (!rest.is_zero()) {
        crypto::Commitment balance;
        balance.bytes = Point::mul_base(rest).encode();
        const ledger::UtxoEntry entry{Point::mul_base(Scalar::one()).encode(), 0, false};
        if (!c.state.utxo.insert(balance, entry)) throw std::runtime_error("balance entry");
    }
    c.state.kernels.sum = (crypto::H() * blinds).encode();
    c.state.kernels.count = values.size();
    c.state.minted = minted;
    c.state.height = next_height == 0 ? 0 : next_height - 1;
    if (!c.verify_supply()) throw std::runtime_error("seeded chain does not balance");
    return s;
}

}  // namespace consensus::testing
