// The registry of a node's threads, so that the stop can wait for them.
//
// C++ threads cannot be joined with a time-out, so every thread says when it
// is done: its last act is to set a flag that the registry reads, and only
// threads that have said so are ever joined. A thread still running when the
// stop's 15-second deadline passes is left running (detached when the
// registry goes away); the stop then fails without saving.
//
// Each job runs alone on its thread, inside a boundary that catches whatever
// escapes it and records a panic with the job's name; the registry keeps
// every panic until the stop reports them, including those of threads
// reaped earlier.
//
// A thread whose job ended waits a few seconds for the next one before it
// ends. A node starts a thread for every announcement writer, relay send,
// fetch and dial, often dozens within a second; creating and tearing down
// each one cost the processor more than many of the jobs, and every burst of
// new threads took the C library's allocator another arena.
#pragma once

#include <chrono>
#include <condition_variable>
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
// How long a thread whose job ended waits for another, and how many wait at
// once; the rest end with their job.
inline constexpr std::chrono::seconds kIdleLinger{10};
inline constexpr std::size_t kIdleThreadsMax = 32;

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

    // Starts `job` on a thread of its own while the registry accepts: one
    // left waiting by an ended job, or a new one. After the stop began the
    // job is dropped without running. A thread the system refuses to
    // create is logged at error level and counted as a panic.
    void spawn(std::string name, std::function<void()> job);
    // Joins the threads that have ended.
    void reap_finished();
    // Stops accepting, ends the waiting threads, then joins every thread as
    // it ends, polling every 25 ms, until none is left or 15 s have passed
    // on the monotonic clock. Panics do not end the join: they are collected
    // in the report, so one broken thread does not keep the node from saving.
    types::Result<JoinReport, NodeError> join_all_bounded();

    bool accepting() const;
    // Runs at the start of every spawn, on the caller's thread, before the
    // job is handed to a thread. Tests stand a slow thread start in with it,
    // to see what the caller holds while it starts one.
    void set_start_hook(std::function<void(const std::string& name)> hook);
    // Jobs started and not yet ended.
    std::size_t outstanding() const;
    // Threads waiting for a job.
    std::size_t waiting() const;

private:
    // One thread of the registry and the job handed to it. The thread ends
    // when it finds no job after kIdleLinger, or at the stop.
    struct Slot {
        // Every member but `thread` is read and written under Shared::mu.
        std::condition_variable wake;
        std::string name;
        std::function<void()> job;
        bool has_job = false;
        bool ended = false;  // the thread's last act; only then is it joined
        std::thread thread;  // written once by spawn, read by the joiner
    };
    // What the threads share with the registry; they hold it, so a thread
    // left running past the stop outlives the registry safely.
    struct Shared {
        Shared(LogSink sink) : log{std::move(sink)} {}
        Logger log;
        mutable PoisonMutex mu;
        std::vector<std::shared_ptr<Slot>> slots GUARDED_BY(mu);  // every thread not joined
        std::vector<std::shared_ptr<Slot>> idle GUARDED_BY(mu);   // waiting for a job
        std::size_t busy GUARDED_BY(mu) = 0;
        std::vector<std::string> panics GUARDED_BY(mu);
        bool accepting GUARDED_BY(mu) = true;
        std::function<void(const std::string&)> start_hook GUARDED_BY(mu);

        // Moves the ended threads out of `slots`.
        std::vector<std::shared_ptr<Slot>> take_finished() REQUIRES(mu);
        // Wakes the waiting threads so that they end.
        void release_idle() REQUIRES(mu);
    };
    static void run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot);

    Clocks clocks_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace node
