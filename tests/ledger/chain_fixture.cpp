/*
 * Builds transactions and blocks by hand, keeping the running sums of secrets that make each one
 * balance. Outputs are built first and turned into coins by scanning; their blinding and ephemeral
 * secrets then go into the kernel, and pool() merges the pieces into one body. Building a body
 * leaves the ledger state alone, which changes only when apply() is called, directly or through
 * mine(). Helpers that cannot return an error record a test failure and abort.
 */
#include "ledger/chain_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"

namespace ledger::testing {
namespace {

// The seed is fixed, bytes 0xA0 to 0xBF, so every Chain has the same wallet keys and a coin made
// by one can be signed for by another.
crypto::WalletKeys fixture_keys() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    return crypto::WalletKeys::from_seed(seed);
}

crypto::stealth::BuiltOutput build_output(const crypto::Address& to, std::uint64_t value, std::string_view ctx,
                                          crypto::OutputFeature feature) {
    auto built = crypto::stealth::create_output_with_features(to, value, "", ctx, feature);
    if (!built) {
        ADD_FAILURE() << "output build failed";
        // ADD_FAILURE only records the failure and carries on, and there is no output to return,
        // so the process has to stop here.
        std::abort();
    }
    return std::move(built).value();
}

// The wallet's coin for an output it just built: the one-time secret comes
// from scanning, as the wallet itself would find it.
Coin owned_coin(const crypto::WalletKeys& keys, const crypto::stealth::BuiltOutput& built) {
    const auto view = crypto::ViewKey::from_keys(keys);
    const auto scanned =
        crypto::stealth::scan_candidate(view, crypto::stealth::ScanCandidate::from_output(built.output));
    if (!scanned) {
        ADD_FAILURE() << "own output does not scan";
        std::abort();
    }
    Coin c;
    c.commit = built.output.commit;
    c.output_pk = built.output.output_pk;
    c.value = built.value;
    c.blind = built.blind.clone();
    // The offset found by scanning, added to the wallet's spend secret, gives the secret that
    // spend() later signs with.
    c.one_time = crypto::Secret<crypto::Scalar>(keys.spend.get() + scanned->key_offset.get());
    return c;
}

// The offsets spend() writes come from Scalar::bytes(). An offset altered by hand into a
// non-canonical encoding aborts here, so such a change belongs after pool(), on the body.
crypto::Scalar scalar_of(const crypto::Bytes32& bytes) {
    const auto s = crypto::Scalar::from_canonical(bytes);
    if (!s) {
        ADD_FAILURE() << "fixture offset is not canonical";
        std::abort();
    }
    return *s;
}

}  // namespace

// Secrets are duplicated through their own clone(). A field added to Coin must be added here too,
// or copies will silently hold its default.
Coin Coin::clone() const {
    Coin c;
    c.commit = commit;
    c.output_pk = output_pk;
    c.value = value;
    c.blind = blind.clone();
    c.one_time = one_time.clone();
    return c;
}

// address_ is computed from keys_, so keys_ must stay declared before it in the class: members are
// initialised in declaration order.
Chain::Chain(types::NetworkId network)
    : network_(network), state_(LedgerState::for_network(network)), keys_(fixture_keys()), address_(keys_.address()) {}

std::string_view Chain::ctx() const noexcept { return types::domain(network_); }

Piece Chain::coinbase(std::uint64_t h, std::uint64_t reward, bool binding) const {
    const std::pair<std::uint64_t, crypto::OutputFeature> only[] = {{reward, crypto::OutputFeature::Coinbase}};
    return coinbase_with(h, reward, binding, only);
}

Piece Chain::coinbase_with(std::uint64_t h, std::uint64_t reward, bool binding,
                           std::span<const std::pair<std::uint64_t, crypto::OutputFeature>> outputs) const {
    Piece p;
    p.tx.version = 1;
    // The kernel excess is the outputs' own blinding, so a single coinbase
    // output opens to exactly the reward under the coinbase-opening rule.
    crypto::Scalar excess;
    crypto::Scalar ephemeral_sum;
    for (const auto& [value, feature] : outputs) {
        auto built = build_output(address_, value, ctx(), feature);
        excess += built.blind.get();
        ephemeral_sum += built.ephemeral_secret.get();
        // owned_coin() reads built.output, so it must run before the next line moves that output
        // away.
        p.created.push_back(owned_coin(keys_, built));
        p.tx.outputs.push_back(std::move(built.output));
    }
    auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, reward, h, excess);
    // This is the stealth equation of spend() with no input keys and no offset: 0 - ephemeral_sum
    // - 0.
    if (binding) kernel.attach_stealth(-ephemeral_sum);
    p.tx.kernels.push_back(std::move(kernel));
    return p;
}

// Nothing here checks that values plus fee match the coins. Eight coins of 125 spent as 23 outputs
// of 40 with fee 80 come to 1000 on both sides; 23 outputs of 41 build just as readily but total
// 1023, which is how a test gets an unbalanced body.
Piece Chain::spend(std::span<const Coin* const> coins, std::span<const std::uint64_t> values,
                   const SpendOptions& options) const {
    Piece p;
    p.tx.version = 1;
    crypto::Scalar excess;
    crypto::Scalar ephemeral_sum;
    for (const std::uint64_t v : values) {
        auto built = build_output(address_, v, ctx(), crypto::OutputFeature::Plain);
        excess += built.blind.get();
        ephemeral_sum += built.ephemeral_secret.get();
        p.created.push_back(owned_coin(keys_, built));
        p.tx.outputs.push_back(std::move(built.output));
    }

    crypto::Scalar key_sum;
    for (const Coin* coin : coins) {
        // The excess is output blinding minus input blinding: outputs blinded by 5 and 7 and a
        // coin blinded by 9 leave 3.
        excess -= coin->blind.get();
        tx::Input in;
        in.commit = coin->commit;
        // The message is taken while only the commitment is set, before any input key is filled
        // in, so keep this order.
        in.sig = crypto::schnorr::sign(coin->one_time.get(), crypto::G(), in.message().bytes);
        if (options.binding) {
            // Each input gets a fresh k. It is published as a point, signed for together with the
            // one-time secret, and added to key_sum so that the kernel's stealth excess accounts
            // for it.
            const crypto::Scalar k = crypto::binding::random_scalar();
            in.input_key = crypto::Point::mul_base(k).encode();
            in.key_sig = crypto::binding::sign_input_key(in.commit, k, coin->one_time.get());
            key_sum += k;
        }
        p.tx.inputs.push_back(std::move(in));
    }

    // Without the option this stays zero and the kernel takes the whole excess. Otherwise the
    // excess is split: 3 with an offset of 1 leaves 2 in the kernel, and the two add back to 3.
    crypto::Scalar offset;
    if (options.kernel_offset) {
        offset = crypto::binding::random_scalar();
        p.tx.kernel_offset = offset.bytes();
    }
    auto kernel = crypto::kernel::build_kernel(crypto::KernelFeature::Plain, options.fee, 0, options.lock_height,
                                               excess - offset);
    if (options.binding) {
        // Σ input keys − Σ ephemeral keys = s·G + stealth excess.
        const crypto::Scalar s = crypto::binding::random_scalar();
        p.tx.stealth_offset = s.bytes();
        // With key_sum 12, ephemeral_sum 5 and s 4, the kernel carries 3, and 3 + 4 gives back 12
        // - 5.
        kernel.attach_stealth(key_sum - ephemeral_sum - s);
    }
    p.tx.kernels.push_back(std::move(kernel));
    return p;
}

BlockBody Chain::pool(std::span<const Piece> pieces) {
    BlockBody body;
    // Optionals keep "no piece has an offset" apart from a sum of zero, so the body's field stays
    // unset in the first case.
    std::optional<crypto::Scalar> stealth;
    std::optional<crypto::Scalar> kernel;
    for (const Piece& p : pieces) {
        body.inputs.insert(body.inputs.end(), p.tx.inputs.begin(), p.tx.inputs.end());
        body.outputs.insert(body.outputs.end(), p.tx.outputs.begin(), p.tx.outputs.end());
        body.kernels.insert(body.kernels.end(), p.tx.kernels.begin(), p.tx.kernels.end());
        if (p.tx.stealth_offset) stealth = stealth.value_or(crypto::Scalar()) + scalar_of(*p.tx.stealth_offset);
        if (p.tx.kernel_offset) kernel = kernel.value_or(crypto::Scalar()) + scalar_of(*p.tx.kernel_offset);
    }
    if (stealth) body.stealth_offset = stealth->bytes();
    if (kernel) body.kernel_offset = kernel->bytes();
    // Sorting comes after all pieces are in, so an output's position in the body need not match
    // its position in a piece's created list; match them by commitment.
    body.canonicalise();
    return body;
}

BlockBody Chain::block(std::uint64_t h, std::uint64_t subsidy, std::span<const Piece> extra, Coin* reward_coin) const {
    // Fees are not added to a subsidy: subsidy 1000 with fees of 80 claims 1000, while subsidy 0
    // with the same fees claims 80. With no extra pieces either, the claim is 0.
    const std::uint64_t reward = subsidy > 0 ? subsidy : fees_of(extra);
    std::vector<Piece> pieces;
    // Only the coinbase follows the height's binding rule here; the caller must build the extra
    // pieces to suit h.
    pieces.push_back(coinbase(h, reward, binding_at(h)));
    if (reward_coin != nullptr) *reward_coin = pieces.front().created.front().clone();
    for (const Piece& p : extra) {
        // Only the transaction is copied, since pool() reads nothing else; the coins and their
        // secrets stay with the caller's piece.
        Piece copy;
        copy.tx = p.tx;
        pieces.push_back(std::move(copy));
    }
    return pool(pieces);
}

types::Result<void, LedgerError> Chain::apply(const BlockBody& body, std::uint64_t h, std::uint64_t subsidy) {
    return state_.apply_block(body, h, subsidy, ctx());
}

Coin Chain::mine(std::uint64_t h, std::uint64_t subsidy, std::span<const Piece> extra) {
    Coin reward;
    const BlockBody body = block(h, subsidy, extra, &reward);
    const auto applied = apply(body, h, subsidy);
    // A refusal fails the test but does not stop it, so the coin returned then belongs to a block
    // that was not accepted.
    EXPECT_TRUE(applied) << "block at " << h << " refused: " << applied.error().message();
    return reward;
}

std::uint64_t fees_of(std::span<const Piece> pieces) {
    std::uint64_t fees = 0;
    for (const Piece& p : pieces) {
        for (const auto& k : p.tx.kernels) fees += k.fee_darks;
    }
    return fees;
}

}  // namespace ledger::testing
