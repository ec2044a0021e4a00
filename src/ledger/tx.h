// Transactions: inputs that spend unspent outputs, new stealth outputs, and
// kernels that carry the fee (or a coinbase's reward) and prove that the
// commitments balance.
//
// This file holds every rule that can be decided from the transaction alone.
// Rules that need the chain (inputs exist and are mature, lock heights,
// rewards, size limits, where the binding fork starts) belong to the ledger
// state, which calls the operations here. The checks read nothing but their
// arguments, so callers may run them outside their locks and cache the
// verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"
#include "types/hash256.h"
#include "types/result.h"

namespace ledger::tx {

inline constexpr std::size_t MAX_INPUTS = 512;
inline constexpr std::size_t MAX_OUTPUTS = 512;
inline constexpr std::size_t MAX_KERNELS = 64;

// Rule violations, in a fixed order of variants; each has one message.
enum class TxError : std::uint8_t {
    MissingBinding,
    BadInputKey,
    BadInputKeySignature,
    BadStealthExcess,
    KeyImbalance,
    BadOffset,
    FeeOutOfRange,
    KernelOffsetBeforeFork,
    CoinbaseOutputInTransaction,
    TooManyInputs,
    TooManyOutputs,
    NoOutputs,
    BadKernelCount,
    DuplicateInput,
    DuplicateOutput,
    MalformedCommitment,
    MalformedOutputKey,
    MultipleCoinbaseKernels,
    CoinbaseWithInputs,
    BadKernel,
    BadRangeProof,
    BadKernelSignature,
    UnbalancedTransaction,
    BadInputSignature,
    BadOutputSignature,
};

std::string_view message(TxError e) noexcept;

struct Input {
    crypto::Commitment commit{};  // the spent output, its key in the unspent set
    crypto::SchnorrSig sig{};     // by the spent one-time secret with G over message()
    std::optional<crypto::Bytes32> input_key;     // K = k·G (binding field)
    std::optional<crypto::SchnorrSig> key_sig;    // by k + a·p over the binding message (binding field)

    // Hash(input tag; commit): what `sig` covers.
    types::Hash256 message() const noexcept;
    bool has_binding() const noexcept { return input_key.has_value() && key_sig.has_value(); }

    friend bool operator==(const Input&, const Input&) = default;
};

struct Transaction {
    std::uint32_t version = 0;  // carried by the record forms; no rule reads it, no id covers it
    std::vector<Input> inputs;
    std::vector<crypto::Output> outputs;
    std::vector<crypto::TxKernel> kernels;
    std::optional<crypto::Bytes32> stealth_offset;  // s of the key balance; absent is 0
    std::optional<crypto::Bytes32> kernel_offset;   // added to the kernel excesses as offset·H

    // The structural rules, cheapest first; the first violation is returned.
    // Decodes output commitments and keys and kernel excesses, verifies no
    // signature or proof.
    types::Result<void, TxError> check_shape() const;

    // Every context-free rule, in a fixed order: shape, fee range, binding,
    // range proofs and sender signatures, kernel signatures, balance.
    // `ctx` is the network's range-proof context. `binding` is set when the
    // height the transaction is judged for (the next block's) is at or
    // above the ledger's binding fork height: it then demands every binding
    // field and the key balance and allows a kernel offset. With it clear a
    // kernel offset is refused, and the key balance is checked only for a
    // transaction that carries every binding field.
    // Input and key signatures need the spent outputs' keys and are checked
    // by the ledger state (verify_input_signature / verify_input_key).
    types::Result<void, TxError> verify_stateless_rules(std::string_view ctx, bool binding) const;

    // Every input carries input_key and key_sig and every kernel both
    // stealth fields; the offsets play no part. True for no inputs and no
    // kernels.
    bool has_full_binding() const noexcept;
    // Any binding field or offset present: the id then takes its bound form.
    bool has_binding_values() const noexcept;

    // The transaction's name everywhere (mempool, relay, wallet history).
    // Bound form when any binding value is present, else legacy_txid().
    // No signature and not the version enter it, so re-signing keeps it.
    types::Hash256 txid() const;
    // The id ignoring every binding value: equal for a transaction with and
    // without its binding, which is how the mempool recognises it.
    types::Hash256 legacy_txid() const;

    // The input's signature under the spent output's one-time key P; false
    // when P does not decode.
    static bool verify_input_signature(const Input& input, const crypto::Bytes32& spent_key) noexcept;
    // The input's key signature against P; false when a binding field is
    // missing.
    static bool verify_input_key(const Input& input, const crypto::Bytes32& spent_key) noexcept;

    friend bool operator==(const Transaction&, const Transaction&) = default;
};

// Σ input keys − Σ output ephemeral keys == s·G + Σ stealth excesses: the
// one-time keys spent and created are tied together, so whoever spends an
// input also authorised the outputs. The ledger state runs it over whole
// block bodies too.
types::Result<void, TxError> key_balance(std::span<const Input> inputs, std::span<const crypto::Output> outputs,
                                         std::span<const crypto::TxKernel> kernels,
                                         const std::optional<crypto::Bytes32>& stealth_offset);
// key_balance in two parts, for a caller that checks the stealth excess
// signatures on workers: the left side Σ input keys − Σ output ephemeral
// keys, then the rest given that side (or its error) and every kernel's
// verified_stealth_excess() in kernel order. Together they give exactly
// key_balance's answer.
types::Result<crypto::Point, TxError> key_balance_left(std::span<const Input> inputs,
                                                       std::span<const crypto::Output> outputs);
types::Result<void, TxError> key_balance_finish(const types::Result<crypto::Point, TxError>& left,
                                                std::span<const std::optional<crypto::Point>> stealth_excesses,
                                                const std::optional<crypto::Bytes32>& stealth_offset);

// offset·H; the identity when absent, BadOffset when not canonical.
types::Result<crypto::Point, TxError> offset_point_h(const std::optional<crypto::Bytes32>& offset);

}  // namespace ledger::tx

namespace ledger {
using tx::Input;
using tx::Transaction;
using tx::TxError;
}  // namespace ledger
