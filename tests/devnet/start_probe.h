// Stands in for a slow thread start: the node's thread registry runs it at
// every start, and while it runs another thread takes the node lock. A start
// made with the lock held cannot see it taken; it is counted in held().
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/poison_mutex.h"
#include "node/state.h"
#include "node/workers.h"

namespace node_test {

class StartProbe {
public:
    // How long a start waits to see the lock taken before it counts as
    // made under the lock; only a fault waits it out.
    static constexpr std::chrono::seconds kWait{2};

    static std::shared_ptr<StartProbe> install(const std::shared_ptr<node::NodeState>& state) {
        auto probe = std::make_shared<StartProbe>();
        std::shared_ptr<node::Workers> workers;
        {
            node::PoisonLock lock(state->mu);
            workers = state->inner.workers;
        }
        // Weak: the registry lives in the state and outlives neither.
        workers->set_start_hook(
            [p = std::weak_ptr<StartProbe>(probe), s = std::weak_ptr<node::NodeState>(state)](const std::string& name) {
                auto probe_now = p.lock();
                auto state_now = s.lock();
                if (probe_now && state_now) probe_now->check(state_now, name);
            });
        return probe;
    }

    StartProbe() = default;
    StartProbe(const StartProbe&) = delete;
    StartProbe& operator=(const StartProbe&) = delete;
    ~StartProbe() { join(); }

    std::vector<std::string> started() const {
        const std::lock_guard guard(mu_);
        return started_;
    }
    std::vector<std::string> held() const {
        const std::lock_guard guard(mu_);
        return held_;
    }
    // Joins the threads that took the lock; the lock must be free by now.
    void join() {
        std::vector<std::thread> threads;
        {
            const std::lock_guard guard(mu_);
            threads.swap(takers_);
        }
        for (auto& t : threads) t.join();
    }

private:
    void check(const std::shared_ptr<node::NodeState>& state, const std::string& name) {
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> seen = taken->get_future();
        std::thread taker([state, taken] {
            const node::PoisonLock lock(state->mu);
            taken->set_value();
        });
        const bool free = seen.wait_for(kWait) == std::future_status::ready;
        const std::lock_guard guard(mu_);
        started_.push_back(name);
        if (!free) held_.push_back(name);
        takers_.push_back(std::move(taker));
    }

    mutable std::mutex mu_;
    std::vector<std::string> started_;
    std::vector<std::string> held_;
    std::vector<std::thread> takers_;
};

}  // namespace node_test
