/*
 * Starts named jobs on their own threads, catches what escapes them, and joins each one after it
 * has flagged its end. A job's thread writes its panic text, then sets done; take_finished reads
 * them in the opposite order and moves the entry out under the lock, so that the join happens
 * outside it. The stop closes the registry to new jobs first and then polls until it is empty or
 * the deadline passes.
 */
#include "node/workers.h"

#include <exception>
#include <system_error>
#include <utility>

namespace node {

namespace {

// Run at the thread's boundary: nothing escapes a node thread.
void run_guarded(const std::function<void()>& job, std::string& panic) {
    // An exception leaving a std::thread's function would call std::terminate and end the whole
    // process.
    try {
        job();
    } catch (const std::exception& e) {
        panic = e.what();
        if (panic.empty()) panic = "exception";
    } catch (...) {
        panic = "unknown exception";
    }
}

}  // namespace

Workers::Workers(Clocks clocks, LogSink log) : clocks_(std::move(clocks)), log_{std::move(log)} {}

Workers::~Workers() {
    PoisonLock lock(mu_);
    for (auto& e : handles_) {
        if (!e.thread.joinable()) continue;
        // A thread that outlived the stop's deadline keeps running; it
        // holds shared references to everything it uses.
        if (e.outcome->done.load(std::memory_order_acquire)) {
            e.thread.join();
        } else {
            e.thread.detach();
        }
    }
}

void Workers::set_start_hook(std::function<void(const std::string& name)> hook) {
    PoisonLock lock(mu_);
    start_hook_ = std::move(hook);
}

void Workers::spawn(std::string name, std::function<void()> job) {
    reap_finished();
    std::function<void(const std::string&)> hook;
    {
        // The hook is copied out and called without the lock, so a slow one does not block other
        // users of the registry.
        PoisonLock lock(mu_);
        hook = start_hook_;
    }
    if (hook) hook(name);
    PoisonLock lock(mu_);
    // Checked under the same lock that covers the push below: once join_all_bounded has cleared
    // the flag, every thread already started is in handles_ and no other can appear.
    if (!accepting_) return;
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread t([job = std::move(job), outcome, log = log_, name] {
            run_guarded(job, outcome->panic);
            if (!outcome->panic.empty()) {
                log.emit(LogLevel::Error, "node worker panicked", {{"worker", name}, {"panic", outcome->panic}});
            }
            // The release store pairs with the acquire load in take_finished, which makes the
            // panic text visible to whoever sees done as true.
            outcome->done.store(true, std::memory_order_release);
        });
        handles_.push_back(Entry{std::move(name), std::move(t), std::move(outcome)});
    } catch (const std::system_error& e) {
        panics_.push_back(name + ": " + e.what());
        log_.emit(LogLevel::Error, "node worker could not be started", {{"worker", name}, {"error", e.what()}});
    }
}

std::vector<Workers::Entry> Workers::take_finished() {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < handles_.size();) {
        if (handles_[i].outcome->done.load(std::memory_order_acquire)) {
            out.push_back(std::move(handles_[i]));
            // The last entry fills the gap and i stays put so that entry is examined too: with A
            // finished, A B C becomes C B. The test avoids moving an entry onto itself.
            if (i + 1 != handles_.size()) handles_[i] = std::move(handles_.back());
            handles_.pop_back();
        } else {
            ++i;
        }
    }
    for (const auto& e : out) {
        if (!e.outcome->panic.empty()) panics_.push_back(e.name + ": " + e.outcome->panic);
    }
    return out;
}

void Workers::reap_finished() {
    std::vector<Entry> done;
    {
        PoisonLock lock(mu_);
        done = take_finished();
    }
    for (auto& e : done) e.thread.join();
}

types::Result<JoinReport, NodeError> Workers::join_all_bounded() {
    {
        PoisonLock lock(mu_);
        accepting_ = false;
    }
    const MonoTime deadline = clocks_.mono() + kJoinDeadline;
    for (;;) {
        std::vector<Entry> done;
        std::size_t left = 0;
        {
            PoisonLock lock(mu_);
            done = take_finished();
            left = handles_.size();
        }
        for (auto& e : done) e.thread.join();
        // Tested before the deadline, so threads that finish during the last sleep still count as
        // a success.
        if (left == 0) {
            PoisonLock lock(mu_);
            return JoinReport{panics_};
        }
        if (clocks_.mono() >= deadline) {
            log_.emit(LogLevel::Error, "node shutdown deadline exceeded", {{"outstanding", std::to_string(left)}});
            return types::fail(NodeError::counted(NodeError::Kind::ShutdownTimedOut, left));
        }
        std::this_thread::sleep_for(kJoinPoll);
    }
}

bool Workers::accepting() const {
    PoisonLock lock(mu_);
    return accepting_;
}

std::size_t Workers::outstanding() const {
    PoisonLock lock(mu_);
    return handles_.size();
}

}  // namespace node
