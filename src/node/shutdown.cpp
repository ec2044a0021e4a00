/*
 * Carries one stop to every thread that sleeps or blocks, through a flag, a condition variable, an
 * eventfd and a map of duplicated sockets. request() sets the flag before it empties the map, and
 * track_socket() reads the flag again under the map's lock, so unless the registry is poisoned a
 * socket registered during a stop is shut down by one side or the other. Whoever takes an entry
 * out of the map closes its descriptor.
 */
#include "node/shutdown.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/io/io_error.h"

namespace node {

namespace {

void close_fd(int fd) noexcept {
    if (fd >= 0) ::close(fd);  // close is never retried on Linux: the descriptor is gone either way
}

std::string os_text(int e) { return codec::IoError::from_errno(e).text; }

}  // namespace

PendingSocket::PendingSocket(PendingSocket&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}

PendingSocket& PendingSocket::operator=(PendingSocket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
    }
    return *this;
}

PendingSocket::~PendingSocket() { release(); }

// A moved-from guard has a null owner_, so releasing it does nothing and the entry is untracked
// once. The reference goes last, as it may be the one keeping the Shutdown alive.
void PendingSocket::release() noexcept {
    if (owner_) owner_->untrack(id_);
    owner_.reset();
}

Shutdown::Shutdown(Clocks clocks) : clocks_(std::move(clocks)) { stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Shutdown::~Shutdown() {
    // Only reached once no guard is left, since every guard holds a
    // reference; whatever is still here was never unregistered.
    PoisonLock lock(registry_mu_);
    for (const auto& [id, fd] : registry_) close_fd(fd);
    registry_.clear();
    close_fd(stop_fd_);
}

void Shutdown::request() {
    {
        // The store needs the sleepers' lock: without it a sleeper could read false, miss the
        // notify and wait out its whole slice.
        PoisonLock lock(sleep_lock_);
        requested_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter cannot happen with one write; failure is harmless.
        [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
    }

    // Swapping the map out keeps the system calls outside the lock, and a guard dropped later
    // finds no entry, so nothing is closed twice.
    std::map<std::uint64_t, int> taken;
    {
        PoisonLock lock(registry_mu_);
        if (lock.poisoned()) return;
        taken.swap(registry_);
    }
    for (const auto& [id, fd] : taken) {
        ::shutdown(fd, SHUT_RDWR);
        close_fd(fd);
    }
}

bool Shutdown::wait_timeout(std::chrono::nanoseconds d) {
    if (requested()) return true;
    const MonoTime deadline = clocks_.mono() + d;
    PoisonLock lock(sleep_lock_);
    if (lock.poisoned()) return requested();
    sleepers_.fetch_add(1);
    while (!requested()) {
        const MonoTime now = clocks_.mono();
        if (now >= deadline) break;
        auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        // The node's clock decides the end, not the wait: with 1 s left and a wait_slice of 250
        // ms, the thread waits at most 250 ms before it reads the clock again.
        if (clocks_.wait_slice.count() > 0 && clocks_.wait_slice < slice) slice = clocks_.wait_slice;
        lock.wait_for(wake_, slice);
    }
    sleepers_.fetch_sub(1);
    return requested();
}

types::Result<PendingSocket, NodeError> Shutdown::track_socket(const std::shared_ptr<Shutdown>& self, int fd) {
    if (self->requested()) {
        ::shutdown(fd, SHUT_RDWR);
        return types::fail(NodeError::of(NodeError::Kind::ShutdownRequested));
    }
    int dup = -1;
    do {
        // The duplicate names the same socket under its own number, so shutting it down also ends
        // I/O on fd, and it stays valid if the owner closes fd and the number is reused.
        dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } while (dup < 0 && errno == EINTR);
    if (dup < 0) return types::fail(NodeError::text(NodeError::Kind::Io, os_text(errno)));
    const std::uint64_t id = self->next_id_.fetch_add(1);

    PoisonLock lock(self->registry_mu_);
    if (lock.poisoned()) {
        close_fd(dup);
        return types::fail(NodeError::of(NodeError::Kind::RegistryPoisoned));
    }
    if (self->requested()) {
        ::shutdown(dup, SHUT_RDWR);
        ::shutdown(fd, SHUT_RDWR);
        close_fd(dup);
        return types::fail(NodeError::of(NodeError::Kind::ShutdownRequested));
    }
    if (auto old = self->registry_.find(id); old != self->registry_.end()) close_fd(old->second);
    self->registry_[id] = dup;
    return PendingSocket(self, id);
}

void Shutdown::untrack(std::uint64_t id) noexcept {
    int fd = -1;
    {
        PoisonLock lock(registry_mu_);
        if (lock.poisoned()) return;
        auto it = registry_.find(id);
        if (it == registry_.end()) return;
        fd = it->second;
        registry_.erase(it);
    }
    close_fd(fd);
}

std::size_t Shutdown::tracked() const {
    PoisonLock lock(registry_mu_);
    return registry_.size();
}

std::function<bool()> stop_test(std::shared_ptr<const Shutdown> shutdown) {
    // The closure holds a reference, so the Shutdown lives as long as the test does.
    return [s = std::move(shutdown)] { return s->requested(); };
}

}  // namespace node
