/*
 * Builds complete payments and coinbases from fresh random secrets, so ledger tests can verify
 * them or damage copies. A payment runs from invented coins through the ordinary builder, while a
 * coinbase is put together here from one stealth output and one kernel, then scanned back with the
 * owner's keys to recover the coin. A failed build aborts the process instead of handing the test
 * an error.
 */
#include "ledger/tx_fixture.h"

#include <array>
#include <cstdlib>

#include "crypto/binding.h"
#include "crypto/commit.h"
#include "crypto/kernel.h"

namespace ledger::testing {

using crypto::Point;
using crypto::Scalar;
using crypto::Secret;

crypto::WalletKeys wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(tag);
    return crypto::WalletKeys::from_seed(seed);
}

builder::Spendable made_up_coin(std::uint64_t value) {
    builder::Spendable c;
    c.value = value;
    // Fresh randomness on every call gives two coins of equal value different commitments, so they
    // can be inputs of one transaction without counting as duplicates.
    c.blind = Secret<Scalar>(Scalar::random());
    c.key = Secret<Scalar>(Scalar::random());
    c.commit = crypto::Commitment::create(value, c.blind.get());
    return c;
}

builder::Spendable copy_coin(const builder::Spendable& coin) {
    return builder::Spendable{coin.commit, coin.value, coin.blind.clone(), coin.key.clone()};
}

crypto::Bytes32 one_time_key(const builder::Spendable& coin) { return Point::mul_base(coin.key.get()).encode(); }

std::optional<builder::Spendable> spendable(const crypto::WalletKeys& owner, const crypto::Output& output) {
    const crypto::ViewKey view = crypto::ViewKey::from_keys(owner);
    auto found = crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(output));
    if (!found) return std::nullopt;
    builder::Spendable c;
    c.commit = found->commit;
    c.value = found->value;
    c.blind = std::move(found->blind);
    // The scan needs only the view key, but the spending scalar is the owner's spend secret plus
    // the offset found by that scan.
    c.key = Secret<Scalar>(owner.spend.get() + found->key_offset.get());
    return c;
}

Payment make_payment(const std::vector<std::uint64_t>& input_values, std::uint64_t amount, std::uint64_t fee,
                     bool kernel_offset, std::string_view ctx) {
    Payment p;
    for (std::uint64_t v : input_values) p.coins.push_back(made_up_coin(v));
    builder::PaymentParams params;
    params.recipient = wallet(2).address();
    params.change = wallet(1).address();
    params.amount = amount;
    params.fee = fee;
    params.memo = "fixture";
    params.ctx = ctx;
    params.use_kernel_offset = kernel_offset;
    auto built = builder::build_payment(p.coins, params);
    // A fixture that cannot build is a broken test setup, not a test result.
    if (!built) std::abort();
    p.tx = std::move(*built);
    return p;
}

Coinbase make_coinbase(const crypto::WalletKeys& to, std::uint64_t reward, std::uint64_t lock_height, bool bound,
                       std::string_view ctx) {
    auto built =
        crypto::stealth::create_output_with_features(to.address(), reward, {}, ctx, crypto::OutputFeature::Coinbase);
    if (!built) std::abort();
    Coinbase cb;
    // Σ outputs − reward·G = blind·H: the kernel excess is the output's blind.
    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, reward, lock_height, built->blind.get());
    if (bound) {
        // No inputs: −R = s0·G + p·G, so p = −r − s0.
        const Scalar s0 = crypto::binding::random_scalar();
        kernel.attach_stealth(-built->ephemeral_secret.get() - s0);
        // Verification needs the very s0 that was subtracted from the kernel's secret; any other
        // value breaks the key balance.
        cb.tx.stealth_offset = s0.bytes();
    }
    cb.tx.version = 2;
    cb.tx.outputs.push_back(built->output);
    cb.tx.kernels.push_back(std::move(kernel));
    auto coin = spendable(to, built->output);
    if (!coin) std::abort();
    cb.coin = std::move(*coin);
    return cb;
}

crypto::Bytes32 bad_point() {
    crypto::Bytes32 b;
    // Read as a little-endian integer this is 2^256 − 1, beyond the field modulus 2^255 − 19.
    b.fill(0xff);
    return b;
}

crypto::Bytes32 non_canonical_scalar() {
    crypto::Bytes32 b;
    // The group order lies just above 2^252, so these bytes are far out of range as a scalar.
    b.fill(0xff);
    return b;
}

}  // namespace ledger::testing
