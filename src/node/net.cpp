/*
 * Starts a connect and, unless it finishes at once, loops on poll until the socket settles, the
 * deadline passes or the stop begins. A guard owns the descriptor throughout, so an error return
 * closes it and success releases it. The deadline runs on the shutdown object's clock.
 */
#include "node/net.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "codec/io/io_error.h"

namespace node {

namespace {

NodeError os_error(int e) { return NodeError::text(NodeError::Kind::Io, codec::IoError::from_errno(e).text); }

// Closes the socket on every path that does not hand it to the caller.
struct Owned {
    int fd = -1;
    ~Owned() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace

types::Result<int, NodeError> connect_interruptible(const Shutdown& shutdown, const sockaddr* addr, socklen_t len,
                                                    std::chrono::milliseconds timeout) {
    if (shutdown.requested()) return types::fail(NodeError::of(NodeError::Kind::ShutdownRequested));
    Owned sock{::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return types::fail(os_error(errno));

    if (::connect(sock.fd, addr, len) != 0) {
        // An interrupted connect carries on in the background, so EINTR is awaited like
        // EINPROGRESS, not retried.
        if (errno != EINPROGRESS && errno != EINTR) return types::fail(os_error(errno));
        const MonoTime deadline = shutdown.clocks().mono() + timeout;
        for (;;) {
            if (shutdown.requested()) return types::fail(NodeError::of(NodeError::Kind::ShutdownRequested));
            const MonoTime now = shutdown.clocks().mono();
            if (now >= deadline) return types::fail(NodeError::of(NodeError::Kind::ConnectTimedOut));
            // The cast truncates: 0.4 ms left would become 0 and make poll spin, so 1 is added.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {shutdown.stop_fd(), POLLIN, 0}};
            // Waits a second at most, so the stop flag and clock are reread even without a stop
            // descriptor.
            const int n =
                ::poll(fds, shutdown.stop_fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return types::fail(os_error(errno));
            }
            if (n == 0) continue;
            // A stop wins over a connect that settled in the same wait.
            if (fds[1].revents != 0) return types::fail(NodeError::of(NodeError::Kind::ShutdownRequested));
            // A failed connect also wakes poll; its error is in SO_ERROR, not errno.
            int err = 0;
            socklen_t err_len = sizeof err;
            if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return types::fail(os_error(errno));
            if (err != 0) return types::fail(os_error(err));
            break;
        }
    }
    // Close-on-exec is a descriptor flag, which F_SETFL leaves set.
    const int flags = ::fcntl(sock.fd, F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return types::fail(os_error(errno));
    return sock.release();
}

}  // namespace node
