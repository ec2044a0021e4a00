// A way for any thread to end the window's sleep once it has posted a
// result: the status poll, the sync worker and every job hold one.
//
// The waker outlives the window it belongs to (jobs keep it), so the window
// disarms it before it tears the toolkit down; a wake after that is a no-op
// rather than a call into a terminated toolkit.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace core::app {

class Waker {
public:
    Waker() = default;
    // `post` is called under the waker's mutex, so it never runs after
    // `disarm` returns.
    explicit Waker(std::function<void()> post) : post_(std::move(post)) {}

    // Marks a wake-up and posts it to the window's event queue.
    void wake() {
        woken_.store(true, std::memory_order_release);
        const std::lock_guard<std::mutex> g(mu_);
        if (post_) post_();
    }
    // Whether a wake-up arrived since the last call; clears it.
    bool take() { return woken_.exchange(false, std::memory_order_acq_rel); }
    void disarm() {
        const std::lock_guard<std::mutex> g(mu_);
        post_ = nullptr;
    }

private:
    std::atomic<bool> woken_{false};
    std::mutex mu_;
    std::function<void()> post_;
};

}  // namespace core::app
