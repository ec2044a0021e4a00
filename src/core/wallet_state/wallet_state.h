// The wallet session: the one place the opened wallet lives while the
// desktop runs. It holds nothing, a legacy plaintext wallet, the encrypted
// Vault store or the text of a failure.
//
// Every operation takes the session by reference with its mutex held (see
// session.h); nothing here waits on anything. Accessors that answer a plain
// value turn an unreachable wallet into their fallback (0, empty, "(no
// wallet)", zero balances).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/keys.h"
#include "storage/dirlock.h"
#include "types/network.h"
#include "types/result.h"
#include "wallet/error.h"
#include "wallet/vault_store.h"
#include "wallet/wallet.h"

namespace node {
struct NodeState;
}  // namespace node

namespace core {

inline constexpr std::string_view SEED_FILE_NAME = "core.seed";
inline constexpr std::string_view NO_WALLET_TEXT = "(no wallet)";
inline constexpr std::string_view WALLET_BUSY_TEXT = "Wallet is unavailable or busy.";

// Custody status: what the session holds, as the Vault screens show it.
enum class Custody : std::uint8_t {
    None = 0,          // no wallet in the session (none yet, or a job holds it)
    Legacy = 1,        // plaintext wallet
    Uncommitted = 2,   // Vault with nothing committed, or legacy retirement pending
    Locked = 3,        // Vault committed, not unlocked
    Unlocked = 4,      // Vault unlocked
    Failed = 5,        // failed session, uncertain commit or an unreadable Vault
};

// Why a wallet operation failed: the outermost message for the screens and
// the message with its causes for the log.
struct SessionError {
    std::string message;
    std::string detail;

    static SessionError text(std::string message);
    static SessionError of(const wallet::StoreError& e);
    static SessionError of(const wallet::WalletError& e);

    friend bool operator==(const SessionError&, const SessionError&) = default;
};

struct Busy {};
struct Failed {
    std::string text;
};
using Backend = std::variant<Busy, wallet::Wallet, wallet::VaultStore, Failed>;

// Spendable, immature and pending-outgoing totals in darks.
struct Balances {
    std::uint64_t spendable = 0;
    std::uint64_t immature = 0;
    std::uint64_t pending = 0;

    friend bool operator==(const Balances&, const Balances&) = default;
};

// A wallet that has seen a block: birth below the scan height, an anchor,
// owned outputs, history or reserved outputs.
bool has_scan_history(const wallet::Wallet& w) noexcept;

struct WalletState {
    std::string seed_path;  // empty for an empty session
    Backend backend = Busy{};

    // The Vault session of the data directory the lock is held on. The
    // Vault directory is made (0700) when missing and locked for the
    // session's life; a committed envelope's header is checked here, its
    // network only when it is unlocked.
    static types::Result<WalletState, SessionError> open_vault(std::shared_ptr<const storage::DirLock> data_lock,
                                                               types::NetworkId network);
    // Whether wallet files may exist in `dir`. Every doubt (a lookup that
    // fails for any reason but absence) answers yes, so that a wallet is
    // never overlooked and replaced.
    static bool seed_exists(const std::filesystem::path& dir);

    Custody custody() const;
    // Whether the Vault has a committed state (the Vault screens' flag).
    bool vault_committed() const;

    // The wallet, or why it cannot be reached.
    types::Result<wallet::Wallet*, SessionError> wallet();
    types::Result<const wallet::Wallet*, SessionError> wallet() const;

    std::uint64_t scanned_to() const;
    std::string scan_anchor() const;
    std::span<const wallet::HistoryEntry> history() const;
    std::optional<crypto::Address> address() const;
    std::string address_string() const;
    Balances balances(std::uint64_t height, std::uint64_t maturity) const;
    bool checkpoint_fast_start_safe() const;

    // Changes the wallet. A legacy wallet is changed in place (it saves
    // itself); a Vault wallet is changed on a copy that is sealed and
    // written first and replaces the session's wallet only once the write
    // succeeded, so a failure leaves the session as it was.
    using Change = std::function<types::Result<void, SessionError>(wallet::Wallet&)>;
    types::Result<void, SessionError> change(const Change& change);

    // Hands a complete transaction that another wallet signed to the node
    // (it never touches this wallet): the checks that need no chain run
    // without the node lock, the rest and the insertion under it, so peers,
    // miner and RPC wait only for the short part. The txid hex, or the text
    // to show.
    static types::Result<std::string, std::string> broadcast_foreign(node::NodeState& node,
                                                                     const ledger::Transaction& tx);
};

}  // namespace core
