// The first-run setup job: a new encrypted wallet made from a request of
// the setup panel, in the wallet directory the application holds locked,
// and left locked. It runs on the job slot like the Vault jobs and hands
// the session back in its result.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/app/app.h"
#include "core/app/provision.h"

namespace core {

inline constexpr std::string_view PROVISION_START_FAILED = "Could not start encrypted setup. No wallet was created.";
inline constexpr std::string_view PROVISION_NO_LOCK =
    "Encrypted setup requires a supported platform and the wallet directory lock.";

// What the job shares with the application.
struct ProvisionShared {
    std::shared_ptr<WalletSession> wallet;
    std::shared_ptr<const storage::DirLock> lock;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::shared_ptr<app::Waker> waker;
    std::shared_ptr<std::atomic<bool>> sync_hold;
    // Tests: consulted before every file change of the new Vault.
    storage::FileSeam seam;
};

// The job over the session, on the calling thread: takes the session out,
// makes the Vault and returns what is to be put back. Never throws; the
// request's secrets are wiped when it returns.
JobResult run_provision(ProvisionRequest request, const ProvisionShared& shared) noexcept;

}  // namespace core
