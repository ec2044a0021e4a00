// The registry of a node's threads, so that the stop can wait for them.
//
// C++ threads cannot be joined with a time-out, so every thread says when it
// is done: its last act is to set a flag that the registry reads, and only
// threads that have said so are ever joined. A thread still running when the
// stop's 15-second deadline passes is left running (detached when the
// registry goes away); the stop then fails without saving.
//
// Each job runs inside a boundary that catches whatever escapes it and
// records a panic with the job's name; the registry keeps every panic until
// the stop reports them, including those of threads reaped earlier.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/clock.h"
#include "node/error.h"
#include "node/log.h"
#include "node/poison_mutex.h"
#include "node/thread_annotations.h"
#include "types/result.h"

namespace node {

inline constexpr std::chrono::seconds kJoinDeadline{15};
inline constexpr std::chrono::milliseconds kJoinPoll{25};

// What the stop's join found: the panics of the node's threads, each as
// "<job name>: <what escaped>", oldest first.
struct JoinReport {
    std::vector<std::string> panics;
};

class Workers {
public:
    Workers(Clocks clocks = system_clocks(), LogSink log = {});
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts `job` on a new thread while the registry accepts; after the
    // stop began the job is dropped without running. A thread the system
    // refuses to create is logged at error level and counted as a panic.
    void spawn(std::string name, std::function<void()> job) EXCLUDES(mu_);
    // Joins the threads that have ended.
    void reap_finished() EXCLUDES(mu_);
    // Stops accepting, then joins every thread as it ends, polling every
    // 25 ms, until none is left or 15 s have passed on the monotonic clock.
    // Panics do not end the join: they are collected in the report, so one
    // broken thread does not keep the node from saving.
    types::Result<JoinReport, NodeError> join_all_bounded() EXCLUDES(mu_);

    bool accepting() const EXCLUDES(mu_);
    // Runs at the start of every spawn, on the caller's thread, before the
    // thread is created. Tests stand a slow thread start in with it, to see
    // what the caller holds while it starts one.
    void set_start_hook(std::function<void(const std::string& name)> hook) EXCLUDES(mu_);
    // Threads started and not yet joined.
    std::size_t outstanding() const EXCLUDES(mu_);

private:
    struct Outcome {
        std::atomic<bool> done{false};
        std::string panic;  // written before `done`, read after it
    };
    struct Entry {
        std::string name;
        std::thread thread;
        std::shared_ptr<Outcome> outcome;
    };

    // Moves the ended threads out of `handles_`; their panics go to `panics_`.
    std::vector<Entry> take_finished() REQUIRES(mu_);

    Clocks clocks_;
    Logger log_;
    mutable PoisonMutex mu_;
    std::vector<Entry> handles_ GUARDED_BY(mu_);
    std::vector<std::string> panics_ GUARDED_BY(mu_);
    bool accepting_ GUARDED_BY(mu_) = true;
    std::function<void(const std::string&)> start_hook_ GUARDED_BY(mu_);
};

}  // namespace node
