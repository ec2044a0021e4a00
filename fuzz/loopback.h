// Loopback sockets for the harnesses that play a peer or a client of the
// code under test. Nothing here ever names an address other than 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A connected socket to 127.0.0.1:port; the harness cannot go on without it.
inline int dial_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

// Writes all of `bytes`, or until the other side hangs up.
inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads and drops what arrives until the other side hangs up (or the
// socket's receive time-out passes).
inline void drain(int fd) {
    char sink[8192];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace fuzz
