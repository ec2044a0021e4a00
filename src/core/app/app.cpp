#include "core/app/app.h"

#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "core/feedback/chime.h"
#include "core/feedback/receipt.h"
#include "core/theme/theme.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// The session of the data directory: empty when no wallet file may exist,
// the Vault when its directory exists, else the plaintext wallet.
types::Result<WalletState, SessionError> open_session(const fs::path& dir,
                                                      const std::shared_ptr<const storage::DirLock>& lock,
                                                      types::NetworkId network, bool& files) {
    files = WalletState::seed_exists(dir);
    if (!files) return WalletState{};
    auto vault = wallet::vault_required(dir, SEED_FILE_NAME);
    if (!vault) return types::fail(SessionError::of(vault.error()));
    if (*vault) return WalletState::open_vault(lock, network);
    auto w = wallet::Wallet::open_at(dir, network, SEED_FILE_NAME);
    if (!w) return types::fail(SessionError::of(w.error()));
    WalletState state;
    state.seed_path = w->seed_path.string();
    state.backend = std::move(*w);
    return state;
}

// Onboarding resumes the words flow for a Vault directory that holds no
// committed wallet yet and nothing to retire; it starts from the choice
// when there were no wallet files at all.
std::optional<Onboarding> onboarding_for(const WalletState& state, const fs::path& dir, bool files,
                                         std::chrono::steady_clock::time_point now) {
    if (const auto* store = std::get_if<wallet::VaultStore>(&state.backend)) {
        auto retire = store->needs_legacy_retirement();
        if (!store->committed && retire && !*retire && !store->commit_uncertain &&
            !storage::entry_exists(dir / SEED_FILE_NAME)) {
            return Onboarding::resume(now);
        }
    }
    if (!files) return Onboarding::choose();
    return std::nullopt;
}

}  // namespace

std::unique_ptr<App> App::construct(ui::Ctx& ctx, std::shared_ptr<const storage::DirLock> lock,
                                    types::NetworkId network, const AppEnv& env) {
    // The fonts are installed with the window; the theme again here, as
    // every frame does.
    theme::apply(ctx);
    auto app = std::make_unique<App>();
    app->network = network;
    app->args = env.args;
    app->env = env.env;
    app->launch = env.launch;
    app->data_dir = lock ? lock->path.parent_path() : fs::path();
    app->lock = std::move(lock);
    const fs::path& dir = app->data_dir;

    bool files = false;
    auto session = open_session(dir, app->lock, network, files);
    WalletState state;
    if (session) {
        state = std::move(*session);
    } else {
        spdlog::error("wallet: {}", session.error().detail);
        app->wallet_error = session.error().message;
    }

    app->proxy_text = app::load_proxy_text(dir, env.env);
    const std::size_t hardware = env.hardware_threads != 0 ? env.hardware_threads : std::thread::hardware_concurrency();
    app->mining_threads = app::load_mining_threads(dir, env.env, hardware);

    const Custody custody = state.custody();
    app->vault.custody = custody;
    app->vault.committed = state.vault_committed();
    app->vault.last_input = env.now;
    app->vault.auto_lock = app::load_auto_lock(dir);

    app->onboarding = onboarding_for(state, dir, files, env.now);
    app->wallet = std::make_shared<WalletSession>(std::move(state));
    app->sync_hold->store(custody != Custody::Legacy && custody != Custody::Unlocked);

    app->backup_acked = app::load_flag(dir, "backup_acked", false);
    app->close_to_tray = app::load_flag(dir, "close_to_tray", false);
    app->prune = app::load_flag(dir, "prune", false);
    app->upnp = app::load_flag(dir, "upnp", false);
    app->gpu_mining = app::load_flag(dir, "gpu_mining", false);
    app->till_confirmations = app::load_till_confirmations(dir);
    app->address_book = AddressBook::load(dir);
    app->reward_sound = app::load_flag(dir, "reward_sound", true);
    app->reduce_motion = app::load_flag(dir, "reduce_motion", false);
    app->rewards.start_chime = [] { feedback::play_reward_chime(); };
    app->payment_sound = [] { feedback::play_receipt_sound(); };

    // A Vault session starts its node once it is unlocked; a fresh
    // installation once its wallet exists.
    if (custody == Custody::Legacy && !app->wallet_error) app->start_node();
    return app;
}

}  // namespace core
