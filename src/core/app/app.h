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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/address_book/address_book.h"
#include "core/app/air_broadcast.h"
#include "core/app/chain_check.h"
#include "core/app/counter_job.h"
#include "core/app/fast_start.h"
#include "core/app/legacy_recovery.h"
#include "core/app/network_jobs.h"
#include "core/app/node_start.h"
#include "core/app/onboarding.h"
#include "core/app/proof.h"
#include "core/app/provision.h"
#include "core/app/recovery_reveal.h"
#include "core/app/settings.h"
#include "core/app/sync_worker.h"
#include "core/app/waker.h"
#include "core/fx/motion.h"
#include "core/reward/reward.h"
#include "core/shell/shots.h"
#include "core/ui/context.h"
#include "core/wallet_state/session.h"
#include "core/widgets/buttons.h"
#include "core/widgets/toasts.h"
#include "ledger/tx.h"
#include "node/node.h"
#include "node/status.h"
#include "storage/datadir.h"
#include "storage/dirlock.h"
#include "storage/file_ops.h"
#include "types/network.h"
#include "types/result.h"
#include "wallet/air.h"

namespace core::views {
struct RescanOutcome;
struct PruneSlot;
}  // namespace core::views

namespace core {

struct ProvisionShared;  // core/app/provision_job.h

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

// How a payment the Send page started ended: a failure text, or the id of
// the submitted transaction.
struct PaymentOutcome {
    std::optional<std::string> failure;
    std::vector<std::uint8_t> txid;
};

// What an offline signing job hands back: the signed transaction, or the
// text of the refusal.
struct AirSigned {
    std::optional<ledger::Transaction> tx;
    std::string failure;
    wallet::Intent intent;  // the request signed
};

// What a finished Vault job hands back: the session it took out (none when
// the job stopped unexpectedly), and what the gate shows.
struct JobResult {
    std::optional<WalletState> session;
    std::optional<std::string> message;
    std::string detail;
    std::optional<PaymentOutcome> payment = std::nullopt;
    std::optional<AirSigned> air = std::nullopt;  // the job signed an offline request
};
// The one job slot: filled once by the job thread, try-locked by the frame.
struct JobSlot {
    std::mutex mu;
    std::optional<JobResult> result;
};
// The kinds in their numbered order.
enum class VaultJob : std::uint8_t { Migrate = 0, Retire, Unlock, Lock, ChangePassword, SaveBackup, CheckBackup };
inline constexpr std::string_view JOB_STOPPED =
    "Wallet worker stopped unexpectedly. Restart the wallet to inspect the saved state.";

struct PaymentJob;  // app/payment_job.h

// The Vault screens' state: custody, the auto-lock choice and its input
// clock, the committed flag and the four secret inputs.
struct VaultUi {
    Custody custody = Custody::None;
    app::AutoLock auto_lock = app::AutoLock::Leave;
    std::chrono::steady_clock::time_point last_input{};
    bool committed = false;
    widgets::SecretText password;
    widgets::SecretText confirm;  // the password typed again
    std::optional<std::string> message;
    std::string detail;
    bool lock_pending = false;  // lock as soon as no job runs
    bool busy = false;          // a job runs or its result waits
    std::shared_ptr<JobSlot> job;   // the job running
    std::optional<JobResult> pending;  // its result, not yet applied
    std::optional<PaymentOutcome> payment;  // a payment's end, not yet shown

    // --- Vault card, jobs and backups ----------------------------------
    widgets::SecretText current;          // the password in force, proved before a change
    widgets::SecretText backup_path;      // absolute name of an encrypted backup
    widgets::SecretText backup_password;  // to save: the current password; to check: the backup's
    bool migration_acknowledged = false;
    bool backup_acknowledged = false;
    bool backup_running = false;   // the last job started saves or checks a backup
    bool payment_running = false;  // the job running is a payment
    // Tests: consulted before every file change a Vault job makes.
    storage::FileSeam seam;

    // --- payments (app/payment_start.cpp) --------------------------------
    // Starts a payment job on the job slot, on a "corvantis-payment"
    // thread that takes the session out and hands it back in its result;
    // `hold` keeps the sync worker off meanwhile. Dropped (its texts wiped)
    // while a job runs or its result waits. A thread that cannot be started
    // leaves a failure outcome in `payment` and the slot free.
    void start_payment(const std::shared_ptr<WalletSession>& session, const std::shared_ptr<std::atomic<bool>>& hold,
                       PaymentJob order, const std::shared_ptr<app::Waker>& wake);
    // Tests: starts the payment thread with its body; empty: a detached
    // std::thread. A starter that throws std::system_error cannot start it.
    std::function<void(std::function<void()>)> payment_thread;

    // Wipes the secret inputs and the toolkit's copies of them, and turns
    // both notices off.
    void clear_fields(ui::Ctx& ctx);
    // The same without the toolkit (its copies go with the field's focus).
    void wipe_inputs();
    // Custody from the session, tried without waiting: unchanged while a
    // job holds the session, while another thread holds the mutex, and
    // while a failure stands over an empty session.
    void refresh(WalletSession& session);

    // --- first-run setup (app/provision_job.cpp) -------------------------
    // Starts the setup job on the job slot: the screen starts over as after
    // a lock, scans hold, and the job's Vault is locked when it lands. A
    // thread that cannot start leaves `message` and nothing else.
    void start_provision(ui::Ctx& ctx, ProvisionRequest request, const ProvisionShared& shared);
};

// The slot the wallet-sync worker fills for the frame loop: the output
// count of a scan it saved, or the error text of one that failed.
struct SyncSignal {
    std::mutex mu;
    std::optional<std::string> message;
    std::optional<std::uint64_t> saved_outputs;
};

// The node calls the screens make, wrapped so that screen tests can stand a
// fake in for the node. An operation left empty answers "no node".
struct NodeOps {
    std::function<types::Result<node::StatusSnap, std::string>()> status;
    std::function<types::Result<void, std::string>(bool)> set_mining;
    std::function<types::Result<void, std::string>(std::size_t)> set_mining_threads;
    std::function<types::Result<void, std::string>(bool)> set_gpu_mining;
    std::function<types::Result<std::filesystem::path, std::string>()> resync_chain;
    std::function<types::Result<node::PeerView, std::string>()> peer_view;
    // The Network page's calls: a peer the user typed (names looked up by
    // the resolver given), and a new proxy setting for the next dial.
    std::function<types::Result<void, std::string>(std::string_view, const p2p::Resolver&)> add_peer;
    std::function<types::Result<void, std::string>(std::optional<std::string_view>)> set_proxy;
    // The node's mining switch, an atomic: read without the node lock.
    std::function<bool()> mining;
};

// The CPU thread count the Mining page hands to the node. The node takes
// its state lock for the change, so a worker off the GUI thread makes the
// call; one worker at a time, always with the newest count, and the App's
// drop waits for it.
struct ThreadsRequest {
    std::mutex mu;
    std::optional<std::size_t> pending;
    bool running = false;
    std::thread worker;

    ThreadsRequest() = default;
    ThreadsRequest(const ThreadsRequest&) = delete;
    ThreadsRequest& operator=(const ThreadsRequest&) = delete;
    ~ThreadsRequest() {
        if (worker.joinable()) worker.join();
    }
};

// What one status poll brought back: the snapshot with the peer view read
// beside it (none when that read failed), or the snapshot's error text.
struct PolledStatus {
    node::StatusSnap status;
    std::optional<node::PeerView> peers;
};
// The cell a poll thread fills once; the frame only try-locks it.
struct PollSlot {
    std::mutex mu;
    std::optional<std::variant<PolledStatus, std::string>> value;
};

// Hashrate figures the mining and dashboard pages read.
inline constexpr double HASHRATE_SPACING = 0.9;  // seconds between samples
inline constexpr std::size_t HASHRATE_KEPT = 120;
// Least time between two status poll starts.
inline constexpr std::chrono::nanoseconds POLL_SPACING{700'000'000};

// What a node start on its start thread hands back: the running node, or
// why none runs (with `legacy` for a chain only the legacy pruned recovery
// can repair).
struct NodeStartFailure {
    std::string message;
    bool legacy = false;
};
struct NodeStartSlot {
    std::mutex mu;
    std::condition_variable done;
    std::optional<std::variant<app::StartedNode, NodeStartFailure>> value;
};

// The node calls of a running node.
NodeOps node_ops_of(const std::shared_ptr<node::NodeHandle>& handle);

// What the window tells the frame besides the toolkit's input: the
// monotonic time, keyboard focus and the minimised state.
struct FrameInput {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    bool focused = true;
    bool minimised = false;
};

// The screen a frame drew.
enum class Shown : std::uint8_t { None, WalletError, VaultGate, GettingReady, Onboarding, Shell };

// What the getting-ready panel hands its body each frame (shell/getting_ready.h).
struct ReadyInputs;

// What construction reads besides the data directory.
struct AppEnv {
    app::EnvLookup env = app::process_env();
    std::vector<std::string> args;  // the process arguments
    // Starts the embedded node; empty: start_node only counts its calls
    // (screen tests run no node).
    app::NodeLauncher launch;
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
    std::optional<node::PeerView> peers;  // read with `status`
    // The status poll: the cell of the poll in flight and the last start.
    std::shared_ptr<PollSlot> poll_in_flight;
    std::optional<std::chrono::steady_clock::time_point> poll_started_at;
    // A chain resync runs (a second one is refused).
    std::shared_ptr<std::atomic<bool>> resync_running = std::make_shared<std::atomic<bool>>(false);
    // Posted by every background thread once its result is in place.
    std::shared_ptr<app::Waker> waker = std::make_shared<app::Waker>();
    // Calls of start_node so far.
    std::uint32_t node_starts = 0;
    std::vector<std::string> args;
    app::EnvLookup env;
    app::NodeLauncher launch;
    // The running node, and the start in flight on its start thread.
    std::shared_ptr<node::NodeHandle> node;
    std::shared_ptr<NodeStartSlot> node_starting;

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

    // --- wallet sync ------------------------------------------------------
    // The Settings rescan runs: its button waits, and passes leave the wallet alone.
    std::shared_ptr<std::atomic<bool>> rescan_running = std::make_shared<std::atomic<bool>>(false);
    // The worker of the running node; stopped before the node is.
    std::unique_ptr<app::SyncWorker> sync_worker;
    app::SyncShared sync_shared() const;

    // --- Settings: Node workspace -------------------------------------------
    bool rescan_confirm = false;  // "Rescan from genesis" asks first
    bool prune_confirm = false;   // turning pruning on asks first
    std::shared_ptr<views::RescanOutcome> rescan_outcome;  // the rescan's, for its toast
    std::shared_ptr<views::PruneSlot> prune_job;           // the node answering a prune switch
    // Starts the rescan on a one-shot thread; refused (toasted) while one
    // runs or without a node.
    void start_rescan(const ui::Ctx& ctx);
    // Toasts a finished rescan's refusal or failure (pages/node_settings.cpp).
    void take_rescan(const ui::Ctx& ctx);
    // The prune switch: the node is asked first, on a one-shot thread; the
    // switch and its file follow the answer (take_prune).
    void set_prune(const ui::Ctx& ctx, bool on);
    void take_prune(const ui::Ctx& ctx);

    // --- Settings: Contacts workspace ----------------------------------------
    std::string contact_name;     // the add form's inputs, kept until an add succeeds
    std::string contact_address;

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
    // The last hashrate sample: the node's hash count and when it was read.
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> hashrate_sample;

    // --- getting ready ----------------------------------------------------
    bool ready = false;            // the getting-ready panel was passed
    bool ready_dismissed = false;  // the user left the panel early
    std::optional<std::chrono::steady_clock::time_point> ready_since;
    std::optional<std::chrono::steady_clock::time_point> stall_since;
    std::optional<std::uint64_t> last_scan_ok_at;  // Unix seconds
    std::optional<std::string> sync_error;         // the last wallet-scan error
    std::string send_recipient;
    std::string send_amount;
    std::string send_memo;
    std::uint64_t fee_darks = 100'000;
    bool quitting = false;           // "Quit" or a stop signal: no close to the tray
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

    // --- frame loop ---------------------------------------------------------
    bool minimized = false;  // as the window last reported it
    Shown shown = Shown::None;  // the screen the last frame drew
    // Pending sends the sync worker released (their coins were spent
    // elsewhere); the frame turns growth into a toast.
    std::shared_ptr<std::atomic<std::uint64_t>> released_sends = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t released_seen = 0;
    std::uint64_t reconcile_seen = 0;
    // Detection of incoming payments and mined rewards: the history
    // entries already accounted for, by identifier.
    std::unordered_set<std::string> seen_mined;
    std::unordered_set<std::string> seen_entries;
    bool baseline_taken = false;
    bool receipts_armed = false;
    // The history the last walk read.
    std::shared_ptr<const std::vector<wallet::HistoryEntry>> detected_history;
    std::optional<double> last_received_at;
    std::optional<double> last_reward_at;
    // Plays the incoming-payment sound; empty: silent.
    std::function<void()> payment_sound;
    // The Send page's hold flag, and the Activity page's retry confirmation
    // (while present reward notices are quiet).
    bool send_hold = false;
    std::optional<std::string> retry_confirm;

    // --- screenshot run (shell/shots.cpp) ----------------------------------
    std::optional<ui_shots::UiShots> ui_shots;
    bool shots_done = false;  // its plan ran out: the window is to close
    // --- dashboard ----------------------------------------------------------
    // Where the loading estimate began: the instant and the block count then.
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> load_eta_start;
    // --- mining page ------------------------------------------------------
    // Shown under the reward-sound switch; set when its save failed.
    std::optional<std::string> mining_notice;
    // The tip the block strip drew last (none before its first frame).
    std::optional<std::uint64_t> strip_tip;
    ThreadsRequest threads_request;

    // --- background job flags ---------------------------------------------
    std::shared_ptr<std::atomic<bool>> legacy_recovery_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> fast_start_running = std::make_shared<std::atomic<bool>>(false);

    // --- getting-ready screen and legacy pruned recovery -------------------
    // The receiving address the screen shows: read from the view once, kept
    // while the wallet stays readable, dropped as soon as it does not.
    std::optional<std::string> ready_address;
    std::shared_ptr<FastStartCell> fast_start = std::make_shared<FastStartCell>();
    std::shared_ptr<std::atomic<bool>> fast_start_cancel = std::make_shared<std::atomic<bool>>(false);
    FastStart fast_start_seen;  // the state last read from its cell
    // The client settings of the fast-start downloads: the bootstrap agent
    // (a test trusts its own server's certificate here).
    node::https::Options fast_start_http = node::bootstrap::agent();
    // True while anyone holds `scan_lock` (see ScanHold): the frame reads
    // this instead of trying the mutex.
    std::shared_ptr<std::atomic<bool>> scan_held = std::make_shared<std::atomic<bool>>(false);
    // The cell of the legacy pruned recovery in flight.
    std::shared_ptr<LegacyRecoveryCell> legacy_recovery;
    // --- network page -----------------------------------------------------
    // The last chain check shown, the cell of the one running and its flag.
    std::optional<app::ChainCheck> chain_check;
    std::shared_ptr<app::ChainCheckSlot> chain_check_slot;
    std::shared_ptr<std::atomic<bool>> chain_check_busy = std::make_shared<std::atomic<bool>>(false);
    // Trust anchors for the network description; none: the system's.
    std::optional<std::string> network_ca;
    std::string peer_input;
    std::shared_ptr<app::PeerAddSlot> peer_adding;  // the add-peer call in flight
    p2p::Resolver peer_resolver = p2p::resolve_count;
    std::shared_ptr<app::ProxyApplySlot> proxy_applying;  // the proxy change in flight
    // --- activity page ----------------------------------------------------
    // The history filter's text; it outlives page changes.
    std::string activity_filter;
    // --- Send page: offline signing (pages/air_card.cpp, app/air_*.cpp) -----
    // None of it is written to disk.
    std::optional<wallet::Intent> air_request;   // written here, waiting for its answer
    std::optional<wallet::Intent> air_incoming;  // read here, waiting to be signed
    std::string air_paste;                       // the package box
    std::vector<std::string> air_frames;         // QR frames of the package shown
    std::uint64_t air_frame_index = 0;
    std::optional<double> air_frame_shown_at;  // toolkit time of the last frame change
    std::deque<std::string> air_accepted;      // nonces of answers broadcast, oldest first
    std::optional<std::string> air_note;
    std::optional<std::string> air_error;
    // The wall clock in Unix seconds and the maker of new requests (which
    // gives none without a secure random source); tests set their own.
    std::function<std::uint64_t()> unix_now = storage::now_unix;
    std::function<std::optional<wallet::Intent>(types::NetworkId, const crypto::Address&, std::uint64_t, std::uint64_t,
                                                std::uint64_t, std::uint64_t)>
        make_intent = wallet::Intent::make;
    // A signing job runs on the job slot (the shell stays, the card waits),
    // and its outcome once the slot handed it over.
    bool air_signing = false;
    std::optional<AirSigned> air_signed;
    // The broadcast in flight on its node thread.
    std::shared_ptr<app::AirBroadcastSlot> air_broadcast;
    // Starts the signing of `air_incoming` on the job slot; refused while
    // the slot is busy.
    void start_air_signing();
    // Applies a finished signing or broadcast; tried, never waited for.
    void take_air();

    // --- proof cards (pages/proof_cards.cpp) -------------------------------
    std::string receipt_text;  // the receipt box
    ProofCheck proof_card;     // its last check
    // A receipt was just made: the page opens Proof Cards and scrolls to its card.
    bool open_proof_card = false;
    std::shared_ptr<ReceiptCell> receipt_job;  // the receipt being built
    // --- activity retry (pages/activity_retry.cpp) --------------------------
    // The payment job running is the retry of a withheld payment: its outcome
    // is toasted, the Send page's draft and the page are left alone.
    bool retry_in_flight = false;
    // Builds and signs the receipt of a history row on a one-shot thread;
    // ignored while one is being built.
    void start_receipt(std::string txid);
    // Takes a built receipt: clipboard, box, check, card and toast.
    void take_receipt(ui::Ctx& ctx);
    // --- counter workspace (pages/counter.cpp, app/counter_job.cpp) --------
    // The invoice form's inputs as typed; emptied by a successful add and
    // wiped by a lock or the move into a Vault. The deadline choice in
    // hours (0, 1, 24 or 168) lasts until the program ends.
    std::string counter_reference;
    std::string counter_amount;
    std::string counter_description;
    std::uint64_t counter_deadline_hours = 0;
    CounterUi counter;
    // Starts an invoice change on a one-shot thread; ignored while one runs.
    void start_invoice_change(const ui::Ctx& ctx, InvoiceChange change);
    // Takes a finished change (tried, never waited for): its toast, and the
    // form emptied after an add.
    void take_invoice_change(const ui::Ctx& ctx);
    // An invoice change or a Vault job runs: Add, Close and Remove wait.
    bool counter_busy() const { return counter.job != nullptr || vault.busy; }
    // Wipes the form's texts and closes the removal confirmation.
    void wipe_counter();
    // --- recovery workspace (pages/recovery.cpp, app/recovery_reveal.cpp) ---
    RecoveryStudio studio;
    ClipboardGuard clipboard_guard;

    // Builds the application from the held lock; never fails: a wallet that
    // cannot be opened becomes `wallet_error`, a bad setting its default, a
    // bad address book an empty list. Writes no file of its own.
    static std::unique_ptr<App> construct(ui::Ctx& ctx, std::shared_ptr<const storage::DirLock> lock,
                                          types::NetworkId network, const AppEnv& env = {});

    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Stops and saves the node (a start in flight is waited for first);
    // the secret inputs wipe themselves as they go.
    ~App();

    // Starts the embedded node on a start thread: the legacy pruned test
    // with its migration attempt, the payout address, the start record and
    // NodeHandle::start. take_node collects the outcome.
    void start_node();
    // Shows a page; clears the Recovery reveals even when it is the page
    // already shown.
    void go_to(Page target);
    // Stores the motion preference durably; a failed write is logged and
    // the choice holds until the program ends.
    void set_reduce_motion(bool on);
    // Saves the reward-sound choice durably and adopts it only then; a
    // failure is logged and shown in `mining_notice` (pages/mining_controls.cpp).
    void set_reward_sound(bool on, const storage::FileSeam& seam = {});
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
    // The content of the navigation panel in the offered region; the
    // floating window around it is float_sidebar (shell/sidebar.cpp).
    void sidebar(ui::Ui& ui);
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
    // The Vault card: status, the actions of the custody, the backup
    // section and the auto-lock card; the Settings page's Vault workspace
    // and the gate's body (pages/vault_settings.cpp).
    void show_vault_settings(ui::Ctx& ctx, ui::Ui& ui);
    // Applies an auto-lock choice at once and stores it durably; a failed
    // write says so on the card and the choice holds for this run.
    void set_auto_lock(app::AutoLock choice);
    // Records that the backup notice was acknowledged (a plain write).
    void ack_backup();
    // Takes a finished start, when its cell is free: the node and its
    // calls, or `node_error` (and `legacy_recovery_pending`).
    void take_node();

    // Starts a Vault job on the job slot; the job takes the session out
    // (leaving it busy) and hands it back in its result. While a job runs
    // a Lock is remembered and applied when the result lands. Other kinds
    // are checked against the inputs first; a refusal becomes the card's
    // message and starts nothing.
    void request_vault(VaultJob kind);
    // The kinds other than Lock (app/vault_request.cpp).
    void request_vault_job(VaultJob kind);
    // Collects a finished job and applies its result once the session is
    // free (tried, never waited for); a result that cannot be applied yet
    // stays pending. Starts the node when the result leaves the Vault
    // unlocked and none runs.
    void apply_job_result(std::chrono::steady_clock::time_point now);

    // The auto-lock of one frame: the idle limit of the choice ("leave" and
    // "5" 300 s, "15" 900 s, "60" 3600 s, "never" none) while focused, the
    // lock on leaving under "leave", the idle limit counted from the last
    // focused input otherwise; minimising wipes the secret inputs. A clock
    // that went backwards never locks.
    void auto_lock(bool focused, bool minimised, bool had_input, std::chrono::steady_clock::time_point now);

    // The wallet has caught up with the node: no scan error, a scan saved,
    // a status neither loading nor on a fork nor behind, peers (or devnet),
    // and the published view scanned to the tip at its hash (an empty
    // devnet chain: an empty anchor). Reads the view, never the session.
    bool caught_up() const;
    // The getting-ready gate of a frame: true while the panel is to be
    // shown. Readiness latches once caught up has held for 2 s.
    bool getting_ready(std::chrono::steady_clock::time_point now);

    // Starts a status poll on a one-shot thread when none is in flight, the
    // node runs and POLL_SPACING passed since the last start (a clock that
    // went backwards counts as not yet).
    void poll_status(std::chrono::steady_clock::time_point now);
    // Takes a finished poll's result, when its cell is free: a snapshot
    // becomes `status` (after the hashrate sampling) and clears
    // `node_error`; an error text becomes `node_error`.
    void take_status(std::chrono::steady_clock::time_point now);
    // One hashrate sample from a snapshot's hash count and mining flag.
    void sample_hashrate(std::uint64_t hashes_total, bool mining, std::chrono::steady_clock::time_point now);
    // Moves the chain aside and downloads it again, on a one-shot thread
    // holding `scan_lock`; refused while one runs, with no node, or while
    // the legacy pruned recovery is pending.
    void resync_chain(const ui::Ctx& ctx);
    // One frame: job results, the gate, Ctrl+L and "Lock wallet", the
    // intakes and the poll, readiness, detection, auto-lock, then exactly
    // one screen. Never waits on the node, the session or a job.
    void update(ui::Ctx& ctx, const FrameInput& in);
    // The Vault gate shows: a job runs or its result waits, a lock is
    // pending on an unlocked Vault, the Vault is locked or failed, or there
    // is no wallet and no onboarding.
    bool gate_condition() const;
    // The sync worker's slot: a saved scan clears `sync_error`, a failure
    // becomes it (logged once per distinct text). Tried, never waited for.
    void drain_sync_signal();
    // A toast for each growth of `released_sends`.
    void released_sends_toast(const ui::Ctx& ctx);
    // New history entries since the last pass: mined ones queue reward
    // notices, received ones make one notice for their sum. Walks the
    // published view's history only when that changed.
    void detect(ui::Ctx& ctx);
    // Shows a payment's outcome from the job slot.
    void payment_outcome(ui::Ctx& ctx);
    // The island's announcement, from now.
    void announce(ui::Ctx& ctx, std::string text);
    // Confetti (at most one burst every 25 s).
    void celebrate(const ui::Ctx& ctx, std::span<const Color> colours, ImVec2 at);
    // Screens drawn by the frame loop in place of the shell.
    void vault_gate(ui::Ctx& ctx, ui::Ui& ui);
    void setup_screen(ui::Ctx& ctx, ui::Ui& ui);
    // --- first-run setup (shell/setup_screen.cpp) -------------------------
    // Whether the setup panel may hand over a request: the directory lock
    // is held and no Vault job runs or waits.
    bool setup_available() const;
    // A request the panel handed over: dropped (wiped) while a job runs or
    // waits, refused without the directory lock, else the setup job.
    void submit_provision(ui::Ctx& ctx, ProvisionRequest request);
    // What the setup job shares with the application.
    ProvisionShared provision_shared() const;
    // The onboarding panel in a column of `width`; its request, if any.
    std::optional<ProvisionRequest> setup_panel(ui::Ui& ui, float width, bool available);
    void float_sidebar(ui::Ctx& ctx);
    // The getting-ready panel (shell/getting_ready.cpp): repaints, the
    // stall timer on `now`, the wallet probe from the view, and the column
    // around the body. Returns the rectangle its content covered.
    ImRect scan_wait_panel(ui::Ctx& ctx, std::chrono::steady_clock::time_point now);
    // The panel's body: stage, progress or the dead-branch notice, peers,
    // fast start, the receiving address and the button row.
    void scan_wait_body(ui::Ui& ui, const ReadyInputs& in);
    // The fast-start offer's button: refused without a node, ignored when
    // no fast start is offered or one runs.
    void start_fast_start(const ui::Ctx& ctx);
    // The fast-start job's thread, with what it needs copied from here
    // (core/app/fast_start_start.cpp).
    void start_fast_start_job();
    // The legacy pruned recovery (app/legacy_recovery.cpp): started by the
    // banner's confirmation while no node runs, collected by the frame.
    void recover_legacy_pruned(const ui::Ctx& ctx);
    void take_legacy_recovery(const ui::Ctx& ctx);
    // Each frame: starts the job the banner asked for, then takes its result.
    void legacy_recovery_frame(const ui::Ctx& ctx);

    // Starts a chain check on a one-shot thread unless one runs; the
    // request goes through proxy_in_force().
    void start_chain_check();
    // Moves a finished check into `chain_check` (frame loop).
    void take_chain_check();
    // The SOCKS5 endpoint traffic the user starts goes through: the last
    // peer view's, else the one the node would start with; none: direct.
    std::optional<std::string> proxy_in_force() const;
    // Adds `peer_input` through the node on a one-shot thread; refused at
    // once when it is not host:port. take_peer_add toasts the outcome, or
    // gives up on a name lookup after PEER_LOOKUP_LIMIT_S.
    void add_peer(ui::Ctx& ctx);
    void take_peer_add(ui::Ctx& ctx);
    // Checks `proxy_text`, puts it in force (off the GUI thread) and saves
    // it; take_proxy_apply finishes a change the node answered.
    void apply_proxy(ui::Ctx& ctx);
    void take_proxy_apply(ui::Ctx& ctx);
    // The Recovery workspace of the Settings page.
    void show_recovery_settings(ui::Ctx& ctx, ui::Ui& ui);
    // Starts the reveal job for `ask` with the typed password (none for a
    // plaintext wallet); a second start while one runs is ignored.
    void start_reveal(RevealAsk ask);
    // Takes a finished reveal job's texts or refusal (tried, never waited for).
    void take_reveal();
    // Remembers a secret just put on the clipboard.
    void note_copied(std::string_view text, std::chrono::steady_clock::time_point now);
    // Clears the clipboard once CLIPBOARD_HOLD has passed, if it still holds
    // the copied secret (a clock that went backwards waits).
    void guard_clipboard(const ui::Ctx& ctx, std::chrono::steady_clock::time_point now);
    // The newest wallet view (lock-free).
    std::shared_ptr<const WalletView> view() const { return wallet->latest(); }
};

}  // namespace core
