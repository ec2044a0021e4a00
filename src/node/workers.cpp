#include "node/workers.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace node {

namespace {

// Run at the thread's boundary: nothing escapes a node thread.
void run_guarded(const std::function<void()>& job, std::string& panic) {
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

Workers::Workers(Clocks clocks, LogSink log)
    : clocks_(std::move(clocks)), shared_(std::make_shared<Shared>(std::move(log))) {}

Workers::~Workers() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        PoisonLock lock(shared_->mu);
        shared_->accepting = false;
        shared_->release_idle();
        slots = std::move(shared_->slots);
        shared_->slots.clear();
    }
    for (auto& s : slots) {
        bool ended = false;
        bool waiting = false;
        {
            PoisonLock lock(shared_->mu);
            ended = s->ended;
            waiting = !s->has_job;
        }
        // A waiting thread was just told to end and does so at once. A
        // thread that outlived the stop's deadline keeps running; it holds
        // shared references to everything it uses.
        if (ended || waiting) {
            s->thread.join();
        } else {
            s->thread.detach();
        }
    }
}

void Workers::set_start_hook(std::function<void(const std::string& name)> hook) {
    PoisonLock lock(shared_->mu);
    shared_->start_hook = std::move(hook);
}

void Workers::Shared::release_idle() {
    for (auto& s : idle) s->wake.notify_one();
    idle.clear();
}

void Workers::run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Slot>& slot) {
    std::function<void()> job;
    std::string name;
    {
        PoisonLock lock(shared->mu);
        job = std::move(slot->job);
        name = slot->name;
    }
    for (;;) {
        std::string panic;
        run_guarded(job, panic);
        // What the job captured (a writer's ticket, a session) is let go
        // as it ends, not when the thread takes its next job.
        job = nullptr;
        if (!panic.empty()) {
            shared->log.emit(LogLevel::Error, "node worker panicked", {{"worker", name}, {"panic", panic}});
        }
        PoisonLock lock(shared->mu);
        if (!panic.empty()) shared->panics.push_back(name.append(": ").append(panic));
        --shared->busy;
        slot->has_job = false;
        if (shared->accepting && shared->idle.size() < kIdleThreadsMax) {
            shared->idle.push_back(slot);
            const auto until = std::chrono::steady_clock::now() + kIdleLinger;
            while (!slot->has_job && shared->accepting && std::chrono::steady_clock::now() < until) {
                (void)lock.wait_for(slot->wake, until - std::chrono::steady_clock::now());
            }
            if (slot->has_job) {
                job = std::move(slot->job);
                name = slot->name;
                continue;
            }
            std::erase(shared->idle, slot);
        }
        slot->ended = true;
        return;
    }
}

void Workers::spawn(std::string name, std::function<void()> job) {
    reap_finished();
    std::function<void(const std::string&)> hook;
    {
        PoisonLock lock(shared_->mu);
        hook = shared_->start_hook;
    }
    if (hook) hook(name);
    PoisonLock lock(shared_->mu);
    if (!shared_->accepting) return;
    if (!shared_->idle.empty()) {
        std::shared_ptr<Slot> slot = std::move(shared_->idle.back());
        shared_->idle.pop_back();
        slot->name = std::move(name);
        slot->job = std::move(job);
        slot->has_job = true;
        ++shared_->busy;
        slot->wake.notify_one();
        return;
    }
    auto slot = std::make_shared<Slot>();
    slot->name = name;
    slot->job = std::move(job);
    slot->has_job = true;
    try {
        // The thread reads its slot under the lock held here, so it finds
        // `thread` set before it can end.
        slot->thread = std::thread([shared = shared_, slot] { run(shared, slot); });
    } catch (const std::system_error& e) {
        shared_->panics.push_back(name + ": " + e.what());
        shared_->log.emit(LogLevel::Error, "node worker could not be started", {{"worker", name}, {"error", e.what()}});
        return;
    }
    ++shared_->busy;
    shared_->slots.push_back(std::move(slot));
}

std::vector<std::shared_ptr<Workers::Slot>> Workers::Shared::take_finished() {
    std::vector<std::shared_ptr<Slot>> out;
    for (std::size_t i = 0; i < slots.size();) {
        if (slots[i]->ended) {
            out.push_back(std::move(slots[i]));
            if (i + 1 != slots.size()) slots[i] = std::move(slots.back());
            slots.pop_back();
        } else {
            ++i;
        }
    }
    return out;
}

void Workers::reap_finished() {
    std::vector<std::shared_ptr<Slot>> done;
    {
        PoisonLock lock(shared_->mu);
        done = shared_->take_finished();
    }
    for (auto& s : done) s->thread.join();
}

types::Result<JoinReport, NodeError> Workers::join_all_bounded() {
    {
        PoisonLock lock(shared_->mu);
        shared_->accepting = false;
        shared_->release_idle();
    }
    const MonoTime deadline = clocks_.mono() + kJoinDeadline;
    for (;;) {
        std::vector<std::shared_ptr<Slot>> done;
        std::size_t left = 0;
        {
            PoisonLock lock(shared_->mu);
            done = shared_->take_finished();
            left = shared_->slots.size();
        }
        for (auto& s : done) s->thread.join();
        if (left == 0) {
            PoisonLock lock(shared_->mu);
            return JoinReport{shared_->panics};
        }
        if (clocks_.mono() >= deadline) {
            shared_->log.emit(LogLevel::Error, "node shutdown deadline exceeded",
                              {{"outstanding", std::to_string(left)}});
            return types::fail(NodeError::counted(NodeError::Kind::ShutdownTimedOut, left));
        }
        std::this_thread::sleep_for(kJoinPoll);
    }
}

bool Workers::accepting() const {
    PoisonLock lock(shared_->mu);
    return shared_->accepting;
}

std::size_t Workers::outstanding() const {
    PoisonLock lock(shared_->mu);
    return shared_->busy;
}

std::size_t Workers::waiting() const {
    PoisonLock lock(shared_->mu);
    return shared_->idle.size();
}

}  // namespace node
