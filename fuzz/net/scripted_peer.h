// A scripted node on loopback for the harnesses of clients: it accepts
// connections on a port the system chose and answers each one with the next
// part of the input, then reads until the client hangs up. The client under
// test dials it like any node, so its real socket code is what reads.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../loopback.h"

namespace fuzz {

class ScriptedPeer {
public:
    ScriptedPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    ~ScriptedPeer() { ::close(listener_); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Connection k is answered with replies[k]; once they run out, a
    // connection is closed at once. `client` runs meanwhile and its dials
    // are served; the server stops when it returns.
    template <class Client>
    void serve(const std::vector<std::string_view>& replies, Client&& client) {
        std::thread server([&] {
            for (std::size_t k = 0;; ++k) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                if (k < replies.size()) answer(fd, replies[k]);
                ::close(fd);
            }
        });
        client();
        stopping_ = true;
        const int poke = dial();
        if (poke >= 0) ::close(poke);
        server.join();
        stopping_ = false;
    }

    // A connection to the scripted peer, for clients that take a socket.
    int dial() const { return dial_loopback(port_); }

private:
    static void answer(int fd, std::string_view reply) {
        send_all(fd, reply);
        ::shutdown(fd, SHUT_WR);
        // The client's request, until it hangs up; closing before would
        // reset the connection under replies it has not read yet.
        drain(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

// The input cut into lines, each with its line feed.
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return out;
}

}  // namespace fuzz
