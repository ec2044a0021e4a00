#include "ledger/workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/pow.h"
#include "types/thread_priority.h"

namespace ledger {

// The tasks of one call and the loop every thread of it runs: the next
// task index from one counter until none is left or a task has thrown.
struct TaskRound {
    TaskRound(std::size_t n, const std::function<void(std::size_t)>& t) : count(n), task(t) {}

    void work() noexcept {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                stop.store(true);
            }
        }
    }

    const std::size_t count;
    const std::function<void(std::size_t)>& task;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
};

namespace {

// Threads besides the calling one for `count` tasks on `threads` threads.
std::size_t helpers_for(std::size_t count, std::size_t threads) noexcept {
    return count == 0 ? 0 : std::min(threads, count) - (threads > 0 ? 1 : 0);
}

}  // namespace

void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
    TaskRound round(count, task);
    const std::size_t helpers = helpers_for(count, threads);
    std::vector<std::thread> pool;
    try {
        pool.reserve(helpers);
        // The helpers yield to the caller and the node's other threads; the
        // caller keeps its priority and takes over tasks helpers leave. A
        // caller holding a lock others wait on keeps its helpers at its own
        // priority: it waits for them.
        const bool yield = types::helpers_may_yield();
        for (std::size_t i = 0; i < helpers; ++i) {
            pool.emplace_back([&round, yield] {
                if (yield) types::lower_thread_priority();
                round.work();
            });
        }
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the ones running share all tasks.
    } catch (const std::bad_alloc&) {
    }
    round.work();
    for (std::thread& t : pool) t.join();
    if (round.failure) std::rethrow_exception(round.failure);
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        // A forked child holds the handles but none of the threads.
        if (owner_ == ::getpid()) {
            t.join();
        } else {
            t.detach();
        }
    }
}

std::size_t WorkerPool::kept() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return owner_ == ::getpid() ? threads_.size() : 0;
}

void WorkerPool::grow(std::size_t wanted) {
    // Under the lock, for kept(); a new thread waits for it only briefly.
    const std::lock_guard<std::mutex> hold(lock_);
    if (threads_.size() >= wanted) return;
    if (threads_.empty()) owner_ = ::getpid();
    // A new thread takes part in the round about to start, which counts
    // from the present round number.
    const std::uint64_t present = rounds_;
    try {
        threads_.reserve(wanted);
        while (threads_.size() < wanted) {
            const std::size_t index = threads_.size();
            threads_.emplace_back([this, index, present] { serve(index, present); });
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the round shares its tasks among
        // those that run, and a later round tries again.
    } catch (const std::bad_alloc&) {
    }
}

void WorkerPool::serve(std::size_t index, std::uint64_t seen) noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || rounds_ != seen; });
        if (stopping_) return;
        seen = rounds_;
        // A thread that wakes after the round closed stays out of it: the
        // caller does not wait for threads that came too late to help.
        if (!open_ || index >= helpers_) continue;
        ++active_;
        TaskRound* round = round_;
        hold.unlock();
        round->work();
        hold.lock();
        if (--active_ == 0 && !open_) done_.notify_one();
    }
}

void WorkerPool::run(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
    const std::size_t helpers = helpers_for(count, threads);
    const std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
    // The threads are looked at only by the holder of the turn.
    if (helpers == 0 || !turn.owns_lock() || (!threads_.empty() && owner_ != ::getpid())) {
        run_tasks(count, threads, task);
        return;
    }
    // Kept threads take the priority of the thread that starts them, for
    // good: a background caller leaves starting them to a normal one, and
    // runs a round that wants more than are kept on threads of its own.
    if (threads_.size() < helpers && types::thread_is_background()) {
        run_tasks(count, threads, task);
        return;
    }
    grow(helpers);

    TaskRound round(count, task);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        round_ = &round;
        helpers_ = helpers;
        open_ = true;
        ++rounds_;
    }
    wake_.notify_all();
    round.work();
    {
        std::unique_lock<std::mutex> hold(lock_);
        open_ = false;
        done_.wait(hold, [&] { return active_ == 0; });
        round_ = nullptr;
    }
    if (round.failure) std::rethrow_exception(round.failure);
}

std::size_t check_threads() noexcept {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    if (const char* text = std::getenv("CORVANTIS_CHECK_THREADS"); text != nullptr) {
        std::size_t n = 0;
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, n);
        if (ec == std::errc() && ptr == end && n > 0 && n <= 4096) return n;
    }
    return crypto::pow::default_threads();
}

}  // namespace ledger
