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
#include <exception>
#include <mutex>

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

private:
    friend class PoisonLock;
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex for its scope. poisoned() tells whether an earlier
// holder died with it; a holder that unwinds now poisons it on the way out.
class SCOPED_CAPABILITY PoisonLock {
public:
    explicit PoisonLock(PoisonMutex& mu) ACQUIRE(mu)
        : mu_(mu), lock_(mu.mu_), unwinding_at_entry_(std::uncaught_exceptions()) {}
    ~PoisonLock() RELEASE() {
        if (std::uncaught_exceptions() > unwinding_at_entry_) mu_.poison();
    }
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    [[nodiscard]] bool poisoned() const noexcept { return mu_.poisoned(); }

    // Waits on `cv` for at most `d`, releasing the mutex meanwhile; the lock
    // is held again on return. Gives false when the time ran out.
    template <class Rep, class Period>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
        return cv.wait_for(lock_, d) == std::cv_status::no_timeout;
    }
    void wait(std::condition_variable& cv) { cv.wait(lock_); }

private:
    PoisonMutex& mu_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
};

}  // namespace node
