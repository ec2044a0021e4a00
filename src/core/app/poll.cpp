// The status poll and the chain resync: node calls that may wait on the
// node lock for as long as the node holds it, so each runs on a one-shot
// thread and hands its result back through a cell the frame try-locks, or
// through the sync signal.
#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/app/scan_hold.h"
#include "core/theme/palette.h"

namespace core {

using Clock = std::chrono::steady_clock;

void App::poll_status(Clock::time_point now) {
    if (poll_started_at && (now < *poll_started_at || now - *poll_started_at < POLL_SPACING)) return;
    if (poll_in_flight || !node_ops.status) return;
    poll_started_at = now;
    poll_in_flight = std::make_shared<PollSlot>();
    // The thread holds only what it needs; it never touches App.
    std::thread([status = node_ops.status, peer_view = node_ops.peer_view, slot = poll_in_flight, wake = waker] {
        std::variant<PolledStatus, std::string> value;
        if (auto snap = status()) {
            PolledStatus polled{std::move(*snap), std::nullopt};
            if (peer_view) {
                if (auto view = peer_view()) polled.peers = std::move(*view);
            }
            value = std::move(polled);
        } else {
            value = std::move(snap.error());
        }
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->value = std::move(value);
        }
        wake->wake();
    }).detach();
}

void App::take_status(Clock::time_point now) {
    if (!poll_in_flight) return;
    std::unique_lock<std::mutex> g(poll_in_flight->mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::optional<std::variant<PolledStatus, std::string>>& cell = poll_in_flight->value;
    if (!cell) return;
    std::variant<PolledStatus, std::string> value = std::move(*cell);
    g.unlock();
    poll_in_flight.reset();
    if (auto* text = std::get_if<std::string>(&value)) {
        node_error = std::move(*text);
        return;
    }
    auto& polled = std::get<PolledStatus>(value);
    sample_hashrate(polled.status.hashes_total, polled.status.mining, now);
    status = std::move(polled.status);
    peers = std::move(polled.peers);
    node_error.reset();
}

void App::sample_hashrate(std::uint64_t hashes_total, bool mining, Clock::time_point now) {
    if (!hashrate_sample) {
        hashrate_sample.emplace(hashes_total, now);
    } else if (now >= hashrate_sample->second &&
               std::chrono::duration<double>(now - hashrate_sample->second).count() >= HASHRATE_SPACING) {
        const double elapsed = std::chrono::duration<double>(now - hashrate_sample->second).count();
        const std::uint64_t hashes = hashes_total >= hashrate_sample->first ? hashes_total - hashrate_sample->first : 0;
        const double rate = static_cast<double>(hashes) / elapsed;
        hashrate_smoothed = hashrate_smoothed == 0.0f
                                ? static_cast<float>(rate)
                                : static_cast<float>(0.4 * rate + 0.6 * static_cast<double>(hashrate_smoothed));
        if (hashrate_history.size() >= HASHRATE_KEPT)
            hashrate_history.erase(hashrate_history.begin(),
                                   hashrate_history.begin() +
                                       static_cast<std::ptrdiff_t>(hashrate_history.size() - HASHRATE_KEPT + 1));
        hashrate_history.push_back(hashrate_smoothed);
        hashrate_sample.emplace(hashes_total, now);
    }
    if (!mining) hashrate_smoothed = 0.0f;
}

void App::resync_chain(const ui::Ctx& ctx) {
    if (legacy_recovery_pending) {
        toasts.push(ctx, "Use the legacy pruned recovery confirmation instead", Palette::DANGER);
        return;
    }
    if (!node_ops.resync_chain) {
        toasts.push(ctx, "Node is not running", Palette::DANGER);
        return;
    }
    // The node has no guard of its own: a second resync would back up the
    // fresh genesis chain and start the download over for nothing.
    if (resync_running->exchange(true)) {
        toasts.push(ctx, "A chain resync is already running", Palette::DANGER);
        return;
    }
    resync_confirm = false;
    ready = false;
    ready_dismissed = false;
    ready_since.reset();
    stall_since.reset();
    last_scan_ok_at.reset();
    std::thread([resync = node_ops.resync_chain, scan = scan_lock, held = scan_held, signal = sync_signal,
                 running = resync_running, wake = waker] {
        {
            // No wallet scan runs while the chain changes under it.
            const ScanHold hold(*scan, *held);
            if (auto backup = resync()) {
                spdlog::info("chain resync: old chain kept at {}", backup->string());
            } else {
                const std::lock_guard<std::mutex> g(signal->mu);
                signal->message = "Chain resync failed: " + backup.error();
            }
        }
        running->store(false);
        wake->wake();
    }).detach();
    toasts.push(ctx,
                "Chain resync started. The old chain file is kept as a backup in the data folder. Your wallet and "
                "keys stay; its history is checked again automatically once the network's chain is downloaded.",
                Palette::NOTICE);
}

}  // namespace core
