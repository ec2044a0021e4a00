// The application object of the desktop: everything the screens read and
// change, built once by App::construct on the GUI thread after the window
// exists, and dropped when the window closes.
//
// Background threads never touch App; they share a few reference-counted
// objects with it: the wallet session, the sync-worker flags and slots,
// and the node operations.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address_book/address_book.h"
#include "core/app/settings.h"
#include "core/fx/motion.h"
#include "core/reward/reward.h"
#include "core/ui/context.h"
#include "core/wallet_state/session.h"
#include "core/widgets/buttons.h"
#include "core/widgets/toasts.h"
#include "node/status.h"
#include "storage/dirlock.h"
#include "types/network.h"
#include "types/result.h"

namespace core {

enum class Page : std::uint8_t { Dashboard = 0, Send, Receive, Activity, Mining, Network, Settings };

struct PageRow {
    Page page;
    std::string_view name;
};
// The shell's pages in sidebar, palette and shortcut order.
inline constexpr std::array<PageRow, 7> PAGES = {{
    {Page::Dashboard, "Dashboard"},
    {Page::Send, "Send"},
    {Page::Receive, "Receive"},
    {Page::Activity, "Activity"},
    {Page::Mining, "Mining"},
    {Page::Network, "Network"},
    {Page::Settings, "Settings"},
}};

// The Vault screens' state: custody, the auto-lock choice and its input
// clock, the committed flag and the four secret inputs.
struct VaultUi {
    Custody custody = Custody::None;
    app::AutoLock auto_lock = app::AutoLock::Leave;
    std::chrono::steady_clock::time_point last_input{};
    bool committed = false;
    widgets::SecretText password;
    widgets::SecretText confirm;
    widgets::SecretText new_password;
    widgets::SecretText new_confirm;
    std::optional<std::string> message;

    // Wipes the four secret inputs and the toolkit's copies of them.
    void clear_fields(ui::Ctx& ctx);
};

// The Recovery workspace's reveal switches: cleared on every navigation so
// nothing revealed stays on screen behind another page.
struct RecoveryReveal {
    bool words = false;
    bool seed = false;
    bool view_key = false;
    void clear() { words = seed = view_key = false; }
};

// Where the first-run screen starts.
enum class OnboardingStage : std::uint8_t {
    Choose,  // create a wallet, restore 24 words or recover a backup
    Words,   // the words flow
};
struct Onboarding {
    OnboardingStage stage = OnboardingStage::Choose;
    // The Vault directory exists without a committed wallet: ask for the
    // original words instead of generating new ones.
    bool resume = false;
    std::chrono::steady_clock::time_point last_input{};
};

// The slot the wallet-sync worker fills for the frame loop.
struct SyncSignal {
    std::mutex mu;
    std::optional<std::string> message;
};

// The node calls the screens make, wrapped so that screen tests can stand a
// fake in for the node. An operation left empty answers "no node".
struct NodeOps {
    std::function<types::Result<node::StatusSnap, std::string>()> status;
    std::function<types::Result<void, std::string>(bool)> set_mining;
    std::function<types::Result<void, std::string>(std::size_t)> set_mining_threads;
    std::function<types::Result<void, std::string>(bool)> set_gpu_mining;
    std::function<types::Result<std::filesystem::path, std::string>()> resync_chain;
};

// What construction reads besides the data directory.
struct AppEnv {
    app::EnvLookup env = app::process_env();
    std::size_t hardware_threads = 0;  // 0: ask the system
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

struct App {
    // --- environment and node ---------------------------------------------
    std::filesystem::path data_dir;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::shared_ptr<const storage::DirLock> lock;
    // The node calls, through the embedded node once it runs, or a fake.
    NodeOps node_ops;
    std::optional<std::string> node_error;
    bool legacy_recovery_pending = false;
    bool fast_start_offered = false;
    std::optional<node::StatusSnap> status;
    // Calls of start_node so far (the embedded node is started elsewhere).
    std::uint32_t node_starts = 0;

    // --- wallet session ---------------------------------------------------
    std::shared_ptr<WalletSession> wallet;
    std::optional<std::string> wallet_error;
    VaultUi vault;
    std::optional<Onboarding> onboarding;
    AddressBook address_book;
    std::shared_ptr<std::atomic<bool>> sync_hold = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> sync_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> reconcile_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SyncSignal> sync_signal = std::make_shared<SyncSignal>();
    std::shared_ptr<std::mutex> scan_lock = std::make_shared<std::mutex>();

    // --- preferences ------------------------------------------------------
    bool close_to_tray = false;
    bool prune = false;
    bool upnp = false;
    bool gpu_mining = false;
    bool reward_sound = true;
    bool reduce_motion = false;
    bool backup_acked = false;
    std::size_t mining_threads = 1;
    std::uint64_t till_confirmations = app::DEFAULT_TILL_CONFIRMATIONS;
    std::string proxy_text;

    // --- presentation -----------------------------------------------------
    Page page = Page::Dashboard;
    Page page_changed = Page::Dashboard;
    double page_changed_at = -10.0;  // no page animation at start
    widgets::Toasts toasts;
    std::optional<std::pair<std::string, double>> announcement;
    fx::Confetti confetti;
    double last_celebration = std::numeric_limits<double>::lowest();
    reward::Rewards rewards;
    std::vector<float> hashrate_history;
    std::optional<double> hashrate_sampled_at;
    float hashrate_smoothed = 0.0f;
    std::string send_recipient;
    std::string send_amount;
    std::string send_memo;
    std::uint64_t fee_darks = 100'000;
    bool payment_in_flight = false;  // a payment the Send page started runs
    bool resync_confirm = false;     // the chain resync's confirmation is open

    // --- shell chrome -----------------------------------------------------
    std::optional<std::string> palette_query;  // present: the palette is open
    std::size_t palette_selected = 0;
    RecoveryReveal recovery_reveal;
    // "Lock wallet" was chosen; the job slot starts the Lock job from it.
    bool lock_requested = false;
    // The legacy pruned-chain banner: its confirmation row is open; its
    // "Back up chain and resync" was pressed (the recovery job takes it).
    bool legacy_confirm = false;
    bool legacy_recovery_requested = false;

    // --- background job flags ---------------------------------------------
    std::shared_ptr<std::atomic<bool>> legacy_recovery_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> fast_start_running = std::make_shared<std::atomic<bool>>(false);

    // Builds the application from the held lock; never fails: a wallet that
    // cannot be opened becomes `wallet_error`, a bad setting its default, a
    // bad address book an empty list. Writes no file of its own.
    static std::unique_ptr<App> construct(ui::Ctx& ctx, std::shared_ptr<const storage::DirLock> lock,
                                          types::NetworkId network, const AppEnv& env = {});

    // Starts the embedded node; for now it records the call.
    void start_node();
    // Shows a page; clears the Recovery reveals even when it is the page
    // already shown.
    void go_to(Page target);
    // Stores the motion preference durably; a failed write is logged and
    // the choice holds until the program ends.
    void set_reduce_motion(bool on);
    // Ctrl+K: opens the palette with an empty query, or closes it.
    void toggle_palette();
    // The command palette, drawn while it is open (shell/palette.cpp).
    void palette_window(ui::Ctx& ctx);
    // The top bar and the status island (shell/chrome.cpp).
    void topbar(ui::Ctx& ctx);
    void island(ui::Ctx& ctx);
    // The screen that stands for the shell while `wallet_error` is set; it
    // offers no action (shell/wallet_error.cpp).
    void wallet_error_screen(ui::Ctx& ctx);
    // The wash behind everything and its outline (shell/wash.cpp).
    void paint_background(ui::Ctx& ctx);
    // Ctrl+1 … Ctrl+7 and Ctrl+K (shell/shortcuts.cpp).
    void shortcuts(ui::Ctx& ctx);
    // The page column around the router: per-page scroll, the width limit
    // and the entrance (`progress` below 1).
    void page_body(ui::Ctx& ctx, ui::Ui& ui, float progress);
    // The page body: the node-error box, then the current page's view
    // (shell/router.cpp).
    void page_router(ui::Ctx& ctx, ui::Ui& ui);
    // The Vault workspace of the Settings page.
    void show_vault_settings(ui::Ctx& ctx, ui::Ui& ui);
    // The newest wallet view (lock-free).
    std::shared_ptr<const WalletView> view() const { return wallet->latest(); }
};

}  // namespace core
