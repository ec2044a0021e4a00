#include "ledger/workers.h"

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

namespace ledger {

void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;

    auto work = [&]() noexcept {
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
    };

    const std::size_t helpers = count == 0 ? 0 : std::min(threads, count) - (threads > 0 ? 1 : 0);
    std::vector<std::thread> pool;
    try {
        pool.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the ones running share all tasks.
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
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
