// A mutex that remembers a thread dying in the middle of its critical
// section.
//
// A worker that throws while holding a lock unwinds through the lock's
// guard; the guard then marks the mutex poisoned before releasing it, since
// the data it protects may be half changed. Every later holder still gets
// the lock, and sees the mark: loops skip their pass, and operations that
// must not work on broken state report an error. The mark is never cleared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "node/thread_annotations.h"

namespace node {

class CAPABILITY("mutex") PoisonMutex {
public:
    PoisonMutex() = default;
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

    // The longest time one PoisonLock held the mutex without a break (a wait
    // on a condition variable ends one hold and starts another). Operators
    // read it to see how long the node made every other thread wait.
    std::chrono::nanoseconds longest_hold() const noexcept {
        return std::chrono::nanoseconds(longest_hold_ns_.load(std::memory_order_relaxed));
    }

    // Where the lock behind longest_hold() was taken, so that the figure
    // names its holder; the default location until the first hold.
    std::source_location longest_hold_site() const {
        const std::lock_guard guard(site_mu_);
        return longest_site_;
    }

private:
    friend class PoisonLock;
    void note_hold(std::chrono::steady_clock::time_point since, const std::source_location& at) noexcept {
        const std::int64_t held = (std::chrono::steady_clock::now() - since).count();
        // Most holds are shorter than the longest so far and leave here
        // without touching site_mu_; a new longest is rare.
        if (held <= longest_hold_ns_.load(std::memory_order_relaxed)) return;
        const std::lock_guard guard(site_mu_);
        if (held <= longest_hold_ns_.load(std::memory_order_relaxed)) return;
        longest_hold_ns_.store(held, std::memory_order_relaxed);
        longest_site_ = at;
    }

    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::int64_t> longest_hold_ns_{0};
    mutable std::mutex site_mu_;  // pairs longest_hold_ns_ with longest_site_
    std::source_location longest_site_;
};

// Holds a PoisonMutex for its scope. poisoned() tells whether an earlier
// holder died with it; a holder that unwinds now poisons it on the way out.
class SCOPED_CAPABILITY PoisonLock {
public:
    explicit PoisonLock(PoisonMutex& mu, std::source_location at = std::source_location::current()) ACQUIRE(mu)
        : mu_(mu), lock_(mu.mu_), unwinding_at_entry_(std::uncaught_exceptions()), at_(at) {}
    ~PoisonLock() RELEASE() {
        if (std::uncaught_exceptions() > unwinding_at_entry_) mu_.poison();
        mu_.note_hold(since_, at_);
    }
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    [[nodiscard]] bool poisoned() const noexcept { return mu_.poisoned(); }

    // Waits on `cv` for at most `d`, releasing the mutex meanwhile; the lock
    // is held again on return. Gives false when the time ran out.
    template <class Rep, class Period>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
        mu_.note_hold(since_, at_);
        const bool woken = cv.wait_for(lock_, d) == std::cv_status::no_timeout;
        since_ = std::chrono::steady_clock::now();
        return woken;
    }
    void wait(std::condition_variable& cv) {
        mu_.note_hold(since_, at_);
        cv.wait(lock_);
        since_ = std::chrono::steady_clock::now();
    }

private:
    PoisonMutex& mu_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
    std::source_location at_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// A lock site as the log shows it: the path below the source tree's src/
// (the whole name when it has none) and the line, or "none" before any hold.
inline std::string hold_site_text(std::string_view file, std::uint_least32_t line) {
    if (file.empty()) return "none";
    if (const auto cut = file.rfind("src/"); cut != std::string_view::npos) file.remove_prefix(cut + 4);
    return std::string(file) + ":" + std::to_string(line);
}
inline std::string hold_site_text(const std::source_location& at) { return hold_site_text(at.file_name(), at.line()); }

}  // namespace node
