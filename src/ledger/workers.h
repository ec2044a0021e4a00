// Worker threads for the checks and the Merkle root of a block. run_tasks
// is a scoped pool: its workers are started by one call and all joined
// before it returns. WorkerPool keeps its threads between calls, for work
// that comes often and is too short to pay for starting threads each time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ledger {

// Runs task(i) once for every i < count on at most `threads` threads, the
// calling thread among them; tasks are handed out in index order. When a
// thread cannot be started the others take over its share. A task that
// throws is a panic of its worker: the rest of the tasks are dropped, every
// worker is joined, and the first such exception is thrown again on the
// calling thread, as it would have been without workers.
void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

// The tasks of one call to run_tasks or WorkerPool::run.
struct TaskRound;

// Threads started by the first round that wants them and kept, asleep,
// until the pool is destroyed; each round wakes them once. A round runs
// exactly as run_tasks would, and gives the same results. One round runs at
// a time: a round asked for while another is running (from another thread)
// is left to run_tasks instead of waiting, as is a round in a child process
// forked from the one that started the threads, which holds none of them.
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;

    // run_tasks(count, threads, task) on the kept threads.
    void run(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

    // Threads running now; they are kept for the next round.
    std::size_t kept() const;

private:
    // The loop of kept thread `index`, which has seen round `seen`.
    void serve(std::size_t index, std::uint64_t seen) noexcept;
    // Starts threads until `wanted` are kept or one cannot be started.
    void grow(std::size_t wanted);

    std::mutex turn_;  // held by the round that uses the threads
    mutable std::mutex lock_;
    std::condition_variable wake_;  // a new round, or the end
    std::condition_variable done_;  // the last helper of a closed round left
    std::vector<std::thread> threads_;
    int owner_ = 0;  // process that started the threads
    TaskRound* round_ = nullptr;
    std::uint64_t rounds_ = 0;
    std::size_t helpers_ = 0;  // threads with a lower index join the round
    std::size_t active_ = 0;   // threads inside the round's tasks
    bool open_ = false;        // helpers may still join the round
    bool stopping_ = false;
};

// The worker count of the block checks: crypto::pow::default_threads(), or
// the positive count in the environment variable "CORVANTIS_CHECK_THREADS"
// (which the test suite sets to run the ledger rules at several counts).
std::size_t check_threads() noexcept;

}  // namespace ledger
