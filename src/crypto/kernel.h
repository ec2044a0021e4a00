// Transaction kernels: the fee, reward and lock height of a transaction,
// with the excess signature that proves its commitments balance up to a
// blinding difference, and (from the binding fork on) a stealth excess that
// ties the one-time keys of its inputs and outputs together.
//
// Everything here answers true/false or a value/nothing; the transaction and
// ledger rules turn failures into their own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/schnorr.h"
#include "types/hash256.h"

namespace crypto::kernel {

enum class KernelFeature : std::uint8_t {
    Plain = 0,     // an ordinary transaction: may carry a fee, never a reward
    Coinbase = 1,  // the block's coinbase: carries the reward, never a fee
};

struct TxKernel {
    KernelFeature feature = KernelFeature::Plain;
    std::uint64_t fee_darks = 0;
    std::uint64_t reward_darks = 0;
    std::uint64_t lock_height = 0;
    Bytes32 excess{};         // x·H
    SchnorrSig excess_sig{};  // by x with H over message()
    std::optional<Bytes32> stealth_excess;   // p·G
    std::optional<SchnorrSig> stealth_sig;   // by p with G over stealth_message()

    // The digest that the excess signature, both transaction ids and the
    // body hash cover. Neither signature nor stealth field enters it.
    types::Hash256 message() const noexcept;
    // The digest the stealth signature covers, for a given stealth excess.
    types::Hash256 stealth_message(const Bytes32& stealth_excess_bytes) const noexcept;

    // Sets both stealth fields from the stealth secret p, replacing earlier
    // ones. Signs the current message, so call it last.
    void attach_stealth(const Scalar& p) noexcept;

    // Feature/amount agreement and a decodable excess; stealth fields are
    // left to the binding rules.
    bool check_shape() const noexcept;
    // The excess signature, refusing an identity excess: a zero excess would
    // let anyone sign for a transaction that balances with no blinding.
    bool verify_signature() const noexcept;
    // The stealth excess point when both stealth fields are present and its
    // signature verifies; the identity is allowed here.
    std::optional<Point> verified_stealth_excess() const noexcept;

    friend bool operator==(const TxKernel&, const TxKernel&) = default;
};

// A new kernel without stealth fields, signed with the blinding excess x.
// Fields are not validated: a mismatched feature fails check_shape later.
TxKernel build_kernel(KernelFeature feature, std::uint64_t fee_darks, std::uint64_t reward_darks,
                      std::uint64_t lock_height, const Scalar& x) noexcept;

// Σ outputs − Σ inputs + fee·G − reward·G; none when any commitment does not
// decode (outputs are decoded first). A transaction balances when this
// equals its kernel excesses plus its kernel offset times H.
std::optional<Point> expected_excess(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                                     std::uint64_t fee, std::uint64_t reward) noexcept;

}  // namespace crypto::kernel

namespace crypto {
using kernel::KernelFeature;
using kernel::TxKernel;
}  // namespace crypto
