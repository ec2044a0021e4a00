// Hand-built chains for the ledger tests: a wallet that mines coinbases to
// itself, spends what it owns, and pools its transactions into canonical
// block bodies. Every secret that builds an output or signs an input stays
// with the fixture, so a test can make a valid block and then break exactly
// one thing in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/keys.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "ledger/state.h"
#include "ledger/tx.h"
#include "types/network.h"

namespace ledger::testing {

// An output the fixture's wallet owns, with what spending it needs.
struct Coin {
    crypto::Commitment commit{};
    crypto::Bytes32 output_pk{};
    std::uint64_t value = 0;
    crypto::Secret<crypto::Scalar> blind;
    crypto::Secret<crypto::Scalar> one_time;  // secret of output_pk

    Coin clone() const;
};

// One transaction before pooling, with the coins it creates.
struct Piece {
    tx::Transaction tx;
    std::vector<Coin> created;  // outputs the wallet owns, in output order
};

struct SpendOptions {
    std::uint64_t fee = 0;
    std::uint64_t lock_height = 0;
    bool binding = false;        // input keys, stealth excess and a stealth offset
    bool kernel_offset = false;  // split the blinding excess with an offset (binding only)
};

class Chain {
public:
    explicit Chain(types::NetworkId network);

    types::NetworkId network() const noexcept { return network_; }
    std::string_view ctx() const noexcept;
    LedgerState& state() noexcept { return state_; }
    const LedgerState& state() const noexcept { return state_; }

    // A coinbase paying `reward` to the wallet, bound to height h. With
    // `binding` it carries its stealth excess as the binding rules demand.
    Piece coinbase(std::uint64_t h, std::uint64_t reward, bool binding) const;
    // A coinbase kernel claiming `reward` over outputs of the given values
    // and features; its excess is their blinding sum, so the body balances
    // whenever the values add up to the reward.
    Piece coinbase_with(std::uint64_t h, std::uint64_t reward, bool binding,
                        std::span<const std::pair<std::uint64_t, crypto::OutputFeature>> outputs) const;
    // Spends `coins` into outputs of the given values (paid back to the
    // wallet); values + fee must equal the coins' total.
    Piece spend(std::span<const Coin* const> coins, std::span<const std::uint64_t> values,
                const SpendOptions& options) const;

    // Pools pieces into one body (offsets added as scalars) and puts it in
    // canonical order.
    static BlockBody pool(std::span<const Piece> pieces);

    // A valid block at h: a coinbase claiming `subsidy` (the fees of `extra`
    // when it is 0), pooled with `extra`. `reward_coin` receives the
    // coinbase coin when given.
    BlockBody block(std::uint64_t h, std::uint64_t subsidy, std::span<const Piece> extra = {},
                    Coin* reward_coin = nullptr) const;
    types::Result<void, LedgerError> apply(const BlockBody& body, std::uint64_t h, std::uint64_t subsidy);
    // block() then apply(); a refusal fails the calling test. Returns the
    // coinbase coin.
    Coin mine(std::uint64_t h, std::uint64_t subsidy, std::span<const Piece> extra = {});

    bool binding_at(std::uint64_t h) const noexcept { return h >= state_.binding_fork_height; }

private:
    types::NetworkId network_;
    LedgerState state_;
    crypto::WalletKeys keys_;
    crypto::Address address_;
};

// A block's total fee as the reward rule takes it.
std::uint64_t fees_of(std::span<const Piece> pieces);

}  // namespace ledger::testing
