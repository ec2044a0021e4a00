// How long a block announcement holds the node lock with N live sessions:
// the writers started under the lock (the old form, still what
// `announce_block` does for a caller that holds it) against only their plan
// under it, the writers started after. The far ends are loopback socket
// pairs that the benchmark drains after each announcement.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/peer/peer.h"
#include "node/state.h"
#include "node/thread_annotations.h"
#include "node/workers.h"

namespace {

struct Announcer {
    std::shared_ptr<node::NodeState> state;
    std::vector<int> far_ends;

    explicit Announcer(std::size_t sessions)
        : state(std::make_shared<node::NodeState>(node::system_clocks(), node::Logger{},
                                                  std::make_shared<const node::NodeServices>())) {
        node::PoisonLock lock(state->mu);
        state->inner.workers = std::make_shared<node::Workers>(node::system_clocks());
        for (std::size_t i = 0; i < sessions; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
            far_ends.push_back(fds[1]);
            state->inner.sessions->insert("in:" + std::to_string(i), p2p::TcpStream(fds[0]), false, false);
        }
    }
    ~Announcer() {
        std::shared_ptr<node::Workers> workers;
        {
            node::PoisonLock lock(state->mu);
            workers = state->inner.workers;
        }
        (void)workers->join_all_bounded();
        for (const int fd : far_ends) ::close(fd);
    }
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Waits for the writers and empties the far ends.
    void settle() {
        std::shared_ptr<node::Workers> workers;
        {
            node::PoisonLock lock(state->mu);
            workers = state->inner.workers;
        }
        for (int i = 0; i < 10'000 && workers->outstanding() != 0; ++i) {
            workers->reap_finished();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::array<char, 1 << 16> buf{};
        for (const int fd : far_ends) {
            while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
            }
        }
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Times `hold` (what runs under the lock) and then `after` once per
// iteration; the longest hold is reported beside the mean.
template <class Hold, class After>
void time_holds(benchmark::State& state, Announcer& a, Hold hold, After after) {
    double longest = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        node::BlockAnnouncement plan;
        {
            node::PoisonLock lock(a.state->mu);
            plan = hold();
        }
        const double held = seconds_since(t);
        longest = std::max(longest, held);
        state.SetIterationTime(held);
        after(plan);
        a.settle();
    }
    state.counters["longest_hold_ms"] = longest * 1e3;
}

void BM_AnnounceHoldStartingUnderTheLock(benchmark::State& state) {
    Announcer a(static_cast<std::size_t>(state.range(0)));
    const consensus::Block block;
    time_holds(
        state, a,
        [&]() NO_THREAD_SAFETY_ANALYSIS {
            node::announce_block(*a.state, block);
            return node::BlockAnnouncement{};
        },
        [](const node::BlockAnnouncement&) {});
}

void BM_AnnounceHoldPlanOnly(benchmark::State& state) {
    Announcer a(static_cast<std::size_t>(state.range(0)));
    const consensus::Block block;
    time_holds(
        state, a, [&]() NO_THREAD_SAFETY_ANALYSIS { return node::plan_announcement(*a.state, block, {}); },
        [](const node::BlockAnnouncement& plan) { node::start_announcement(plan); });
}

// 8, 30 and 60 sessions: up to the 60 at which the network test saw the
// announcement hold the lock for up to two seconds.
void session_counts(benchmark::internal::Benchmark* b) {
    b->Arg(8)->Arg(30)->Arg(60)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_AnnounceHoldStartingUnderTheLock)->Apply(session_counts);
BENCHMARK(BM_AnnounceHoldPlanOnly)->Apply(session_counts);

}  // namespace
