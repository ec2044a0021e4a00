// The stop of a node, shared by every thread that sleeps or blocks.
//
// A node runs on plain threads with blocking sockets, so a stop has to reach
// a thread wherever it waits: sleepers wait on one condition variable that
// the stop wakes; connection threads register a duplicate of their socket,
// and the stop shuts every registered socket down, which ends the owner's
// blocking read or write at once; nonce searches poll the flag through
// stop_test(); and a blocking wait for a connect or another descriptor can
// include stop_fd(), which becomes readable when the stop begins. The stop
// is one-way: after it, sleepers return at once and registrations fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "node/clock.h"
#include "node/error.h"
#include "node/poison_mutex.h"
#include "node/thread_annotations.h"
#include "types/result.h"

namespace node {

class Shutdown;

// A socket registered with the stop, owned by the thread using the socket.
// Dropping it unregisters the socket and closes the registry's duplicate;
// the thread's own descriptor is the thread's to close.
class PendingSocket {
public:
    PendingSocket(std::shared_ptr<Shutdown> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    PendingSocket(PendingSocket&& other) noexcept;
    PendingSocket& operator=(PendingSocket&& other) noexcept;
    PendingSocket(const PendingSocket&) = delete;
    PendingSocket& operator=(const PendingSocket&) = delete;
    ~PendingSocket();

    std::uint64_t id() const noexcept { return id_; }

private:
    void release() noexcept;
    std::shared_ptr<Shutdown> owner_;
    std::uint64_t id_ = 0;
};

class Shutdown {
public:
    explicit Shutdown(Clocks clocks = system_clocks());
    ~Shutdown();
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // Begins the stop: sets the flag, wakes every sleeper, then shuts down
    // and closes every registered socket. A poisoned registry leaves the
    // sockets open (their owners end on their own time-outs).
    void request() EXCLUDES(sleep_lock_, registry_mu_);
    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // The flag itself, for the peer dials that poll it between waits.
    const std::atomic<bool>* flag() const noexcept { return &requested_; }

    // Sleeps for `d` on the node's clock, or less when the stop begins;
    // true when the stop has been requested.
    bool wait_timeout(std::chrono::nanoseconds d) EXCLUDES(sleep_lock_);

    // Registers a connected socket for as long as the guard lives. After
    // the stop began the socket is shut down (so the peer sees the
    // connection end) and "node shutdown requested" is returned.
    static types::Result<PendingSocket, NodeError> track_socket(const std::shared_ptr<Shutdown>& self, int fd)
        EXCLUDES(self->registry_mu_);

    // A descriptor that turns readable when the stop begins, for poll().
    int stop_fd() const noexcept { return stop_fd_; }
    // Sockets registered now.
    std::size_t tracked() const EXCLUDES(registry_mu_);
    // Threads inside wait_timeout now, their deadline fixed.
    std::size_t sleepers() const noexcept { return sleepers_.load(); }

    const Clocks& clocks() const noexcept { return clocks_; }

private:
    friend class PendingSocket;
    void untrack(std::uint64_t id) noexcept EXCLUDES(registry_mu_);

    Clocks clocks_;
    mutable PoisonMutex registry_mu_;
    std::map<std::uint64_t, int> registry_ GUARDED_BY(registry_mu_);
    PoisonMutex sleep_lock_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> next_id_{0};
    std::atomic<bool> requested_{false};
    std::atomic<std::size_t> sleepers_{0};
    int stop_fd_ = -1;
};

// The interrupt test of a nonce search: true once the stop has begun.
std::function<bool()> stop_test(std::shared_ptr<const Shutdown> shutdown);

}  // namespace node
