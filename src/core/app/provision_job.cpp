// The setup job ("corvantis-vault-setup"). The session mutex is held only
// while the session is taken out; key derivation and the writes run
// without it. Every refusal puts the session back as it was taken, so a
// failed setup can simply be tried again.
#include "core/app/provision_job.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "wallet/recovery.h"
#include "wallet/vault.h"

namespace core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOCK_FAILED = "Wallet state lock failed. Restart Core.";
constexpr std::string_view OTHER_NETWORK = "This backup belongs to a different network.";
constexpr std::string_view RESENDABLE =
    "This restored state still holds payments that would be broadcast automatically. Nothing was written.";
constexpr std::string_view SWAP_RECORDS =
    "This backup contains swap recovery records. Dedicated chain reconciliation is required before restoration; the "
    "original backup was not changed.";
constexpr std::string_view NO_DIRECTORY = "Missing wallet directory";
constexpr std::string_view FILES_EXIST =
    "Wallet files already exist. Reopen Core to inspect them; nothing was replaced.";
constexpr std::string_view INTERRUPTED = "Vault creation interrupted. Restart Core to inspect the saved state.";
constexpr std::string_view OTHER_DIRECTORY = "Vault belongs to a different wallet directory.";
constexpr std::string_view NOT_REPLACED = "An existing wallet cannot be replaced by onboarding.";

using Refusal = std::string;

// The screen gets the outermost text; the log, when given, the whole chain.
Refusal refused(std::string_view text, std::string_view chain = {}) {
    spdlog::warn("encrypted setup failed: {}", chain.empty() ? text : chain);
    return Refusal(text);
}

// The wallet the request describes, for this network.
types::Result<wallet::Wallet, Refusal> build_wallet(ProvisionSource& source, types::NetworkId network) {
    if (auto* phrase = std::get_if<ProvisionSource::Phrase>(&source.secret)) {
        auto keys = wallet::recovery::keys_from_phrase(phrase->words->view());
        phrase->words->clear();
        if (!keys) return types::fail(refused(keys.error().fmt()));
        wallet::Wallet w;
        w.keys = std::move(*keys);
        w.network = network;
        return w;
    }
    wallet::Wallet& w = std::get<ProvisionSource::State>(source.secret).wallet;
    if (w.network != network) return types::fail(refused(OTHER_NETWORK));
    if (!w.resendable().empty()) return types::fail(refused(RESENDABLE));
    if (!w.db.swap_journal.records.empty()) return types::fail(refused(SWAP_RECORDS));
    return std::move(w);
}

// Both resolved, and the same directory; any doubt is a refusal.
types::Result<void, Refusal> same_directory(const std::string& wallet_path, const fs::path& dir) {
    const fs::path path{wallet_path};
    if (!path.has_parent_path()) return types::fail(refused(OTHER_DIRECTORY));
    std::error_code ec;
    const fs::path held = fs::canonical(dir, ec);
    if (ec) return types::fail(refused(ec.message()));
    const fs::path own = fs::canonical(path.parent_path(), ec);
    if (ec) return types::fail(refused(ec.message()));
    if (own != held) return types::fail(refused(OTHER_DIRECTORY));
    return {};
}

// The steps after the session was taken. `state` is what goes back: left
// as taken on a refusal, replaced once a Vault store exists.
types::Result<void, Refusal> provision(ProvisionRequest& request, const ProvisionShared& shared, WalletState& state) {
    if (auto policy = wallet::Vault::validate_password(request.password->view()); !policy)
        return types::fail(refused(wallet::message(policy.error())));
    auto built = build_wallet(request.source, shared.network);
    if (!built) return types::fail(std::move(built).error());
    if (!shared.lock || !shared.lock->path.has_parent_path()) return types::fail(refused(NO_DIRECTORY));
    const fs::path dir = shared.lock->path.parent_path();

    if (std::holds_alternative<Busy>(state.backend)) {
        if (WalletState::seed_exists(dir)) return types::fail(refused(FILES_EXIST));
        auto opened = WalletState::open_vault(shared.lock, shared.network);
        if (!opened) {
            state.backend = Failed{std::string(INTERRUPTED)};
            return types::fail(refused(opened.error().message, opened.error().detail));
        }
        state = std::move(*opened);
    } else if (std::holds_alternative<wallet::VaultStore>(state.backend)) {
        CV_TRY(same_directory(state.seed_path, dir));
    } else {
        return types::fail(refused(NOT_REPLACED));
    }

    auto& store = std::get<wallet::VaultStore>(state.backend);
    store.seam = shared.seam;
    auto made = store.initialize(*built, request.password->view());
    // The new wallet is opened again by the user at the gate, not here.
    store.lock();
    if (!made) return types::fail(refused(made.error().message(), made.error().display()));
    return {};
}

}  // namespace

JobResult run_provision(ProvisionRequest request, const ProvisionShared& shared) noexcept {
    JobResult result;
    WalletState state;
    try {
        state = shared.wallet->take();
    } catch (...) {
        result.message = std::string(LOCK_FAILED);
        return result;
    }
    try {
        if (auto done = provision(request, shared, state); !done) result.message = std::move(done).error();
        result.session = std::move(state);
    } catch (...) {
        // What the job held goes with it; the gate shows the failure.
        result.session.reset();
        result.message = std::string(JOB_STOPPED);
    }
    request.password->clear();
    return result;
}

void VaultUi::start_provision(ui::Ctx& ctx, ProvisionRequest request, const ProvisionShared& shared) {
    // The Vault screen starts over as after a lock, and the new Vault is
    // locked when the result lands.
    message.reset();
    detail.clear();
    backup_running = false;
    payment_running = false;
    lock_pending = true;
    clear_fields(ctx);

    // No scan may run against the emptied session.
    const bool held = shared.sync_hold->exchange(true);
    auto slot = std::make_shared<JobSlot>();
    auto input = std::make_shared<ProvisionRequest>(std::move(request));
    ProvisionShared with_seam = shared;
    if (seam.before) with_seam.seam = seam;
    try {
        std::thread([slot, input, shared = std::move(with_seam)] {
            pthread_setname_np(pthread_self(), "corvantis-vault-setup");
            JobResult result = run_provision(std::move(*input), shared);
            {
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->result = std::move(result);
            }
            if (shared.waker) shared.waker->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start encrypted setup: {}", e.what());
        message = std::string(PROVISION_START_FAILED);
        shared.sync_hold->store(held);
        return;
    }
    job = std::move(slot);
    busy = true;
}

}  // namespace core
