// The Vault kinds other than Lock: the checks against what the card holds,
// then the hand-over of the inputs to a "corvantis-vault" thread. The GUI
// thread never waits here: the job takes the session itself.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/app/vault_run.h"

namespace core {

namespace {

constexpr std::string_view BACKUP_INPUTS_TEXT =
    "Unlock Vault, enter an absolute backup filename and its password, and confirm the backup notice.";
constexpr std::size_t MAX_BACKUP_PATH_BYTES = 4096;

bool is_backup(VaultJob kind) { return kind == VaultJob::SaveBackup || kind == VaultJob::CheckBackup; }

// Moves a secret into the job's copy; the input is left empty and wiped.
void move_secret(widgets::SecretText& from, widgets::SecretText& to) {
    to.assign(from.view());
    from.clear();
}

}  // namespace

void VaultUi::wipe_inputs() {
    for (widgets::SecretText* t : {&password, &confirm, &current, &backup_path, &backup_password}) t->clear();
    migration_acknowledged = backup_acknowledged = false;
}

void VaultUi::refresh(WalletSession& session) {
    if (job || pending) return;
    // A read only: a view published from here each frame would replace
    // the one the screens were given, for nothing.
    (void)session.try_read([&](const WalletState& state) {
        if (custody == Custody::Failed && std::holds_alternative<Busy>(state.backend)) return;
        custody = state.custody();
        committed = state.vault_committed();
    });
}

void App::request_vault_job(VaultJob kind) {
    if (vault.job || vault.pending) return;
    vault.backup_running = is_backup(kind);
    if (is_backup(kind)) {
        const std::string_view path = vault.backup_path.view();
        if (vault.custody != Custody::Unlocked || !vault.backup_acknowledged || vault.backup_password.view().empty() ||
            path.empty() || path.size() > MAX_BACKUP_PATH_BYTES || path.front() != '/') {
            vault.message = std::string(BACKUP_INPUTS_TEXT);
            return;
        }
    }
    if (kind == VaultJob::Migrate || kind == VaultJob::ChangePassword) {
        if (vault.password.view() != vault.confirm.view()) {
            vault.message = "The passwords do not match.";
            return;
        }
        if (auto policy = wallet::Vault::validate_password(vault.password.view()); !policy) {
            vault.message = std::string(wallet::message(policy.error()));
            return;
        }
        if (kind == VaultJob::ChangePassword && vault.current.view().empty()) {
            vault.message = "Enter your current password first.";
            return;
        }
    }
    if (kind == VaultJob::Migrate || kind == VaultJob::Retire) {
        if (!vault.migration_acknowledged) {
            vault.message = "Confirm the recovery and backup notice first.";
            return;
        }
        if (kind == VaultJob::Migrate && !lock) {
            vault.message = "The wallet directory lock is unavailable. Restart Core before migration.";
            return;
        }
    }
    if (kind == VaultJob::Migrate) {
        // What belongs to the open wallet goes before its keys change hands.
        toasts.items.clear();
        for (std::string* text : {&send_recipient, &send_amount, &send_memo}) {
            std::fill(text->begin(), text->end(), '\0');
            text->clear();
        }
        wipe_counter();
        ready = ready_dismissed = false;
        ready_since.reset();
        if (std::unique_lock<std::mutex> g(sync_signal->mu, std::try_to_lock); g.owns_lock())
            sync_signal->message.reset();
    }
    vault.lock_pending = false;
    vault.payment_running = false;

    auto in = std::make_shared<VaultJobInput>();
    in->kind = kind;
    move_secret(is_backup(kind) ? vault.backup_password : vault.password, *in->secret);
    move_secret(vault.current, *in->current);
    move_secret(vault.backup_path, *in->path);
    in->lock = lock;
    in->network = network;
    in->seam = vault.seam;
    vault.wipe_inputs();
    vault.message.reset();
    vault.detail.clear();

    // No scan may run against the emptied session.
    sync_hold->store(true);
    auto slot = std::make_shared<JobSlot>();
    try {
        std::thread([session = wallet, slot, wake = waker, in] {
            pthread_setname_np(pthread_self(), "corvantis-vault");
            JobResult result = run_vault_job(*in, session->take());
            {
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->result = std::move(result);
            }
            wake->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start the vault worker: {}", e.what());
        vault.message = std::string(JOB_START_FAILED);
        sync_hold->store(vault.custody != Custody::Legacy && vault.custody != Custody::Unlocked);
        return;
    }
    vault.job = std::move(slot);
    vault.busy = true;
}

}  // namespace core
