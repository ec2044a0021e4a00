// The bodies of the Vault jobs: each runs on the job thread over a session
// taken out of the wallet mutex and hands it back, changed or not, with the
// outermost text of a failure or the success text of a backup job.
#pragma once

#include <memory>
#include <string_view>

#include "core/app/app.h"

namespace core {

inline constexpr std::string_view JOB_START_FAILED = "Could not start the vault worker. Nothing was changed.";
inline constexpr std::string_view BACKUP_SAVED =
    "Encrypted backup saved, reopened and verified against the complete wallet state. Keep it offline with its "
    "password; future password changes do not update this copy.";
inline constexpr std::string_view BACKUP_MATCHED =
    "Backup opened successfully and matched the complete wallet state at the time of this check. Nothing was "
    "imported or broadcast.";
inline constexpr std::string_view BACKUP_DIFFERS =
    "Backup opened successfully and belongs to this wallet, but its saved state differs from the current wallet. It "
    "may be older. Nothing was imported or broadcast.";

// What a job takes with it. The secrets are wiped when the input is dropped.
struct VaultJobInput {
    VaultJob kind = VaultJob::Unlock;
    // The password of the kind: the Vault's, the new one, or the backup's.
    std::unique_ptr<widgets::SecretText> secret = std::make_unique<widgets::SecretText>();
    // A password change: the password in force, proved before re-keying.
    std::unique_ptr<widgets::SecretText> current = std::make_unique<widgets::SecretText>();
    std::unique_ptr<widgets::SecretText> path = std::make_unique<widgets::SecretText>();
    std::shared_ptr<const storage::DirLock> lock;
    types::NetworkId network = types::NetworkId::Mainnet;
    storage::FileSeam seam;
};

// One job over a taken session. Never throws: whatever escapes a step
// becomes a result without a session and JOB_STOPPED.
JobResult run_vault_job(const VaultJobInput& in, WalletState session) noexcept;

}  // namespace core
