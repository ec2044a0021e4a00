/*
 * Turns selected coins into a payment transaction with two outputs and one kernel. The amounts are
 * settled first, so that bad sums fail before any cryptography runs. Two running balances then
 * link the parts: output blinds less input blinds become the kernel's excess, and input-key
 * secrets less the outputs' ephemeral secrets become its stealth secret, each reduced by an
 * offset. The kernel can therefore be built only after the loop has visited every coin.
 */
#include "ledger/builder.h"

#include <array>
#include <optional>

#include <sodium.h>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "crypto/tags.h"

namespace ledger::builder {

namespace {

using crypto::ByteView;
using crypto::Point;
using crypto::Scalar;
using crypto::Secret;

constexpr std::uint32_t TX_VERSION = 2;

// The input-key secret a: bound to the spent key and commitment and to
// fresh bytes, so it is never reused across payments even for one coin.
Scalar input_secret(const Scalar& key, const crypto::Commitment& commit) noexcept {
    // The fresh bytes are hashed together with the coin's key and commitment, so the result does
    // not rest on the random source alone.
    crypto::SecretBytes32 z;
    randombytes_buf(z.get().data(), z.get().size());
    return crypto::hash_to_scalar(crypto::tags::INPUT_SECRET,
                                  {ByteView(key.bytes()), ByteView(commit.bytes), ByteView(z.get())}, "0", "1");
}

}  // namespace

std::string BuildError::message() const {
    switch (kind) {
        case Kind::NoInputs: return "no inputs selected";
        case Kind::InsufficientFunds:
            return "insufficient funds: have " + std::to_string(have) + " darks, need " + std::to_string(need);
        case Kind::AmountOverflow: return "amount overflow";
        case Kind::OutputFailed: return "could not build output";
        case Kind::Tx: return std::string(tx::message(tx_error));
    }
    // Reached only when kind holds a value outside the enum.
    return "unknown build error";
}

types::Result<tx::Transaction, BuildError> build_payment(std::span<const Spendable> coins,
                                                         const PaymentParams& params) {
    if (coins.empty()) return types::fail(BuildError::of(BuildError::Kind::NoInputs));
    if (coins.size() > tx::MAX_INPUTS) return types::fail(BuildError::tx(tx::TxError::TooManyInputs));

    std::uint64_t total = 0;
    for (const Spendable& c : coins) {
        // The builtin returns true when the sum wraps, so a wrapped total never reaches the
        // comparison with the target.
        if (__builtin_add_overflow(total, c.value, &total)) {
            return types::fail(BuildError::of(BuildError::Kind::AmountOverflow));
        }
    }
    std::uint64_t target = 0;
    if (__builtin_add_overflow(params.amount, params.fee, &target)) {
        return types::fail(BuildError::of(BuildError::Kind::AmountOverflow));
    }
    if (total < target) return types::fail(BuildError::insufficient_funds(total, target));
    // Cannot wrap, since total is at least target here: coins of 70 and 50, amount 90 and fee 5
    // leave 120 - 95 = 25.
    const std::uint64_t change = total - target;

    // Must come before the first random draw below, because libsodium has to be initialised before
    // its random functions are used.
    if (!crypto::sodium_ready()) return types::fail(BuildError::of(BuildError::Kind::OutputFailed));

    auto pay = crypto::stealth::create_output_with_features(params.recipient, params.amount, params.memo, params.ctx,
                                                            crypto::OutputFeature::Plain);
    if (!pay) return types::fail(BuildError::of(BuildError::Kind::OutputFailed));
    // Built even when change is 0, so the transaction has two outputs in either case.
    auto back = crypto::stealth::create_output_with_features(params.change, change, {}, params.ctx,
                                                             crypto::OutputFeature::Plain);
    if (!back) return types::fail(BuildError::of(BuildError::Kind::OutputFailed));

    // Blinding: Σ output blinds − Σ input blinds, less the kernel offset o,
    // so the kernel alone does not reveal the transaction's blinding excess.
    const Secret<Scalar> kernel_offset(params.use_kernel_offset ? crypto::binding::random_scalar() : Scalar::zero());
    // Starts from the output side; the loop takes off each coin's blind, and the kernel offset
    // comes off last.
    Secret<Scalar> excess(pay->blind.get() + back->blind.get());

    tx::Transaction out;
    out.version = TX_VERSION;
    out.inputs.reserve(coins.size());
    Secret<Scalar> input_secrets_sum;
    for (const Spendable& c : coins) {
        excess.get() -= c.blind.get();
        // Drawn anew for each coin; the sum must take in the same value that makes the input key,
        // or the stealth balance would not close.
        const Secret<Scalar> a(input_secret(c.key.get(), c.commit));
        input_secrets_sum.get() += a.get();

        tx::Input in;
        in.commit = c.commit;
        in.input_key = Point::mul_base(a.get()).encode();
        in.key_sig = crypto::binding::sign_input_key(c.commit, a.get(), c.key.get());
        // Signed last, once the commitment, input key and key signature are in place, because the
        // message is derived from the input itself.
        in.sig = crypto::schnorr::sign(c.key.get(), crypto::G(), in.message().bytes);
        out.inputs.push_back(std::move(in));
    }
    excess.get() -= kernel_offset.get();

    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Plain, params.fee, 0, 0, excess.get());
    // Key balance: Σ K − Σ R = s0·G + p·G, so p = Σ a − Σ r − s0.
    const Secret<Scalar> stealth_offset(crypto::binding::random_scalar());
    // With input secrets summing to 20, ephemeral secrets 5 and 6 and an offset of 4, the kernel
    // gets 5; adding the published offset gives 9, which is 20 - 11.
    const Secret<Scalar> stealth_secret(input_secrets_sum.get() - pay->ephemeral_secret.get() -
                                        back->ephemeral_secret.get() - stealth_offset.get());
    kernel.attach_stealth(stealth_secret.get());

    // The outputs are moved out only now, after their blinds and ephemeral secrets have been read.
    out.outputs.push_back(std::move(pay->output));
    out.outputs.push_back(std::move(back->output));
    out.kernels.push_back(std::move(kernel));
    out.stealth_offset = stealth_offset.get().bytes();
    // Without an offset the field stays absent, not zero; the zero scalar subtracted above left
    // the excess unchanged.
    if (params.use_kernel_offset) out.kernel_offset = kernel_offset.get().bytes();

    if (auto shape = out.check_shape(); !shape) return types::fail(BuildError::tx(shape.error()));
    return out;
}

}  // namespace ledger::builder
