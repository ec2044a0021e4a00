// Valid transactions for ledger tests, built the way wallets and block
// templates build them, plus coins that exist on no chain for the rules
// that never look at the unspent set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/group.h"
#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "ledger/builder.h"
#include "ledger/tx.h"

namespace ledger::testing {

inline constexpr std::string_view CTX = "corvantis:devnet:v8";
inline constexpr std::string_view OTHER_CTX = "corvantis:testnet:v8";

// Keys of a wallet whose seed is 32 copies of `tag`: distinct tags, distinct wallets.
crypto::WalletKeys wallet(std::uint8_t tag);

// A coin of the given value with fresh secrets, spendable by the builder.
builder::Spendable made_up_coin(std::uint64_t value);
builder::Spendable copy_coin(const builder::Spendable& coin);
// The coin's one-time key, as the unspent set would hold it.
crypto::Bytes32 one_time_key(const builder::Spendable& coin);

// The coin an output holds for the wallet that owns it; nothing when the
// output is not that wallet's.
std::optional<builder::Spendable> spendable(const crypto::WalletKeys& owner, const crypto::Output& output);

struct Payment {
    tx::Transaction tx;
    std::vector<builder::Spendable> coins;  // what it spends, in input order
};

// A fully bound payment spending made-up coins of the given values: the
// recipient output and the change output (to `wallet(2)` and `wallet(1)`).
Payment make_payment(const std::vector<std::uint64_t>& input_values, std::uint64_t amount, std::uint64_t fee,
                     bool kernel_offset = false, std::string_view ctx = CTX);

struct Coinbase {
    tx::Transaction tx;
    builder::Spendable coin;  // the new output, for `to`
};

// A block's coinbase: one coinbase output and one coinbase kernel claiming
// `reward` with the given lock height, with stealth fields and offset when
// `bound`.
Coinbase make_coinbase(const crypto::WalletKeys& to, std::uint64_t reward, std::uint64_t lock_height, bool bound = true,
                       std::string_view ctx = CTX);

// Ristretto255 encoding that does not decode.
crypto::Bytes32 bad_point();
// A 32-byte value at or above the group order.
crypto::Bytes32 non_canonical_scalar();

}  // namespace ledger::testing
