// The line RPC of a devnet node under test, read the plain way: one
// status call per connection and a member picked out of the flat answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace core::test {

// One status call on a fresh loopback connection; the answer line, or an
// empty text when the node did not answer within five seconds.
inline std::string rpc_status(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "{\"method\":\"status\",\"id\":1}\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (int i = 0; i < 64 && line.find('\n') == std::string::npos; ++i) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                line.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return line;
}

// A member of the answer's flat result: its text up to the next "," or "}".
inline std::optional<std::string> member(const std::string& answer, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = answer.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = answer.find_first_of(",}", start);
    return answer.substr(start, end - start);
}

}  // namespace core::test
