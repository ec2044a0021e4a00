// Building a payment transaction from selected coins.
//
// The wallet chooses which of its outputs to spend and where the change
// goes; this builds the transaction from them: a recipient output and a
// change output (always both, recipient first), one plain kernel, fresh
// input keys, and random offsets that split the blinding and stealth
// secrets so that neither the kernel nor any input reveals them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/keys.h"
#include "crypto/secret.h"
#include "ledger/tx.h"
#include "types/result.h"

namespace ledger::builder {

struct BuildError {
    enum class Kind : std::uint8_t {
        NoInputs,
        InsufficientFunds,  // have, need
        AmountOverflow,
        OutputFailed,
        Tx,  // tx_error
    };

    Kind kind = Kind::NoInputs;
    std::uint64_t have = 0;
    std::uint64_t need = 0;
    tx::TxError tx_error{};

    static BuildError of(Kind kind) noexcept { return BuildError{kind, 0, 0, {}}; }
    static BuildError insufficient_funds(std::uint64_t have, std::uint64_t need) noexcept {
        return BuildError{Kind::InsufficientFunds, have, need, {}};
    }
    static BuildError tx(tx::TxError error) noexcept { return BuildError{Kind::Tx, 0, 0, error}; }

    // "insufficient funds: have {} darks, need {}" and the fixed texts; a
    // wrapped TxError gives its own message unchanged.
    std::string message() const;

    friend bool operator==(const BuildError&, const BuildError&) = default;
};

// One owned output to spend.
struct Spendable {
    crypto::Commitment commit{};
    std::uint64_t value = 0;
    crypto::Secret<crypto::Scalar> blind;  // opens commit
    crypto::Secret<crypto::Scalar> key;    // one-time secret: spend secret + key offset
};

struct PaymentParams {
    crypto::Address recipient;
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::string_view memo;  // only its first 64 bytes travel
    crypto::Address change;  // the wallet's own address
    std::string_view ctx;    // the network's range-proof context
    // Split the blinding excess with a kernel offset: only from the binding
    // fork on, where the ledger allows one.
    bool use_kernel_offset = false;
};

// Spends every coin given, in order, paying amount to the recipient and the
// rest less the fee back to the change address. The result passes
// Transaction::check_shape; the caller then runs the stateless rules or
// submits it.
types::Result<tx::Transaction, BuildError> build_payment(std::span<const Spendable> coins, const PaymentParams& params);

}  // namespace ledger::builder
