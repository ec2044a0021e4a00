/*
 * Moves two slow node calls off the frame: adding a peer and changing the proxy. For each, a
 * starter checks the typed text, stores a shared slot in App and detaches a thread, and a taker
 * polls that slot and turns the outcome into a toast. The slot pointer doubles as the busy flag: a
 * starter does nothing while it is set, and the taker frees it by resetting.
 */
#include "core/app/network_jobs.h"

#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/theme/palette.h"
#include "p2p/dial.h"
#include "p2p/socks.h"
#include "types/utf8.h"

namespace core::app {

namespace {

bool names_no_proxy(std::string_view trimmed) { return trimmed == "off" || trimmed == "none" || trimmed == "clearnet"; }

}  // namespace

std::string proxy_applied_toast(std::string_view trimmed) {
    if (names_no_proxy(trimmed)) return "Tor off — new dials go clearnet";
    if (trimmed.empty()) return "SOCKS5 reset to the default 127.0.0.1:9050 — new outbound dials try Tor first";
    return "SOCKS5 saved — new outbound dials try Tor first";
}

}  // namespace core::app

namespace core {

using app::PeerAddPhase;

void App::add_peer(ui::Ctx& ctx) {
    if (!node_ops.add_peer || peer_adding) return;
    const std::string_view trimmed = types::trim_white_space(peer_input);
    // The node refuses the same; checked here too so that a typo never
    // starts a thread.
    if (!p2p::socks::looks_like_dial_target(trimmed)) {
        toasts.push(ctx, "enter an address as host:port", Palette::DANGER);
        return;
    }
    auto slot = std::make_shared<app::PeerAddSlot>();
    slot->addr = std::string(trimmed);
    slot->started_at = ctx.now();
    peer_adding = slot;
    // The captures are copies and no App pointer is among them, so the thread can finish after the
    // page has dropped the slot.
    std::thread([call = node_ops.add_peer, resolve = peer_resolver, slot, wake = waker] {
        const p2p::Resolver gated = [&](std::string_view target) -> types::Result<std::size_t, p2p::NetError> {
            PeerAddPhase expected = PeerAddPhase::Started;
            slot->phase.compare_exchange_strong(expected, PeerAddPhase::Looking);
            auto found = resolve(target);
            expected = PeerAddPhase::Looking;
            // The page gave up on this lookup: refuse, so nothing is added.
            if (!slot->phase.compare_exchange_strong(expected, PeerAddPhase::Resolved))
                return types::fail(p2p::NetError::other("name lookup timed out"));
            return found;
        };
        auto result = call(slot->addr, gated);
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->result = std::move(result);
        }
        wake->wake();
    }).detach();
}

// The result is tested before the time limit, so an outcome already stored when the frame looks at
// 5.2 seconds is reported as such and not as a timeout.
void App::take_peer_add(ui::Ctx& ctx) {
    if (!peer_adding) return;
    app::PeerAddSlot& slot = *peer_adding;
    {
        std::unique_lock<std::mutex> g(slot.mu, std::try_to_lock);
        if (g.owns_lock() && slot.result) {
            const types::Result<void, std::string> result = std::move(*slot.result);
            // Unlocked by hand: the reset below may destroy the slot, and the mutex inside it must
            // not be held by then.
            g.unlock();
            if (result) {
                toasts.push(ctx, "Peer added: " + slot.addr, Palette::SUCCESS);
                peer_input.clear();
            } else {
                toasts.push(ctx, result.error(), Palette::DANGER);
            }
            peer_adding.reset();
            return;
        }
    }
    const double waited = ctx.now() - slot.started_at;
    if (waited < app::PEER_LOOKUP_LIMIT_S) {
        // At 1.5 seconds waited this asks for a frame 3.5 seconds later; without it an idle window
        // might not notice the limit.
        ctx.repaint_after(app::PEER_LOOKUP_LIMIT_S - waited);
        return;
    }
    // Only a lookup still running is given up on; once it answered, the
    // node's own step follows at once.
    PeerAddPhase expected = PeerAddPhase::Looking;
    // Fails while the phase is Started or Resolved, and the slot then stays until a result
    // arrives. On success just App's pointer goes; the thread keeps its own, and its late result
    // is not read.
    if (slot.phase.compare_exchange_strong(expected, PeerAddPhase::TimedOut)) {
        toasts.push(ctx, slot.addr + " is not reachable: name lookup timed out", Palette::DANGER);
        peer_adding.reset();
    }
}

void App::apply_proxy(ui::Ctx& ctx) {
    if (proxy_applying) return;
    const std::string trimmed(types::trim_white_space(proxy_text));
    // Checked with or without a node: a text saved unchecked would stop the
    // next node start.
    if (auto parsed = p2p::parse_proxy_cfg(std::string_view(trimmed)); !parsed) {
        toasts.push(ctx, parsed.error().message(), Palette::DANGER);
        return;
    }
    if (!node_ops.set_proxy) {
        // No node is there to refuse the text, so it is saved at once; with a node, saving waits
        // for take_proxy_apply.
        app::save_proxy_text(data_dir, trimmed);
        toasts.push(ctx, app::proxy_applied_toast(trimmed), Palette::SUCCESS);
        return;
    }
    auto slot = std::make_shared<app::ProxyApplySlot>();
    slot->text = trimmed;
    proxy_applying = slot;
    std::thread([set = node_ops.set_proxy, slot, wake = waker] {
        // The default endpoint typed out is the built-in default, as at
        // start-up: a dial may still go direct when no Tor client listens.
        const std::string_view text = slot->text;
        const bool builtin = text.empty() || text == app::DEFAULT_PROXY;
        // The view points into slot->text, which the captured slot keeps alive. A word such as
        // "off" is passed on as text, not as nullopt.
        auto result = set(builtin ? std::nullopt : std::optional<std::string_view>(text));
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->result = std::move(result);
        }
        wake->wake();
    }).detach();
}

void App::take_proxy_apply(ui::Ctx& ctx) {
    if (!proxy_applying) return;
    std::unique_lock<std::mutex> g(proxy_applying->mu, std::try_to_lock);
    std::optional<types::Result<void, std::string>>& cell = proxy_applying->result;
    if (!g.owns_lock() || !cell) return;
    const types::Result<void, std::string> result = std::move(*cell);
    const std::string text = proxy_applying->text;
    g.unlock();
    proxy_applying.reset();
    if (!result) {
        toasts.push(ctx, result.error(), Palette::DANGER);
        return;
    }
    // Saved after the node accepted it, so a refused text leaves the stored one alone. The slot's
    // text is used because proxy_text may have been edited meanwhile.
    app::save_proxy_text(data_dir, text);
    toasts.push(ctx, app::proxy_applied_toast(text), Palette::SUCCESS);
}

}  // namespace core
