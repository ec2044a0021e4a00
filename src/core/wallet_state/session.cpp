/*
 * Moves the session state in and out under the mutex and stamps views from one counter, so
 * versions keep rising whether a view is built here or given to show.
 */
#include "core/wallet_state/session.h"

#include <utility>

namespace core {

WalletSession::WalletSession(WalletState state) : state_(std::move(state)) {
    const std::lock_guard<std::mutex> held(mu_);
    publish_locked();
}

void WalletSession::publish_locked() {
    const std::shared_ptr<const WalletView> previous = view_.load(std::memory_order_acquire);
    view_.store(std::make_shared<const WalletView>(view_of(state_, ++version_, previous.get())),
                std::memory_order_release);
}

WalletState WalletSession::take() {
    Guard g(*this);
    WalletState out = std::move(g.state());
    // Without this reset the guard's release would publish a view built from a moved-from state.
    g.state() = WalletState{};
    return out;
}

void WalletSession::put_back(WalletState state) {
    Guard g(*this);
    g.state() = std::move(state);
}

void WalletSession::show(WalletView view) {
    const std::lock_guard<std::mutex> held(mu_);
    view.version = ++version_;
    view_.store(std::make_shared<const WalletView>(std::move(view)), std::memory_order_release);
}

}  // namespace core
