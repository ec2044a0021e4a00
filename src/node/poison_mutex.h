// A mutex that remembers a thread dying in the middle of its critical
// section.
//
// A worker that throws while holding a lock unwinds through the lock's
// guard; the guard then marks the mutex poisoned before releasing it, since
// the data it protects may be half changed. Every later holder still gets
// the lock, and sees the mark: loops skip their pass, and operations that
// must not work on broken state report an error. The mark is never cleared.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "node/thread_annotations.h"
#include "types/thread_priority.h"

namespace node {

// What a thread's own clock says at one moment: the processor time it has
// used and how often it gave the processor up. Two readings around a hold
// tell a holder that worked (processor time close to the hold) from one that
// slept in the kernel (voluntary switches: a futex, a page fault on a locked
// memory map, a write throttled by writeback) or stood runnable while others
// ran (involuntary switches, little processor time).
struct ThreadClock {
    std::int64_t cpu_us = 0;
    std::int64_t voluntary = 0;
    std::int64_t involuntary = 0;

    // One system call (about a third of a microsecond here, against half a
    // microsecond more for CLOCK_THREAD_CPUTIME_ID as well): the processor
    // time is the scheduler's count for the thread as of its last tick or
    // switch, close enough for holds of milliseconds.
    static ThreadClock now() noexcept {
        rusage ru{};
        if (getrusage(RUSAGE_THREAD, &ru) != 0) return {};
        return {static_cast<std::int64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000 + ru.ru_utime.tv_usec +
                    ru.ru_stime.tv_usec,
                ru.ru_nvcsw, ru.ru_nivcsw};
    }
};

// One hold of the lock, as far as the log needs it to explain the hold.
struct HoldRecord {
    std::chrono::nanoseconds held{0};
    std::source_location site;
    std::chrono::system_clock::time_point began;  // wall clock, to match other logs
    std::int64_t tid = 0;                         // the holder, as the kernel's tools name it
    std::int64_t cpu_us = 0;                      // the holder's processor time during the hold
    std::int64_t voluntary = 0;                   // context switches during the hold
    std::int64_t involuntary = 0;
};

// Holds at least this long are kept one by one for the log.
inline constexpr std::chrono::milliseconds kLongHold{100};
// Long holds kept until the log takes them; more are counted, not kept.
inline constexpr std::size_t kLongHoldsKept = 64;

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
        return longest_.site;
    }

    // The whole record of the longest hold: its site, when it began, and
    // what the holder's thread did meanwhile.
    HoldRecord longest_hold_record() const {
        const std::lock_guard guard(site_mu_);
        return longest_;
    }

    // The holds of kLongHold or more since the last call, oldest first, and
    // how many more there were than could be kept. The log takes them on its
    // own thread, never under this mutex.
    std::vector<HoldRecord> take_long_holds(std::size_t* dropped = nullptr) {
        const std::lock_guard guard(site_mu_);
        if (dropped != nullptr) *dropped = long_dropped_;
        long_dropped_ = 0;
        return std::exchange(long_holds_, {});
    }

private:
    friend class PoisonLock;
    void note_hold(std::chrono::steady_clock::time_point since, const ThreadClock& at_start,
                   const std::source_location& at) noexcept {
        const auto end = std::chrono::steady_clock::now();
        const std::int64_t held = (end - since).count();
        // Most holds are short and leave here without touching site_mu_ or
        // reading the thread's clock again; a new longest is rare.
        const bool longest = held > longest_hold_ns_.load(std::memory_order_relaxed);
        const bool long_one = held >= std::chrono::nanoseconds(kLongHold).count();
        if (!longest && !long_one) return;
        const ThreadClock at_end = ThreadClock::now();
        const HoldRecord r{std::chrono::nanoseconds(held),
                           at,
                           std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                               std::chrono::system_clock::now() - (end - since)),
                           static_cast<std::int64_t>(gettid()),
                           at_end.cpu_us - at_start.cpu_us,
                           at_end.voluntary - at_start.voluntary,
                           at_end.involuntary - at_start.involuntary};
        const std::lock_guard guard(site_mu_);
        if (long_one) {
            // NOLINTNEXTLINE(bugprone-empty-catch) a full log is counted below; the holder must not fail for it.
            try {
                if (long_holds_.size() < kLongHoldsKept) {
                    long_holds_.push_back(r);
                } else {
                    ++long_dropped_;
                }
            } catch (...) {
                ++long_dropped_;
            }
        }
        if (held <= longest_hold_ns_.load(std::memory_order_relaxed)) return;
        longest_hold_ns_.store(held, std::memory_order_relaxed);
        longest_ = r;
    }

    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::int64_t> longest_hold_ns_{0};
    mutable std::mutex site_mu_;  // pairs longest_hold_ns_ with longest_, guards the long holds
    HoldRecord longest_;
    std::vector<HoldRecord> long_holds_;
    std::size_t long_dropped_ = 0;
};

// Holds a PoisonMutex for its scope. poisoned() tells whether an earlier
// holder died with it; a holder that unwinds now poisons it on the way out.
// Workers the holder starts meanwhile keep its priority (an UrgentScope):
// every waiter on the mutex waits for them too.
class SCOPED_CAPABILITY PoisonLock {
public:
    explicit PoisonLock(PoisonMutex& mu, std::source_location at = std::source_location::current()) ACQUIRE(mu)
        : mu_(mu), lock_(mu.mu_), unwinding_at_entry_(std::uncaught_exceptions()), at_(at) {}
    ~PoisonLock() RELEASE() {
        if (std::uncaught_exceptions() > unwinding_at_entry_) mu_.poison();
        mu_.note_hold(since_, clock_, at_);
    }
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    [[nodiscard]] bool poisoned() const noexcept { return mu_.poisoned(); }

    // Waits on `cv` for at most `d`, releasing the mutex meanwhile; the lock
    // is held again on return. Gives false when the time ran out.
    template <class Rep, class Period>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d) {
        mu_.note_hold(since_, clock_, at_);
        const bool woken = cv.wait_for(lock_, d) == std::cv_status::no_timeout;
        restart();
        return woken;
    }
    void wait(std::condition_variable& cv) {
        mu_.note_hold(since_, clock_, at_);
        cv.wait(lock_);
        restart();
    }

private:
    PoisonMutex& mu_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
    std::source_location at_;
    types::UrgentScope urgent_;
    // Read once the mutex is ours (declared after lock_), so that neither
    // counts the wait for it.
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    ThreadClock clock_ = ThreadClock::now();

    void restart() noexcept {
        since_ = std::chrono::steady_clock::now();
        clock_ = ThreadClock::now();
    }
};

// A lock site as the log shows it: the path below the source tree's src/
// (the whole name when it has none) and the line, or "none" before any hold.
inline std::string hold_site_text(std::string_view file, std::uint_least32_t line) {
    if (file.empty()) return "none";
    if (const auto cut = file.rfind("src/"); cut != std::string_view::npos) file.remove_prefix(cut + 4);
    return std::string(file) + ":" + std::to_string(line);
}
inline std::string hold_site_text(const std::source_location& at) { return hold_site_text(at.file_name(), at.line()); }

// When a hold began, in UTC to the millisecond ("2026-12-28T07:41:02.125Z"),
// as other logs and the kernel's tracers can be matched against.
inline std::string hold_began_text(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const auto milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
    std::tm utc{};
    if (gmtime_r(&secs, &utc) == nullptr) return "?";
    std::array<char, 32> text{};
    const int n = std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
    return n > 0 ? std::string(text.data(), static_cast<std::size_t>(n)) : "?";
}

// A hold as the log shows it: the site, when it began, the holder's thread,
// its processor time and context switches during the hold, and last the
// hold's length in microseconds.
inline std::vector<std::pair<std::string, std::string>> hold_fields(const HoldRecord& r) {
    return {{"at", hold_site_text(r.site)},
            {"began", hold_began_text(r.began)},
            {"tid", std::to_string(r.tid)},
            {"cpu_usec", std::to_string(r.cpu_us)},
            {"vcsw", std::to_string(r.voluntary)},
            {"ivcsw", std::to_string(r.involuntary)},
            {"us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(r.held).count())}};
}

}  // namespace node
