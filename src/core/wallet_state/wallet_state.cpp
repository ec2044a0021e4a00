/*
 * Puts one interface over a backend that is busy, failed, a legacy wallet held directly or a Vault
 * store. Reads go through wallet(), which yields the wallet or the reason it cannot be read; the
 * small getters turn that refusal into zero, empty or none. Writes go through change(), which
 * edits a legacy wallet in place, but for a Vault edits a copy that replaces the live session only
 * once committed.
 */
#include "core/wallet_state/wallet_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/wallet_state/view.h"

namespace core {

namespace fs = std::filesystem;

SessionError SessionError::text(std::string message) {
    SessionError e{std::move(message), {}};
    // Copied from e.message because the parameter has already been moved from.
    e.detail = e.message;
    return e;
}

SessionError SessionError::of(const wallet::StoreError& e) { return SessionError{e.message(), e.display()}; }

SessionError SessionError::of(const wallet::WalletError& e) { return SessionError{e.message(), e.display()}; }

// The exact opposite of the test in checkpoint_fast_start_safe for a readable wallet, so the two
// must change together. With birth height 500, scanned_to 500 alone is no history, but 501 is.
bool has_scan_history(const wallet::Wallet& w) noexcept {
    return w.db.birth_height < w.db.scanned_to || !w.db.scanned_tip.empty() || !w.db.outputs.empty() ||
           !w.db.history.empty() || !w.db.reserved.empty();
}

types::Result<WalletState, SessionError> WalletState::open_vault(std::shared_ptr<const storage::DirLock> data_lock,
                                                                 types::NetworkId network) {
    if (!data_lock || !data_lock->path.has_parent_path()) {
        return types::fail(SessionError::text("Missing wallet directory"));
    }
    // Built before data_lock is moved into the store, since the pointer is empty afterwards.
    std::string seed_path = (data_lock->path.parent_path() / SEED_FILE_NAME).string();
    // The store canonicalises the directory, makes and flushes the Vault
    // directory, refuses an odd lock file, takes the Vault lock and checks
    // a committed envelope's header.
    auto store = wallet::VaultStore::open(std::move(data_lock), SEED_FILE_NAME, network);
    if (!store) return types::fail(SessionError::of(store.error()));
    WalletState state;
    state.seed_path = std::move(seed_path);
    state.backend = std::move(*store);
    return state;
}

bool WalletState::seed_exists(const fs::path& dir) {
    auto vault = wallet::vault_required(dir, SEED_FILE_NAME);
    // Doubt counts as presence: a failed Vault check answers true, as does any lstat error below
    // other than ENOENT.
    if (!vault || *vault) return true;
    const std::string seed(SEED_FILE_NAME);
    for (const std::string& name : {seed, seed + ".outputs.json", seed + ".outputs.json.tmp"}) {
        struct stat st {};
        // lstat does not follow links, so even a dangling link under one of these names counts. An
        // outputs file or its temporary counts without the seed itself.
        if (::lstat((dir / name).c_str(), &st) == 0) return true;
        if (errno != ENOENT) return true;
    }
    return false;
}

// The pointer leads into this state's own backend, so it must not be kept once the backend is
// replaced, the state is moved or a Vault commit swaps in a new session.
types::Result<const wallet::Wallet*, SessionError> WalletState::wallet() const {
    if (std::holds_alternative<Busy>(backend)) return types::fail(SessionError::text(std::string(WALLET_BUSY_TEXT)));
    if (const auto* w = std::get_if<wallet::Wallet>(&backend)) return w;
    if (const auto* f = std::get_if<Failed>(&backend)) return types::fail(SessionError::text(f->text));
    const auto& store = std::get<wallet::VaultStore>(backend);
    // VaultStore::wallet's checks, read-only.
    if (auto ready = store.ready(); !ready) return types::fail(SessionError::of(ready.error()));
    if (!store.vault)
        return types::fail(SessionError::of(wallet::StoreError::of(wallet::StoreErrorKind::NotInitialized)));
    if (!store.vault->unlocked)
        return types::fail(SessionError::of(wallet::StoreError::of(wallet::VaultError::Locked)));
    return &store.vault->unlocked->wallet;
}

types::Result<wallet::Wallet*, SessionError> WalletState::wallet() {
    auto w = std::as_const(*this).wallet();
    if (!w) return types::fail(std::move(w).error());
    // Removes only the constness that as_const added, since this overload runs on a non-const
    // state. The checks stay in one place, the const overload.
    return const_cast<wallet::Wallet*>(*w);
}

Custody WalletState::custody() const {
    if (std::holds_alternative<Busy>(backend)) return Custody::None;
    if (std::holds_alternative<wallet::Wallet>(backend)) return Custody::Legacy;
    if (std::holds_alternative<Failed>(backend)) return Custody::Failed;
    const auto& store = std::get<wallet::VaultStore>(backend);
    // The order decides the answer: an uncertain commit or a failed retirement check reports
    // Failed before anything else, and Uncommitted is reported whether or not the Vault is
    // unlocked.
    if (store.commit_uncertain) return Custody::Failed;
    auto retire = store.needs_legacy_retirement();
    if (!retire) return Custody::Failed;
    if (*retire || !store.committed) return Custody::Uncommitted;
    if (!store.vault || !store.vault->unlocked) return Custody::Locked;
    // An unlocked Vault must still pass the store's ready check inside wallet(); a refusal there
    // becomes Failed.
    return wallet() ? Custody::Unlocked : Custody::Failed;
}

bool WalletState::vault_committed() const {
    const auto* store = std::get_if<wallet::VaultStore>(&backend);
    return store != nullptr && store->committed.has_value();
}

std::uint64_t WalletState::scanned_to() const {
    auto w = wallet();
    return w ? (*w)->db.scanned_to : 0;
}

std::string WalletState::scan_anchor() const {
    auto w = wallet();
    return w ? (*w)->db.scanned_tip : std::string();
}

std::span<const wallet::HistoryEntry> WalletState::history() const {
    auto w = wallet();
    if (!w) return {};
    // The span borrows the wallet's own vector, so it must be dropped before the history changes
    // or the backend is replaced.
    return (*w)->db.history;
}

std::optional<crypto::Address> WalletState::address() const {
    auto w = wallet();
    if (!w) return std::nullopt;
    return (*w)->address();
}

std::string WalletState::address_string() const {
    const std::optional<crypto::Address> a = address();
    return a ? a->encode() : std::string(NO_WALLET_TEXT);
}

Balances WalletState::balances(std::uint64_t height, std::uint64_t maturity) const {
    auto w = wallet();
    if (!w) return {};
    return balances_of(view_outputs(**w), (*w)->db.history, height, maturity);
}

bool WalletState::checkpoint_fast_start_safe() const {
    auto w = wallet();
    if (!w) return false;
    const wallet::WalletFile& db = (*w)->db;
    return db.scanned_to <= db.birth_height && db.scanned_tip.empty() && db.outputs.empty() && db.history.empty() &&
           db.reserved.empty();
}

types::Result<void, SessionError> WalletState::change(const Change& apply) {
    auto* store = std::get_if<wallet::VaultStore>(&backend);
    if (store == nullptr) {
        // Busy and Failed backends also come this way and leave with the refusal from wallet().
        auto w = wallet();
        if (!w) return types::fail(std::move(w).error());
        // No copy is made on this path: whatever apply altered before returning an error remains
        // in the live wallet.
        return apply(**w);
    }
    // The refusals of VaultStore::wallet, in its order.
    if (auto w = wallet(); !w) return types::fail(std::move(w).error());
    if (!store->vault)
        return types::fail(SessionError::of(wallet::StoreError::of(wallet::StoreErrorKind::NotInitialized)));
    auto copy = store->vault->copy_session();
    if (!copy) return types::fail(SessionError::of(wallet::StoreError::of(copy.error())));
    wallet::Vault& session = *copy;
    if (!session.unlocked) return types::fail(SessionError::of(wallet::StoreError::of(wallet::VaultError::Locked)));
    wallet::Wallet& target = session.unlocked->wallet;
    // An error from apply returns before the commit and drops the copy, so the live session keeps
    // its old contents.
    CV_TRY(apply(target));
    // Identity checks, seal, durable write; only then is the copy swapped in.
    if (auto committed = store->commit_session(std::move(session)); !committed) {
        return types::fail(SessionError::of(committed.error()));
    }
    return {};
}

}  // namespace core
