// The frame loop: once per frame on the GUI thread, in a fixed order, the
// results of background work are collected, the locks applied, the node
// polled and new payments announced, and then exactly one screen is drawn.
//
// Nothing here waits: the session, the job slot, the poll and the sync
// worker's cells are tried and left for the next frame when busy, and the
// wallet is read from its published view.
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "core/app/app.h"
#include "core/fx/motion.h"
#include "core/shell/chrome.h"
#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/ui/panel.h"
#include "core/widgets/format.h"
#include "storage/datadir.h"
#include "types/amount.h"

namespace core {

namespace {

constexpr std::array<Color, 4> PAYMENT_COLOURS = {Color::hex(0xBDA2FF), Color::hex(0xE79CEF), Color::hex(0x78DBEC),
                                                  Color::hex(0x4AE0A8)};
constexpr std::array<Color, 3> RECEIVED_COLOURS = {Color::hex(0x4AE0A8), Color::hex(0x78DBEC), Color::hex(0xBDA2FF)};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whether this frame delivered any input event: pointer motion, a button,
// the wheel, a key going down or typed text.
bool had_input(const ImGuiIO& io) {
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f || io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f)
        return true;
    if (!io.InputQueueCharacters.empty()) return true;
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        if (io.MouseClicked[b] || io.MouseReleased[b]) return true;
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
        if (io.KeysDownDuration[k] == 0.0f) return true;
    return false;
}

// Ctrl+L, taken from the toolkit so no widget of this frame sees it. The
// keyboard backend indexes keys by the window system's codes, ASCII for
// capital letters.
bool take_lock_key(ImGuiIO& io) {
    if (!io.KeyCtrl || !ImGui::IsKeyPressed('L', false)) return false;
    io.KeysDown[static_cast<int>('L')] = false;
    return true;
}

}  // namespace

bool App::gate_condition() const {
    // An offline signing keeps the shell: its card waits with "Working…".
    if ((vault.job || vault.pending) && !air_signing) return true;
    const Custody c = vault.custody;
    if (vault.lock_pending && c == Custody::Unlocked) return true;
    if (c == Custody::Locked || c == Custody::Failed) return true;
    return (c == Custody::None || c == Custody::Uncommitted) && !onboarding;
}

void App::announce(ui::Ctx& ctx, std::string text) {
    announcement.emplace(std::move(text), ctx.now());
    ctx.request_repaint();
}

void App::celebrate(const ui::Ctx& ctx, std::span<const Color> colours, ImVec2 at) {
    fx::celebrate(confetti, ctx, colours, at);
}

void App::drain_sync_signal() {
    std::optional<std::uint64_t> saved;
    std::optional<std::string> failed;
    {
        std::unique_lock<std::mutex> g(sync_signal->mu, std::try_to_lock);
        if (!g.owns_lock()) return;
        saved = std::exchange(sync_signal->saved_outputs, std::nullopt);
        failed = std::exchange(sync_signal->message, std::nullopt);
    }
    if (saved) {
        sync_error.reset();
        last_scan_ok_at = storage::now_unix();
        spdlog::debug("wallet scan saved outputs={}", *saved);
    }
    if (failed) {
        send_hold = false;
        if (sync_error != failed) spdlog::warn("wallet scan will retry in the background error={}", *failed);
        sync_error = std::move(failed);
    }
}

void App::released_sends_toast(const ui::Ctx& ctx) {
    const std::uint64_t now = released_sends->load();
    if (now == released_seen) return;
    const std::uint64_t before = std::exchange(released_seen, now);
    if (now < before) return;
    const std::uint64_t grown = now - before;
    if (grown == 1) {
        toasts.push(ctx,
                    "A pending payment can never confirm on the current chain (its coins were spent elsewhere or no "
                    "longer exist). It was removed and its remaining coins are spendable again.",
                    Palette::NOTICE);
    } else {
        toasts.push(ctx,
                    std::to_string(grown) +
                        " pending payments can never confirm on the current chain. They were removed and their "
                        "remaining coins are spendable again.",
                    Palette::NOTICE);
    }
}

void App::payment_outcome(ui::Ctx& ctx) {
    if (!vault.payment) return;
    PaymentOutcome outcome = std::move(*vault.payment);
    vault.payment.reset();
    payment_in_flight = false;
    if (vault.custody != Custody::Legacy && vault.custody != Custody::Unlocked) {
        // A job that stopped without handing the session back says so instead.
        if (vault.message != JOB_STOPPED)
            vault.message =
                "A payment operation finished while the wallet was being secured. Unlock and check Activity before "
                "creating another payment.";
        return;
    }
    if (outcome.failure) {
        toasts.push(ctx, *outcome.failure, Palette::DANGER);
        return;
    }
    if (outcome.txid.empty()) return;
    const std::string id = types::to_hex(outcome.txid.data(), outcome.txid.size());
    toasts.push(ctx, "Submitted — " + widgets::short_hex(id) + " · waiting for a block", Palette::SUCCESS);
    const std::uint64_t live = status ? status->live_peers : 0;
    if (live <= 2) {
        toasts.push(ctx,
                    "Only " + std::to_string(live) +
                        " peer(s) connected. Confirmation may be delayed. The pending payment is saved for retry; "
                        "check Activity before creating another payment.",
                    Palette::DANGER);
    }
    send_recipient.clear();
    send_amount.clear();
    send_memo.clear();
    page = Page::Activity;
    announce(ctx, "Payment submitted · waiting for a block");
    const ImVec2 screen = ctx.screen_size();
    celebrate(ctx, PAYMENT_COLOURS, ImVec2(screen.x / 2, screen.y / 2));
}

void App::detect(ui::Ctx& ctx) {
    const std::shared_ptr<const WalletView> v = view();
    if (v->custody != Custody::Legacy && v->custody != Custody::Unlocked) {
        rewards.queue.clear();
        rewards.current.reset();
        baseline_taken = false;
        receipts_armed = false;
        return;
    }
    const std::uint64_t reconciled = reconcile_count->load();
    const bool changed = reconciled != reconcile_seen;
    reconcile_seen = reconciled;
    const bool live = !changed && ready && (!status || status->sync.state == 0);
    if (!live) {
        rewards.queue.clear();
        rewards.current.reset();
        baseline_taken = false;
        receipts_armed = false;
        last_received_at.reset();
    }

    // A view whose history is the one walked last (a scan page that found
    // nothing shares it) holds no entry that is not accounted for.
    std::uint64_t received = 0;
    if (detected_history != v->history_entries) {
        detected_history = v->history_entries;
        const bool announce_mined = live && baseline_taken;
        // An entry is known by its transaction id text: a received or mined
        // entry carries its output's commitment there, unique to it.
        for (const wallet::HistoryEntry& e : v->history()) {
            if (e.direction == wallet::Direction::Mined && !seen_mined.contains(e.txid)) {
                seen_mined.insert(e.txid);
                if (announce_mined && e.amount != 0) {
                    if (!rewards.queue.empty()) {
                        reward::Reward& last = rewards.queue.back();
                        last.amount = saturating_add(last.amount, e.amount);
                        last.blocks = saturating_add(last.blocks, 1);
                    } else {
                        rewards.queue.push_back(reward::Reward{e.amount, 1});
                    }
                }
            }
            if (seen_entries.contains(e.txid)) continue;
            seen_entries.insert(e.txid);
            if (e.direction == wallet::Direction::Received) received = saturating_add(received, e.amount);
        }
    }
    baseline_taken = true;

    if (!receipts_armed) {
        receipts_armed = true;  // the first pass after a reset only records
        return;
    }
    if (received == 0) return;
    if (payment_sound) payment_sound();
    last_received_at = ctx.now();
    toasts.push(ctx, "Received " + types::format_amount(received), Palette::SUCCESS);
    announce(ctx, "Payment received  " + reward::compact_amount(received));
    celebrate(ctx, RECEIVED_COLOURS, ImVec2(ctx.screen_size().x / 2, 150.0f));
}

void App::update(ui::Ctx& ctx, const FrameInput& in) {
    ImGuiIO& io = ctx.imgui->IO;
    const bool input = had_input(io);
    // 1–4: theme, motion, background, the window's state.
    theme::apply(ctx);
    // A screenshot run draws every screen at rest.
    fx::REDUCE_MOTION.store(reduce_motion || ui_shots.has_value(), std::memory_order_relaxed);
    paint_background(ctx);
    minimized = in.minimised;

    // 5: a wallet that could not be opened is all there is to show.
    if (wallet_error) {
        wallet_error_screen(ctx);
        shown = Shown::WalletError;
        return;
    }

    // 8: the onboarding state's idle clock.
    if (onboarding && input) onboarding->last_input = in.now;

    // 9–12: auto-lock, the job slot, a payment's outcome.
    auto_lock(in.focused, in.minimised, input, in.now);
    apply_job_result(in.now);
    payment_outcome(ctx);
    take_air();  // offline signing: a signed answer, a broadcast's end

    // 13: the Vault gate, or the wipe of the Vault screens' inputs.
    if (gate_condition()) {
        sync_hold->store(true);
        // Whatever the wallet holds when it opens again was found while it
        // was shut: the first pass then only records.
        rewards.queue.clear();
        rewards.current.reset();
        baseline_taken = false;
        receipts_armed = false;
        ctx.repaint_after(0.1);
        const ImVec2 screen = ctx.screen_size();
        ui::Panel panel(ctx, "##vault-gate", ImRect(ImVec2(28.0f, 66.0f), ImVec2(screen.x - 28.0f, screen.y - 28.0f)));
        vault_gate(ctx, panel.ui());
        shown = Shown::VaultGate;
        return;
    }
    if (page != Page::Settings) vault.clear_fields(ctx);

    // 14: Ctrl+L, and "Lock wallet" of the top bar or the palette.
    const bool unlocked = vault.custody == Custody::Unlocked;
    const bool lock_asked = std::exchange(lock_requested, false) || (unlocked && take_lock_key(io));
    if (lock_asked && unlocked) {
        request_vault(VaultJob::Lock);
        shown = Shown::None;
        return;
    }

    // 15–20: intakes and the poll start.
    take_node();
    legacy_recovery_frame(ctx);
    take_status(in.now);
    poll_status(in.now);
    drain_sync_signal();
    released_sends_toast(ctx);
    // The Network page's one-shot calls.
    take_chain_check();
    take_peer_add(ctx);
    take_proxy_apply(ctx);
    take_rescan(ctx);
    take_prune(ctx);
    // A copied secret leaves the clipboard after a while.
    guard_clipboard(ctx, in.now);

    // 22: the getting-ready panel until the wallet has caught up.
    const bool startup_shot = ui_shots::startup_shown(*this);
    if (getting_ready(in.now) || startup_shot) {
        ctx.repaint_after(0.5);
        const ImRect panel = scan_wait_panel(ctx, in.now);
        if (startup_shot && ui_shots) ui_shots->capture = ui_shots::CaptureArea{panel, 0.0f, 0.0f};
        toasts.show(ctx);
        shown = Shown::GettingReady;
        return;
    }

    // 24: nothing revealed stays behind another page or a hidden window.
    if (page != Page::Settings || in.minimised || !in.focused) {
        recovery_reveal.clear();
        studio.reset();
    }

    // 25–26: new payments and rewards; a frame at least every 500 ms.
    detect(ctx);
    ctx.repaint_after(0.5);

    const ImVec2 screen = ctx.screen_size();
    // 27: the first-run setup.
    if (onboarding) {
        ui::Panel panel(ctx, "##setup", ImRect(ImVec2(0, 0), screen), 28.0f);
        setup_screen(ctx, panel.ui());
        toasts.show(ctx);
        shown = Shown::Onboarding;
        return;
    }

    // 28: the shell.
    shortcuts(ctx);
    float_sidebar(ctx);
    topbar(ctx);
    if (page != page_changed) {
        page_changed = page;
        page_changed_at = ctx.now();
    }
    const float progress = fx::ease_since(ctx, page_changed_at);
    {
        const float left = screen.x < shell::NARROW_WIDTH ? 202.0f : 218.0f;
        const ImRect body(ImVec2(left, shell::TOPBAR_HEIGHT + 16.0f),
                          ImVec2(std::max(left, screen.x - 24.0f), std::max(shell::TOPBAR_HEIGHT, screen.y - 28.0f)));
        ui::Panel panel(ctx, "##page", body);
        page_body(ctx, panel.ui(), progress);
    }
    const bool quiet = retry_confirm.has_value() || send_hold;
    if (const std::optional<reward::Reward> started = rewards.show(ctx, reward_sound, quiet)) {
        last_reward_at = ctx.now();
        const std::string title =
            started->blocks == 1 ? std::string("Block found") : std::to_string(started->blocks) + " blocks found";
        announce(ctx, title + "  " + reward::compact_amount(started->amount));
        celebrate(ctx, PAYMENT_COLOURS, ImVec2(screen.x - 160.0f, 150.0f));
    }
    island(ctx);
    palette_window(ctx);
    toasts.show(ctx);
    confetti.show(ctx);
    shown = Shown::Shell;
}

}  // namespace core
