// The shared wallet session: the state behind its mutex and the latest
// published view beside it.
//
// Whoever changes the state publishes a new view before releasing the
// mutex (Guard does it on release); the GUI thread reads `latest()`, an
// atomic load that never waits for the mutex. Long work never runs under
// the mutex: jobs take the state out (leaving an empty session), work, and
// put it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/wallet_state/view.h"
#include "core/wallet_state/wallet_state.h"

namespace core {

class WalletSession {
public:
    explicit WalletSession(WalletState state);
    WalletSession(const WalletSession&) = delete;
    WalletSession& operator=(const WalletSession&) = delete;

    // The session mutex held; publishes the view when released.
    class Guard {
    public:
        explicit Guard(WalletSession& session) : session_(&session), lock_(session.mu_) {}
        // Without waiting: owns() tells whether the mutex was free.
        Guard(WalletSession& session, std::try_to_lock_t) : session_(&session), lock_(session.mu_, std::try_to_lock) {}
        ~Guard() {
            if (lock_.owns_lock()) session_->publish_locked();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool owns() const { return lock_.owns_lock(); }
        WalletState& state() { return session_->state_; }
        WalletState* operator->() { return &session_->state_; }

    private:
        WalletSession* session_;
        std::unique_lock<std::mutex> lock_;
    };

    Guard lock() { return Guard(*this); }
    // Reads the state if the mutex is free, without waiting and without
    // publishing a view (nothing changed); false when it was held.
    template <class F>
    bool try_read(F&& read) {
        const std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
        if (!held.owns_lock()) return false;
        read(static_cast<const WalletState&>(state_));
        return true;
    }
    // Takes the whole state out for a job; the session is left empty.
    WalletState take();
    void put_back(WalletState state);

    // The newest view; never blocks on the session mutex.
    std::shared_ptr<const WalletView> latest() const { return view_.load(std::memory_order_acquire); }
    // Stores a view as given (screen tests set one directly).
    void show(WalletView view);

private:
    void publish_locked();

    std::mutex mu_;
    WalletState state_;
    std::uint64_t version_ = 0;
    std::atomic<std::shared_ptr<const WalletView>> view_;
};

}  // namespace core
