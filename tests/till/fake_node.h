// A node on loopback that answers the till's RPC calls from a handler: one
// request line per connection, the handler's bytes back, then the
// connection is closed (or held open, for a node that never answers).
// Requests are recorded in order. Everything it does is bounded in time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/tree.h"

namespace till_test {

// Serves connections one at a time on a background thread that the constructor starts and the
// destructor joins. The request line is read, parsed leniently into a Request, recorded under the
// mutex and passed to the handler, whose Reply is then sent. The handler runs on the serving
// thread, so state it shares with a test needs its own synchronisation, and a reply held open
// keeps later connections waiting in the listen backlog.
struct Reply {
    std::string bytes;
    bool hold_open = false;  // send nothing more and keep the connection until the node stops
};

struct Request {
    std::string line;  // without its line feed
    std::string method;
    codec::json::Value params;
};

class FakeNode {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit FakeNode(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0) {
            std::abort();
        }
        socklen_t len = sizeof a;
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
        port_ = ntohs(a.sin_port);
        // Last step on purpose: the socket is already listening and port_ is set, so a client can
        // connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;
    ~FakeNode() {
        stop_ = true;
        // Joined before the listener is closed, because serve() still polls that descriptor until
        // it sees stop_.
        thread_.join();
        ::close(listener_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms timeout lets the loop notice stop_ when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }

    void answer(int fd) {
        // Applies to each recv and send call, so a peer that goes silent ends the read after five
        // seconds.
        timeval tv{5, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string line;
        char c = 0;
        while (line.size() < (4u << 20) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
        Request req;
        req.line = line;
        // A line that does not parse is still recorded and answered, with an empty method and
        // default params.
        if (auto v = codec::json::parse_value(line)) {
            if (const auto* m = v->find("method"); m != nullptr && m->kind() == codec::json::Kind::string) {
                req.method = m->as_string();
            }
            if (const auto* params = v->find("params")) req.params = *params;
        }
        {
            // Recorded before the handler runs, so a client holding a reply finds its request in
            // requests(). The lock is released first, so a handler may call requests() itself.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        const Reply reply = handler_(req);
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would kill the test process.
            const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        if (reply.hold_open) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Assigned in the constructor body, when mu_ and requests_, declared below it, already exist.
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
};

}  // namespace till_test
