/*
 * Carries out one Vault job on a wallet state that it owns for the time being. run_vault_job
 * passes the state to run, which picks a step by kind; the step changes the state in place and
 * answers with a success text or a Failure. Apart from Migrate and Lock, the steps go through
 * existing_vault before they touch the store. Failures are logged where they are made, and only a
 * short text travels back. A failed step still returns the state, while an exception drops it.
 */
#include "core/app/vault_run.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace core {

namespace {

namespace fs = std::filesystem;
using wallet::StoreError;
using wallet::StoreErrorKind;
using wallet::VaultStore;

// A failed step: its outermost text for the screen, the whole chain for
// the log.
struct Failure {
    std::string message;
};

// The overloads log while they convert, so call one once for each failure. A Failure that comes
// back from a helper is moved on as it is, which keeps the log to one line.
Failure failure(const StoreError& e) {
    spdlog::warn("vault job failed: {}", e.display());
    return Failure{e.message()};
}
Failure failure(wallet::VaultError e) { return failure(StoreError::of(e)); }
Failure failure(std::string_view text) {
    spdlog::warn("vault job failed: {}", text);
    return Failure{std::string(text)};
}

using Step = types::Result<std::string, Failure>;  // the success text, often empty

// Unlock and ChangePassword share the default text when they find no VaultStore.
std::string_view no_vault_text(VaultJob kind) {
    switch (kind) {
        case VaultJob::Retire: return "No vault migration is available.";
        case VaultJob::SaveBackup: return "Encrypted backup requires an unlocked Vault.";
        case VaultJob::CheckBackup: return "Encrypted backup verification requires an unlocked Vault.";
        default: return "No encrypted vault is available.";
    }
}

// The checks every job on an existing Vault makes first, in order.
types::Result<VaultStore*, Failure> existing_vault(VaultJob kind, WalletState& session) {
    auto* store = std::get_if<VaultStore>(&session.backend);
    if (store == nullptr) return types::fail(failure(no_vault_text(kind)));
    // An uncertain commit stops each kind that comes this way, Retire included, before its own
    // work begins.
    if (store->commit_uncertain) return types::fail(failure(StoreError::of(StoreErrorKind::Uncertain)));
    // Retire is let through because it is the job that finishes a pending retirement. For the
    // other kinds the question itself can fail, and a yes is a failure too.
    if (kind != VaultJob::Retire) {
        auto retire = store->needs_legacy_retirement();
        if (!retire) return types::fail(failure(retire.error()));
        if (*retire) return types::fail(failure(StoreError::of(StoreErrorKind::RetirementIncomplete)));
    }
    // The pointer reaches into session.backend, so it holds only until a step assigns a new
    // backend.
    return store;
}

// A seam without a before hook leaves the store's own seam in place.
void use_seam(VaultStore& store, const storage::FileSeam& seam) {
    if (seam.before) store.seam = seam;
}

Step unlock(const VaultJobInput& in, WalletState& session) {
    auto store = existing_vault(in.kind, session);
    if (!store) return types::fail(std::move(store).error());
    if (auto r = (*store)->unlock(in.secret->view()); !r) return types::fail(failure(r.error()));
    return std::string();
}

Step change_password(const VaultJobInput& in, WalletState& session) {
    auto found = existing_vault(in.kind, session);
    if (!found) return types::fail(std::move(found).error());
    VaultStore& store = **found;
    use_seam(store, in.seam);
    // committed is dereferenced for the probe below, so it has to be tested first.
    if (!store.vault || !store.committed) return types::fail(failure(StoreError::of(StoreErrorKind::NotInitialized)));
    // An unlocked wallet proves nothing about who sits at it: the password
    // in force must open a copy of the committed envelope before re-keying.
    {
        // The probe is a Vault of its own and ends with this block. A wrong current password
        // returns here, before store.change_password is reached.
        wallet::Vault probe = wallet::Vault::locked(*store.committed);
        if (auto r = probe.unlock(in.current->view(), store.network); !r) return types::fail(failure(r.error()));
    }
    if (auto r = store.change_password(in.secret->view()); !r) return types::fail(failure(r.error()));
    return std::string();
}

// Both canonical, and the same directory.
types::Result<void, Failure> same_wallet_directory(const VaultJobInput& in, const WalletState& session) {
    if (!in.lock || !in.lock->path.has_parent_path()) return types::fail(failure("Missing wallet directory"));
    std::error_code ec;
    // canonical follows symbolic links and fails when the directory does not exist, so two
    // spellings of one directory compare equal below.
    const fs::path locked = fs::canonical(in.lock->path.parent_path(), ec);
    if (ec) return types::fail(failure(ec.message()));
    const fs::path seed{session.seed_path};
    if (!seed.has_parent_path())
        return types::fail(failure("Vault enrollment belongs to a different wallet directory."));
    const fs::path seed_dir = fs::canonical(seed.parent_path(), ec);
    if (ec) return types::fail(failure(ec.message()));
    if (seed_dir != locked) return types::fail(failure("Vault enrollment belongs to a different wallet directory."));
    return {};
}

Step migrate(const VaultJobInput& in, WalletState& session) {
    // request_vault_job applied the same policy already. Here it also stops a bad password before
    // the legacy backend is dropped.
    if (auto r = wallet::Vault::validate_password(in.secret->view()); !r) return types::fail(failure(r.error()));
    CV_TRY(same_wallet_directory(in, session));
    if (!std::holds_alternative<VaultStore>(session.backend)) {
        // Only a legacy Wallet has a network to compare at this point; other backends without a
        // Vault go straight on to the reopening.
        if (const auto* legacy = std::get_if<wallet::Wallet>(&session.backend); legacy && legacy->network != in.network)
            return types::fail(failure("Vault enrollment belongs to another network."));
        // The legacy wallet's secrets go with it; the files stay as they are
        // and are read afresh below.
        session.backend = Busy{};
        auto opened = WalletState::open_vault(in.lock, in.network);
        if (!opened) {
            // The legacy backend is already gone, so the session goes back as Failed and not as it
            // came. The log gets the detail, the screen the message.
            session.backend = Failed{"Vault enrollment interrupted. Reopen the wallet to resume."};
            spdlog::warn("vault job failed: {}", opened.error().detail);
            return types::fail(Failure{opened.error().message});
        }
        session = std::move(*opened);
    }
    // Fetched only now, because the assignment above replaces the whole state. If the reopened
    // state held another backend, std::get would throw and run_vault_job would return a result
    // without a session.
    auto& store = std::get<VaultStore>(session.backend);
    use_seam(store, in.seam);
    if (store.committed) return types::fail(failure("Encrypted copy already exists. Verify and finish its migration."));
    if (store.commit_uncertain) return types::fail(failure(StoreError::of(StoreErrorKind::Uncertain)));
    if (auto r = store.migrate_legacy(in.secret->view()); !r) return types::fail(failure(r.error()));
    return std::string();
}

Step retire(const VaultJobInput& in, WalletState& session) {
    auto found = existing_vault(in.kind, session);
    if (!found) return types::fail(std::move(found).error());
    VaultStore& store = **found;
    use_seam(store, in.seam);
    // A failure returns before the lock below, so only a finished retirement locks the store here.
    if (auto r = store.retire_legacy(in.secret->view()); !r) return types::fail(failure(r.error()));
    // The copy that proved the files stays, but locked: the user unlocks
    // with the same password next.
    store.lock();
    return std::string();
}

Step save_backup(const VaultJobInput& in, WalletState& session) {
    auto found = existing_vault(in.kind, session);
    if (!found) return types::fail(std::move(found).error());
    VaultStore& store = **found;
    use_seam(store, in.seam);
    if (auto r = store.save_backup(in.secret->view(), in.path->view()); !r) return types::fail(failure(r.error()));
    return std::string(BACKUP_SAVED);
}

Step check_backup(const VaultJobInput& in, WalletState& session) {
    auto found = existing_vault(in.kind, session);
    if (!found) return types::fail(std::move(found).error());
    // There are three outcomes: an error is a failed job, while true and false are both successes
    // with different texts. A backup that opens but differs is therefore reported as detail, not
    // as a failure.
    auto same = (*found)->verify_backup(in.secret->view(), in.path->view());
    if (!same) return types::fail(failure(same.error()));
    return std::string(*same ? BACKUP_MATCHED : BACKUP_DIFFERS);
}

Step run(const VaultJobInput& in, WalletState& session) {
    switch (in.kind) {
        case VaultJob::Migrate: return migrate(in, session);
        case VaultJob::Retire: return retire(in, session);
        case VaultJob::Unlock: return unlock(in, session);
        // App::request_vault does its locking in a thread body of its own; this case has the same
        // effect. Without a VaultStore there is nothing to lock and the job still succeeds.
        case VaultJob::Lock:
            if (auto* store = std::get_if<VaultStore>(&session.backend)) store->lock();
            return std::string();
        case VaultJob::ChangePassword: return change_password(in, session);
        case VaultJob::SaveBackup: return save_backup(in, session);
        case VaultJob::CheckBackup: return check_backup(in, session);
    }
    return std::string();
}

}  // namespace

JobResult run_vault_job(const VaultJobInput& in, WalletState session) noexcept {
    try {
        Step step = run(in, session);
        JobResult result;
        // Exactly one of the two texts is filled in from the step. apply_job_result hands both on
        // to the screen, where an empty detail is normal.
        if (step)
            result.detail = std::move(*step);
        else
            result.message = std::move(step.error().message);
        // Moved only after the step has finished editing it, and on failure as well: a mistyped
        // password must not cost the wallet its session. apply_job_result takes a result without
        // one as Custody::Failed.
        result.session = std::move(session);
        return result;
    } catch (...) {
        // The session goes with the failed step: the gate shows the failure
        // until the wallet is reopened.
        JobResult stopped;
        stopped.message = std::string(JOB_STOPPED);
        return stopped;
    }
}

}  // namespace core
