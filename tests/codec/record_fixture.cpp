/*
 * Fills codec records with bytes drawn from the caller's generator, so the seed and the order of
 * calls decide their content. The small builders for 32-byte strings and signatures feed those for
 * inputs, outputs and kernels, which in turn feed block bodies and transactions. One flag passed
 * down the chain switches the optional key, stealth and offset fields together. The genuine output
 * stands apart: it takes no generator and is built by the stealth code for a wallet with a fixed
 * seed.
 */
#include "record_fixture.h"

#include "crypto/keys.h"
#include "types/network.h"

namespace fixture {

crypto::Bytes32 bytes32(Rng& rng) {
    crypto::Bytes32 b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::vector<std::uint8_t> bytes(Rng& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& x : out) x = static_cast<std::uint8_t>(rng());
    return out;
}

// Braces evaluate left to right, so the first 32 draws fill the first half; parentheses would
// leave that order open.
crypto::SchnorrSig sig(Rng& rng) { return crypto::SchnorrSig{bytes32(rng), bytes32(rng)}; }

ledger::Input input(Rng& rng, bool binding) {
    ledger::Input in;
    in.commit.bytes = bytes32(rng);
    in.sig = sig(rng);
    if (binding) {
        in.input_key = bytes32(rng);
        in.key_sig = sig(rng);
    }
    return in;
}

crypto::Output output(Rng& rng, crypto::OutputFeature features) {
    crypto::Output o;
    o.features = features;
    o.commit.bytes = bytes32(rng);
    o.range_proof = bytes(rng, 672);
    o.ephemeral_pk = bytes32(rng);
    o.output_pk = bytes32(rng);
    o.view_tag = static_cast<std::uint8_t>(rng());
    o.payload = bytes(rng, 120);
    o.sender_sig = sig(rng);
    return o;
}

crypto::TxKernel kernel(Rng& rng, bool stealth) {
    crypto::TxKernel k;
    k.feature = rng() % 2 == 0 ? crypto::KernelFeature::Plain : crypto::KernelFeature::Coinbase;
    k.fee_darks = rng();
    // The shift of 0 to 63 bits spreads rewards over all magnitudes: a shift of 60 leaves a value
    // below 16, while unshifted draws nearly all have 19 or 20 digits. The remainder keeps the
    // shift below the 64-bit width, where it would be undefined.
    k.reward_darks = rng() >> (rng() % 64);
    k.lock_height = rng() % 1000000;
    k.excess = bytes32(rng);
    k.excess_sig = sig(rng);
    if (stealth) {
        k.stealth_excess = bytes32(rng);
        k.stealth_sig = sig(rng);
    }
    return k;
}

ledger::BlockBody body(Rng& rng, std::size_t inputs, std::size_t outputs, std::size_t kernels, bool binding) {
    ledger::BlockBody b;
    for (std::size_t i = 0; i < inputs; ++i) b.inputs.push_back(input(rng, binding));
    for (std::size_t i = 0; i < outputs; ++i) {
        // The first output is the coinbase and the rest are plain; with zero outputs there is no
        // coinbase.
        b.outputs.push_back(output(rng, i == 0 ? crypto::OutputFeature::Coinbase : crypto::OutputFeature::Plain));
    }
    for (std::size_t i = 0; i < kernels; ++i) b.kernels.push_back(kernel(rng, binding));
    if (binding) {
        b.stealth_offset = bytes32(rng);
        b.kernel_offset = bytes32(rng);
    }
    return b;
}

ledger::Transaction transaction(Rng& rng, std::size_t inputs, std::size_t outputs, bool binding) {
    ledger::Transaction t;
    t.version = static_cast<std::uint32_t>(rng());
    for (std::size_t i = 0; i < inputs; ++i) t.inputs.push_back(input(rng, binding));
    for (std::size_t i = 0; i < outputs; ++i) t.outputs.push_back(output(rng));
    // One kernel is added whatever the counts, so a transaction with no inputs or outputs still
    // has one.
    t.kernels.push_back(kernel(rng, binding));
    if (binding) {
        t.stealth_offset = bytes32(rng);
        t.kernel_offset = bytes32(rng);
    }
    return t;
}

crypto::Output real_output() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    const crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed);
    auto built = crypto::stealth::create_output(keys.address(), 123'456'789, "codec round trip",
                                                types::domain(types::NetworkId::Devnet));
    // Ends the test process, since a function that returns a value cannot use the ASSERT macros.
    if (!built) std::abort();
    return built->output;
}

// The value is not limited to a byte, so array_of(2, 256) gives "[256,256]"; a count of zero or
// less gives "[]".
std::string array_of(int n, int value) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i != 0) out += ",";
        out += std::to_string(value);
    }
    return out + "]";
}

}  // namespace fixture
