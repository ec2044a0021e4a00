// The aggregated body of a block: the inputs, outputs and kernels of all its
// transactions pooled into three lists, with the transaction boundaries gone.
//
// Pooling alone would let a producer reorder the lists and so change the
// body hash without changing the block's meaning; the canonical order (each
// list ascending by a 32-byte key) removes that freedom. Producers call
// canonicalise() before hashing, and the ledger refuses any body that
// is_canonical() rejects.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "types/hash256.h"

namespace ledger::aggregate {

struct BlockBody {
    std::vector<tx::Input> inputs;
    std::vector<crypto::Output> outputs;
    std::vector<crypto::TxKernel> kernels;
    std::optional<crypto::Bytes32> stealth_offset;  // pooled scalar of the key balance
    std::optional<crypto::Bytes32> kernel_offset;   // pooled scalar, added as offset·H

    // Stable-sorts the three lists by their keys; the offsets stay as they are.
    void canonicalise();
    // True exactly when every list is already in non-decreasing key order
    // (elements with equal keys may stand in either order).
    bool is_canonical() const;
    // True when any binding field is present anywhere in the body; such a
    // body hashes under the bound form.
    bool is_bound() const noexcept;
    // The body hash that headers carry; covers every signature, so
    // re-signing changes it.
    types::Hash256 hash() const;

    // Sum of the kernels' excesses, encoded; none when one does not decode.
    // No kernels give the identity, 32 zero bytes.
    static std::optional<crypto::Bytes32> kernel_excess_sum(std::span<const crypto::TxKernel> kernels);

    friend bool operator==(const BlockBody&, const BlockBody&) = default;
};

// Sort key of a kernel: Hash(kernel tag; excess, excess_sig.r). Outputs and
// inputs sort by their commitment bytes.
types::Hash256 kernel_sort_key(const crypto::TxKernel& kernel) noexcept;

// The same body with every binding field absent: what a bound body counts
// as below the binding fork.
BlockBody without_binding(const BlockBody& body);

}  // namespace ledger::aggregate

namespace ledger {
using aggregate::BlockBody;
}  // namespace ledger
