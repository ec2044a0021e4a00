// The inspection of an encrypted backup ("corvantis-backup-preview") and
// the flow's state. The file is read once, size-capped and without
// following links, then opened in memory; the full state is rebuilt into a
// separate wallet so that nothing the backup holds is acted on before the
// user has compared its address.
#include "core/app/backup_recovery.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "wallet/vault.h"
#include "wallet/vault_store.h"

namespace core {

namespace {

constexpr std::string_view RELATIVE_PATH = "Use an absolute backup filename.";
constexpr std::string_view OTHER_NETWORK = "This backup belongs to a different network.";
constexpr std::string_view OTHER_ADDRESS = "The recovered state does not derive the backup's own address.";
constexpr std::string_view SWAP_KEYS_ONLY =
    "This backup includes swap secrets and deadlines. Ordinary keys-only recovery would discard them; dedicated "
    "swap recovery is required. Preserve the original backup.";
constexpr std::string_view SWAP_FULL_STATE =
    "This backup includes swap secrets and deadlines. Automatic swap replay from an old backup is unsafe; "
    "dedicated swap recovery is required. Preserve the original backup.";

using Outcome = types::Result<BackupPreview, std::string>;

std::string vault_text(wallet::VaultError e) {
    // The envelope names the network it was made for: for a backup that is
    // the backup's network, not a vault's.
    if (e == wallet::VaultError::WrongNetwork) return std::string(OTHER_NETWORK);
    return std::string(wallet::message(e));
}

// Wipes a byte vector whatever the path out.
struct WipeBytes {
    std::vector<std::uint8_t>& bytes;
    ~WipeBytes() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }
};

// Builds the preview from the opened wallet without copying its state. A single swap journal
// record refuses the backup, because the seed words carry none of the journal.
Outcome keys_only(const wallet::Wallet& w) {
    if (!w.db.swap_journal.records.empty()) return types::fail(std::string(SWAP_KEYS_ONLY));
    BackupPreview p;
    BackupPreview::Words words;
    const crypto::SecretBuffer mnemonic = w.keys.to_mnemonic();
    words.words->assign(std::string_view(reinterpret_cast<const char*>(mnemonic.data()), mnemonic.size()));
    p.secret = std::move(words);
    p.address = w.address().encode();
    p.scan_height = w.db.scanned_to;
    p.history_entries = w.db.history.size();
    p.pending_sends = static_cast<std::uint64_t>(
        std::count_if(w.db.history.begin(), w.db.history.end(), [](const auto& e) { return e.is_pending_send(); }));
    p.reservations = w.db.reserved.size();
    return p;
}

// Exports the opened wallet and imports the bytes again, so the preview owns a wallet independent
// of `w`, which belongs to the caller's vault and ends with it. Network and address are compared
// on the copy, since the copy is what the preview hands on.
Outcome full_state(const wallet::Wallet& w, types::NetworkId network) {
    if (!w.db.swap_journal.records.empty()) return types::fail(std::string(SWAP_FULL_STATE));
    crypto::SecretBuffer exported = w.export_state();
    if (exported.size() > wallet::MAX_STATE_BYTES)
        return types::fail(wallet::WalletError::of(wallet::WalletErrorKind::StateTooLarge).message());
    auto copy = wallet::Wallet::import_own_state(
        std::string_view(reinterpret_cast<const char*>(exported.data()), exported.size()));
    // Emptied before the import's result is looked at, so the failure returns below drop the
    // serialized state as well.
    exported.resize(0);
    if (!copy) return types::fail(copy.error().message());
    if (copy->network != network) return types::fail(std::string(OTHER_NETWORK));
    if (copy->address() != w.address()) return types::fail(std::string(OTHER_ADDRESS));
    // Nothing the backup thought in flight is sent again on its own: the
    // user checks each one against the chain first.
    std::uint64_t withheld = 0;
    // Every sent entry is quarantined, confirmed or not, but only unsettled ones are counted. A
    // sent entry with no height that has not failed adds one; a sent entry at height 100 is marked
    // and adds nothing. An entry that arrived already quarantined counts too, whatever its
    // direction, if it has neither height nor failure.
    for (wallet::HistoryEntry& e : copy->db.history) {
        if (e.direction == wallet::Direction::Sent) e.quarantined = true;
        if (e.quarantined && !e.height && !e.failed) ++withheld;
    }
    BackupPreview p;
    p.address = copy->address().encode();
    p.scan_height = copy->db.scanned_to;
    p.history_entries = copy->db.history.size();
    p.pending_sends = withheld;
    p.reservations = copy->db.reserved.size();
    // The wallet is moved out last: address, heights and counts above are read from `copy`, which
    // must not be used after this.
    p.secret = BackupPreview::State{std::move(*copy)};
    return p;
}

}  // namespace

// Every failure comes back as text fit for display. The header is checked before the password is
// used, and the wallet is reached only after unlock has accepted both password and network.
Outcome inspect_backup(std::string_view path, std::string_view password, bool full, types::NetworkId network) {
    if (path.empty() || path.front() != '/') return types::fail(std::string(RELATIVE_PATH));
    auto read = wallet::vault_store::read_required(std::filesystem::path(path), BACKUP_READ_LIMIT);
    if (!read) return types::fail(read.error().message());
    std::vector<std::uint8_t>& bytes = *read;
    // Declared after `read`, so it is destroyed first and the zeroes are written while the vector
    // still exists, on each return below.
    const WipeBytes wipe{bytes};
    if (auto header = wallet::vault::check_header(bytes); !header) return types::fail(vault_text(header.error()));
    wallet::Vault opened = wallet::Vault::locked(bytes);
    if (auto r = opened.unlock(password, network); !r) return types::fail(vault_text(r.error()));
    if (!opened.unlocked) return types::fail(vault_text(wallet::VaultError::Locked));
    // Refers into `opened`, which lives until the return. Both helpers must therefore put values
    // of their own into the preview and keep no reference to the wallet.
    const wallet::Wallet& w = opened.unlocked->wallet;
    return full ? full_state(w, network) : keys_only(w);
}

// Leaves `job`, `error` and `discard` alone, so a running inspection can still deliver. A caller
// that wants its outcome dropped has to set `discard` itself, as idle() does.
void BackupRecovery::clear() {
    for (widgets::SecretText* t : {path.get(), old_password.get(), new_password.get(), confirmation.get()}) t->clear();
    acknowledged = false;
    preview.reset();
    full_state = false;
}

void BackupRecovery::clear(ui::Ctx& ctx) {
    for (widgets::SecretText* t : {path.get(), old_password.get(), new_password.get(), confirmation.get()})
        widgets::wipe_secret(ctx, *t);
    clear();
}

// The thread gets its own share of the slot and ownership of both texts, so it needs nothing from
// this object and may outlive it. On false the texts are gone as well, because they were moved in,
// and `job` keeps its former value.
bool BackupRecovery::inspect(std::unique_ptr<widgets::SecretText> backup_path,
                             std::unique_ptr<widgets::SecretText> password, bool full, types::NetworkId network,
                             std::shared_ptr<app::Waker> waker) {
    auto slot = std::make_shared<PreviewSlot>();
    try {
        std::thread([slot, waker = std::move(waker), file = std::move(backup_path), secret = std::move(password), full,
                     network]() mutable {
            pthread_setname_np(pthread_self(), "corvantis-backup-preview");
            // Starts as a failure so that an escaped exception still publishes an outcome. With
            // the cell left empty, collect() would find nothing on every call and the job would
            // never end.
            Outcome outcome = types::fail(std::string(PREVIEW_STOPPED));
            try {
                outcome = inspect_backup(file->view(), secret->view(), full, network);
            } catch (...) {
                spdlog::warn("backup verification stopped: an exception escaped");
            }
            secret->clear();
            file->clear();
            {
                // The lock is released before the wake below. A frame woken while it was held
                // could fail its try-lock and go back to sleep with the outcome uncollected.
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->outcome = std::move(outcome);
            }
            if (waker) waker->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start backup verification: {}", e.what());
        return false;
    }
    job = std::move(slot);
    return true;
}

// Moves a finished outcome from the slot into `preview` or `error`. A held lock or an empty cell
// just returns and leaves `job` set, so a later call tries again.
void BackupRecovery::collect() {
    if (!job) return;
    PreviewSlot& slot = *job;
    std::unique_lock<std::mutex> g(slot.mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::optional<Outcome>& cell = slot.outcome;
    if (!cell) return;
    Outcome outcome = std::move(*cell);
    // Unlocked before the reset: the thread may already have let go of its share, and then the
    // reset destroys the mutex, which must not be locked at that moment.
    g.unlock();
    job.reset();
    if (discard) return;  // dropped here, its secret wiped with it
    if (outcome) {
        preview = std::move(*outcome);
    } else {
        spdlog::warn("backup verification failed: {}", outcome.error());
        error = std::move(outcome).error();
    }
}

void BackupRecovery::idle(ui::Ctx& ctx, bool minimised, std::chrono::steady_clock::time_point now) {
    // Minimising wipes at once, without looking at the clock. Otherwise 299 seconds since
    // `touched_at` keeps everything and 300 wipes it.
    if (!minimised && now - touched_at < BACKUP_IDLE) return;
    clear(ctx);
    // The thread cannot be stopped, so its outcome is refused instead; otherwise a preview
    // finishing after the wipe would bring the secret back.
    discard = true;
    error.reset();
}

}  // namespace core
