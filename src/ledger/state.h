// The accounting of one chain: unspent outputs, the running kernel sum, the
// minted and burned totals and the height of the last applied block, with
// the network's rule constants.
//
// apply_block validates a whole body before it changes anything, so a
// refused block costs no undo work and leaves the state as it was (only the
// set's cached leaf version may have moved, and no root depends on that).
// The state has no lock; its owner serialises every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "ledger/body.h"
#include "ledger/tx.h"
#include "ledger/utxo.h"
#include "types/hash256.h"
#include "types/height.h"
#include "types/network.h"
#include "types/result.h"

namespace ledger {

// Per-network rule constants, indexed by the network index.
inline constexpr std::array<std::uint64_t, 3> COINBASE_MATURITY = {1'440, 60, 10};
inline constexpr std::array<types::Height, 3> BINDING_FORK_HEIGHT = {500'000, 0, 20};
inline constexpr std::array<types::Height, 3> SIZE_FORK_HEIGHT = {720'000, 0, 40};

// The entry an output of a block at height `h` becomes in the set. Anything
// that works out the set's leaves from bodies alone takes it from here, so
// it cannot drift from what apply_block inserts.
inline UtxoEntry entry_of(const crypto::Output& o, types::Height h) noexcept {
    return UtxoEntry{o.output_pk, h, o.features == crypto::OutputFeature::Coinbase};
}

// Aggregate body limits below and from the size fork.
struct SizeLimits {
    std::size_t max_inputs;
    std::size_t max_outputs;
    std::size_t max_kernels;
    std::size_t max_payload;  // bytes per output payload; unlimited before the fork
};
inline constexpr SizeLimits LEGACY_SIZE_LIMITS = {4'096, 4'096, 1'024, SIZE_MAX};
inline constexpr SizeLimits SIZE_FORK_LIMITS = {1'024, 600, 256, 256};

struct LedgerError {
    enum class Kind : std::uint8_t {
        EmptyBlock,
        MissingCoinbase,
        CoinbaseNotFirst,
        MultipleCoinbase,
        CoinbaseInMempool,
        RewardMismatch,
        MintExceedsCap,
        MissingInput,
        DoubleSpend,
        DuplicateOutput,
        ImmatureCoinbase,
        KernelLocked,
        MalformedKernelExcess,
        NotCanonical,
        SizeLimits,
        MalformedOutput,
        InvalidRangeProof,
        InvalidKernel,
        InvalidKernelSignature,
        InvalidSenderSignature,
        InvalidInputSignature,
        Unbalanced,
        CoinbaseHeightMismatch,
        CoinbaseOutputCount,
        Overflow,
        Tx,
        Supply,
        Binding,
        InvalidInputKeySignature,
        CoinbaseNotOpening,
        FeeOutOfRange,
    };

    Kind kind = Kind::EmptyBlock;
    // Numeric payload: RewardMismatch (got, expected), ImmatureCoinbase
    // (created, spent at), KernelLocked (lock height), CoinbaseHeightMismatch
    // (bound, height), CoinbaseOutputCount (count).
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    // MissingInput, DuplicateOutput: the commitment in lower-case hex.
    std::string commitment;
    // Tx: the transaction index.
    std::size_t index = 0;
    // Tx, Binding: the wrapped transaction rule.
    tx::TxError tx_error{};
    // Supply: the wrapped supply rule.
    SupplyError supply_error{};

    static LedgerError of(Kind k) {
        LedgerError e;
        e.kind = k;
        return e;
    }
    static LedgerError reward_mismatch(std::uint64_t got, std::uint64_t expected);
    static LedgerError missing_input(const crypto::Commitment& c);
    static LedgerError duplicate_output(const crypto::Commitment& c);
    static LedgerError immature_coinbase(std::uint64_t created, std::uint64_t spent_at);
    static LedgerError kernel_locked(std::uint64_t lock_height);
    static LedgerError coinbase_height_mismatch(std::uint64_t bound, std::uint64_t height);
    static LedgerError coinbase_output_count(std::uint64_t count);
    static LedgerError in_tx(std::size_t index, tx::TxError error);
    static LedgerError supply(SupplyError error);
    static LedgerError binding(tx::TxError error);

    std::string message() const;

    friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

// What one block changed, captured before it was applied. Held in memory
// only (the consensus engine keeps a window of them).
struct StateUndo {
    std::vector<std::pair<crypto::Commitment, UtxoEntry>> spent;  // in input order
    std::vector<crypto::Commitment> created;                       // in output order
    KernelAccumulator kernels;
    std::uint64_t minted = 0;
    std::uint64_t burned = 0;
    std::uint64_t tx_count = 0;
    types::Height height = 0;

    friend bool operator==(const StateUndo&, const StateUndo&) = default;
};

// The answers of the checks of a body that look at nothing but the body
// (decodes, signatures, range proofs) and the sums the whole-block rules
// take up, worked out ahead of apply_block by precheck_body, outside the
// lock that guards the state. apply_block takes each answer it is given
// instead of checking again and works out any other itself, so its result
// is the same with the answers as without them. The caller binds them to
// the body they were computed from (the consensus engine by its hash).
struct BodyChecks {
    // Per check: 0 not worked out, 1 passed, 2 failed.
    enum : std::uint8_t { Unknown = 0, Passed = 1, Failed = 2 };

    types::Height height = 0;
    bool binding = false;
    std::string ctx;
    std::vector<std::uint8_t> kernel_shape, kernel_sig;                  // per kernel
    std::vector<std::uint8_t> output_decodes, range_proof, sender_sig;  // per output
    // Per input: the one-time key its signatures were checked against, and
    // the answers, which hold only for that key.
    std::vector<std::optional<crypto::Bytes32>> input_keys;
    std::vector<std::uint8_t> input_sig, input_key_sig;
    // The sums; set only when `sums` is.
    bool sums = false;
    std::optional<types::Result<crypto::Point, tx::TxError>> key_left;  // with binding
    std::vector<std::optional<crypto::Point>> stealth_excesses;          // with binding
    std::optional<crypto::Point> expected;
    std::optional<crypto::Bytes32> kernel_sum;
    std::optional<crypto::Point> excess_total;  // of the kernels' excesses; none when one does not decode
    std::optional<crypto::Point> spent_total, created_total;
};

// The checks of `given` at height h with `binding` the binding rule at h and
// `ctx` the range-proof context, on `threads` workers (the calling thread
// counted). `input_keys`, one per input or empty, are the one-time keys the
// inputs are expected to spend; inputs without one are left to apply_block.
// Checks after the first that fails are not all worked out.
BodyChecks precheck_body(const BlockBody& given, types::Height h, bool binding, std::string_view ctx,
                         std::span<const std::optional<crypto::Bytes32>> input_keys, std::size_t threads);

struct LedgerState {
    std::uint64_t minted = 0;  // sum of the subsidies of every applied block
    std::uint64_t burned = 0;  // fees of every applied block whose subsidy was positive
    types::Height height = 0;  // last applied block
    KernelAccumulator kernels;
    std::uint64_t tx_count = 0;  // kernels applied
    std::uint64_t coinbase_maturity = 0;
    types::Height binding_fork_height = 0;
    types::Height size_fork_height = 0;
    UtxoSet utxo;

    static LedgerState for_network(types::NetworkId network);

    // Applies a body at height h minting `subsidy` with every ledger rule,
    // in a fixed order; the first violation is returned and nothing changes.
    // `ctx` is the network's range-proof context. The signature and proof
    // checks run on check_threads() workers, or on `threads` (the calling
    // thread counted); the answer is the same for every count.
    types::Result<void, LedgerError> apply_block(const BlockBody& body, types::Height h, std::uint64_t subsidy,
                                                 std::string_view ctx);
    types::Result<void, LedgerError> apply_block(const BlockBody& body, types::Height h, std::uint64_t subsidy,
                                                 std::string_view ctx, std::size_t threads);
    // The same taking the answers in `known`, which must have been computed
    // from this very body; answers for another height, rule or context are
    // not used.
    types::Result<void, LedgerError> apply_block(const BlockBody& body, types::Height h, std::uint64_t subsidy,
                                                 std::string_view ctx, std::size_t threads, const BodyChecks* known);
    // Replays a body this installation validated before: only the rules that
    // keep the state itself consistent are checked.
    types::Result<void, LedgerError> apply_block_state_only(const BlockBody& body, types::Height h,
                                                            std::uint64_t subsidy);

    types::Result<StateUndo, LedgerError> capture_undo(const BlockBody& body) const;
    // Takes the state back by one block. `undo` must be the one captured from
    // this state just before that block was applied.
    void rewind(const StateUndo& undo);

    // Whether check_tx_state applies the lock heights of plain kernels.
    // Ignoring them answers whether anything but waiting stands in the way.
    enum class Locks : std::uint8_t { Enforce, Ignore };

    // Mempool checks of one transaction for the block at height h. The
    // context-free rules are the caller's (Transaction::verify_stateless_rules).
    types::Result<void, LedgerError> check_tx_state(const tx::Transaction& transaction, types::Height h,
                                                    Locks locks = Locks::Enforce) const;
    // The spent one-time key of every input, in input order.
    types::Result<std::vector<crypto::Bytes32>, LedgerError> input_keys(std::span<const tx::Input> inputs) const;

    // Root of the set with the leaf version of the current height.
    types::Hash256 utxo_root() const;

    // Leaf version for a height: version 3 from the size fork on, never at 0.
    bool coinbase_leaves_at(types::Height h) const noexcept { return h >= size_fork_height && h > 0; }
    const SizeLimits& size_limits_at(types::Height h) const noexcept {
        return h >= size_fork_height ? SIZE_FORK_LIMITS : LEGACY_SIZE_LIMITS;
    }

    friend bool operator==(const LedgerState&, const LedgerState&) = default;
};

// Input and key signatures against looked-up one-time keys, outside any
// lock: the node's admission takes the keys with input_keys under the lock.
types::Result<void, LedgerError> verify_input_signatures(std::span<const tx::Input> inputs,
                                                         std::span<const crypto::Bytes32> keys, bool binding);

}  // namespace ledger
