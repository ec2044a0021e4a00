/*
 * Serves the line RPC over TCP, one JSON request and one JSON answer per line. run_rpc binds,
 * accepts and hands each admitted connection to a worker; there serve_connection reads a line,
 * checks the token, and either passes the request to dispatch or turns the connection over to a
 * scan subscription until it closes. The workers share the start data, limits and method context
 * through one ServerShared, and atomic counters bound connections and subscriptions. The stop is
 * checked between steps, and no function here holds the node lock while it writes to a socket.
 */
#include "node/rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "codec/io/io_error.h"
#include "codec/json/writer.h"
#include "types/utf8.h"

namespace node::rpc {

namespace {

using Clock = std::chrono::steady_clock;

void log_at(const NodeState& state, LogLevel level, std::string message) {
    if (state.log.sink) state.log.sink(LogEvent{level, kRpcTarget, std::move(message), {}});
}

std::string os_text(int e) { return codec::IoError::from_errno(e).text; }

void set_timeout(int fd, int option, std::chrono::microseconds d) {
    // A zero time-out would mean waiting without end, so anything shorter is raised to one
    // microsecond. The value is then split: 2,500,000 becomes 2 seconds and 500,000 microseconds.
    if (d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One send may take only part of the bytes, so the loop goes on with the rest. The socket's send
// time-out applies to each call, not to the whole text.
types::Result<void, std::string> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE
        // could end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The characters of an HTTP token; looks_like_http uses them to find the end of a method or header
// name.
bool is_tchar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An admitted connection's socket and its slot in the live counter; both
// are given back when the last copy goes, whether the thread ran or the
// registry refused it.
struct Admitted {
    int fd = -1;
    std::shared_ptr<std::atomic<std::uint64_t>> live;
    // The slot must already have been taken with raise_below: the constructor does not count up,
    // but the destructor counts down.
    Admitted(int f, std::shared_ptr<std::atomic<std::uint64_t>> l) : fd(f), live(std::move(l)) {}
    Admitted(const Admitted&) = delete;
    Admitted& operator=(const Admitted&) = delete;
    ~Admitted() {
        if (fd >= 0) ::close(fd);
        live->fetch_sub(1);
    }
};

// Takes a slot only while the count is under the limit; adding first and checking later would let
// the count pass it for a moment. A failed exchange loads the current count into `cur`, so the
// limit is tested again: if two threads both see 1 under a limit of 2, one raises it to 2 and the
// other then sees 2 and is refused.
bool raise_below(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
    std::uint64_t cur = counter.load();
    while (cur < limit) {
        if (counter.compare_exchange_weak(cur, cur + 1)) return true;
    }
    return false;
}

// The frame reader of one connection, its buffer kept between requests.
class LineReader {
public:
    // `limits` is kept by reference and must outlive the reader. read_chunk must be above zero,
    // since a recv into an empty buffer returns 0, which next takes for the end of the stream.
    LineReader(int fd, const RpcLimits& limits) : fd_(fd), limits_(limits), buf_(limits.read_chunk) {}

    enum class Got : std::uint8_t { Line, End };

    // Fills `line` with one frame, its line feed included. Bytes after the line feed stay buffered
    // for the next call, so a client may send several requests at once. End is given only when the
    // peer closes between frames; closing inside one is an error.
    types::Result<Got, std::string> next(std::string& line) {
        line.clear();
        line.reserve(1'024);
        // Unset until the frame's first bytes are in hand: before that the client is held to
        // idle_timeout, afterwards to frame_deadline.
        std::optional<Clock::time_point> deadline;
        for (;;) {
            if (pos_ == fill_) {
                std::chrono::microseconds wait = limits_.idle_timeout;
                // Each further wait gets only the time left, so a client sending byte by byte
                // cannot stretch its frame.
                if (deadline) {
                    const auto now = Clock::now();
                    if (now >= *deadline) return types::fail(std::string("RPC frame deadline"));
                    wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now),
                                    std::chrono::microseconds(1'000));
                }
                // A waiting client sees the same time-out request after
                // request; the option is set only when it changes.
                if (wait != last_wait_) {
                    set_timeout(fd_, SO_RCVTIMEO, wait);
                    last_wait_ = wait;
                }
                const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        return types::fail(std::string(line.empty() ? "RPC idle timeout" : "RPC frame deadline"));
                    }
                    return types::fail(os_text(errno));
                }
                if (n == 0) {
                    if (line.empty()) return Got::End;
                    return types::fail(std::string("truncated RPC frame"));
                }
                pos_ = 0;
                fill_ = static_cast<std::size_t>(n);
            }
            const auto now = Clock::now();
            if (!deadline) {
                deadline = now + limits_.frame_deadline;
            } else if (now >= *deadline) {
                return types::fail(std::string("RPC frame deadline"));
            }
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', fill_ - pos_);
            const std::size_t take =
                nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : fill_ - pos_;
            // Tested before appending, so `line` does not grow past max_line. The line feed counts
            // too: with a limit of 10, nine bytes and a line feed pass, ten and a line feed do
            // not.
            if (line.size() + take > limits_.max_line) return types::fail(std::string("request too large"));
            line.append(start, take);
            pos_ += take;
            if (line.back() == '\n') return Got::Line;
        }
    }

private:
    int fd_;
    const RpcLimits& limits_;
    std::vector<char> buf_;
    // The unread bytes are those from pos_ up to fill_; when the two are equal the buffer is used
    // up and is filled again from its start.
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    // Matches no real wait, so the option is set before the first recv.
    std::chrono::microseconds last_wait_{-1};
};

// Each worker holds a share of this, so it stays alive for a connection that outlasts run_rpc.
struct ServerShared {
    RpcServerStart start;
    RpcLimits limits;
    MethodContext ctx;
};

// Runs one connection to its end. Any return closes it: close_read gives back the read descriptor,
// and the caller's Admitted the other one and the slot.
void serve_connection(const std::shared_ptr<ServerShared>& shared, const std::shared_ptr<Admitted>& conn) {
    NodeState& state = *shared->start.state;
    const RpcLimits& limits = shared->limits;
    Shutdown& stop = *shared->start.shutdown;
    auto quiet = [&](const std::string& why) { log_at(state, LogLevel::Debug, "rpc client: " + why); };
    const int wfd = conn->fd;
    if (stop.requested()) return;
    auto tracked = Shutdown::track_socket(shared->start.shutdown, wfd);
    if (!tracked) return quiet(tracked.error().message());

    const int flags = ::fcntl(wfd, F_GETFL);
    // The time-outs need a blocking socket; on a non-blocking one recv would give EAGAIN at once,
    // and a client that had sent nothing yet would be dropped as idle.
    if (flags < 0 || ::fcntl(wfd, F_SETFL, flags & ~O_NONBLOCK) != 0) return quiet(os_text(errno));
    int one = 1;
    // Short answers leave at once instead of waiting to be joined with later data.
    if (::setsockopt(wfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return quiet(os_text(errno));
    set_timeout(wfd, SO_SNDTIMEO, limits.send_timeout);
    // A second descriptor for the same socket, so the receive time-out set through it and the send
    // time-out set through wfd both belong to that one socket. Each descriptor has its own owner
    // to close it.
    const int rfd = ::fcntl(wfd, F_DUPFD_CLOEXEC, 0);
    if (rfd < 0) return quiet(os_text(errno));
    struct CloseRead {
        int fd;
        ~CloseRead() { ::close(fd); }
    } close_read{rfd};

    const auto lifetime_end = Clock::now() + limits.lifetime;
    LineReader reader(rfd, limits);
    // Text and line feed go out from one buffer; sent apart, with TCP_NODELAY the line feed could
    // travel in a packet of its own.
    auto write_line = [wfd](std::string_view text) -> types::Result<void, std::string> {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        return send_all(wfd, line);
    };
    std::string line;
    for (;;) {
        // Tested only between requests, so one already being read or answered when the lifetime
        // runs out is still finished.
        if (Clock::now() >= lifetime_end) return;
        auto got = reader.next(line);
        if (!got) {
            // The rest of the long line is still unread and no next frame can be found, so the
            // client is told why and the connection ends.
            if (got.error() == "request too large") {
                (void)write_line(write_response(err("request too large", Value::null())));
                return;
            }
            return quiet(got.error());
        }
        if (*got == LineReader::Got::End) return;
        if (stop.requested()) return;

        const std::string text = types::to_utf8_lossy(line);
        auto req = read_request(text);
        if (!req) {
            // An HTTP client gets no answer; otherwise each of its header lines would draw its own
            // error. After any other bad line the connection goes on, since the line feed has
            // already marked where the next request starts.
            if (looks_like_http(text)) return;
            if (auto w = write_line(write_response(err("bad json: " + req.error().message(), Value::null()))); !w) {
                return quiet(w.error());
            }
            continue;
        }
        // Comes before the method is looked at, so without the token even an unknown method is
        // answered with "unauthorized".
        if (shared->start.token && !token_matches(shared->start.token, req->auth)) {
            (void)write_line(write_response(err("unauthorized", req->id), req->id_text));
            return;
        }
        if (req->method == "scan_subscribe") {
            // The slot taken here is given back by the fetch_sub after the stream; a return put
            // between the two would lose it for good.
            auto& subs = *shared->start.counter_b;
            if (!raise_below(subs, limits.max_subscriptions)) {
                (void)write_line(write_response(err("too many RPC subscriptions", req->id), req->id_text));
                return;
            }
            auto streamed = handle_scan_subscribe(*req, state, write_line, stop, limits);
            subs.fetch_sub(1);
            if (!streamed) quiet(streamed.error());
            return;
        }
        auto res = dispatch(*req, state, shared->ctx);
        if (!res) return;
        if (auto w = write_line(write_response(*res, req->id_text)); !w) return quiet(w.error());
        if (stop.requested()) return;
    }
}

// Shaped as a batch that covers nothing: blocks is 0 and scanned_to merely repeats `from`. With an
// empty chain tip_height is null; with a poisoned lock genesis is null as well.
Value heartbeat_view(NodeState& state, std::uint64_t from) {
    std::optional<std::uint64_t> tip;
    std::optional<std::string> genesis;
    {
        PoisonLock lock(state.mu);
        if (!lock.poisoned()) {
            const consensus::Chain& c = state.inner.chain;
            // The last header gives the tip; the blocks are asked only when there are no headers.
            if (!c.headers.empty()) {
                tip = c.headers.back().height;
            } else if (!c.blocks.empty()) {
                tip = c.blocks.back().header.height;
            }
            genesis = c.genesis_hash.fmt();
        }
    }
    Value hb = Value::object();
    hb.add_member("blocks", Value::u64(0));
    hb.add_member("from", Value::u64(from));
    hb.add_member("genesis", genesis ? Value::string(*genesis) : Value::null());
    hb.add_member("heartbeat", Value::boolean(true));
    hb.add_member("outputs", Value::array());
    hb.add_member("scanned_to", Value::u64(from));
    hb.add_member("spent", Value::array());
    hb.add_member("tip_height", tip ? Value::u64(*tip) : Value::null());
    return hb;
}

}  // namespace

bool looks_like_http(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // True for a header line such as "Host: x", where a colon follows the token directly, and for
    // a request line such as "GET / HTTP/1.1", where the last space comes after the first and is
    // followed by "HTTP/". "GET HTTP/1.1" has a single space and is not taken for one.
    std::size_t i = 0;
    while (i < line.size() && is_tchar(line[i])) ++i;
    if (i == 0 || i == line.size()) return false;
    if (line[i] == ':') return true;
    if (line[i] != ' ') return false;
    const std::size_t last = line.rfind(' ');
    return last > i && line.substr(last + 1).starts_with("HTTP/");
}

// Without a configured token everything matches; with one, a missing auth does not. For equal
// lengths the loop gathers the differences of all bytes and does not stop at the first, so the
// time taken does not tell how many leading bytes were right.
bool token_matches(const std::optional<std::string>& token, const std::optional<std::string>& auth) {
    if (!token) return true;
    if (!auth || auth->size() != token->size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token->size(); ++i) {
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>((*token)[i]) ^ static_cast<unsigned char>((*auth)[i])));
    }
    return diff == 0;
}

// Each round sends one batch, even one without blocks, then waits for the tip signal or for the
// heartbeat time to run out. It returns without an error on a stop, and with one when a write
// fails or the node lock is poisoned.
types::Result<void, std::string> handle_scan_subscribe(const RpcReq& req, NodeState& state, const LineWriter& write,
                                                       const Shutdown& shutdown, const RpcLimits& limits) {
    auto [from, limit] = scan_range(req.params);
    const Value id = req.id;
    while (!shutdown.requested()) {
        auto batch = scan_feed_snapshot(state, from, limit);
        if (!batch) return types::fail(std::string("node state lock poisoned"));
        // Both numbers must be read before the batch is moved into the answer.
        const std::uint64_t blocks = batch->find("blocks")->as_u64();
        const std::uint64_t scanned = batch->find("scanned_to")->as_u64();
        CV_TRY(write(write_response(ok(std::move(*batch), id), req.id_text)));
        if (blocks != 0) {
            // The next batch starts just after the last scanned height: after blocks up to 102,
            // `from` becomes 103. At the largest height the sum would wrap to 0, so it stays put,
            // and the max below keeps `from` from going back.
            const std::uint64_t next = scanned == UINT64_MAX ? UINT64_MAX : scanned + 1;
            from = std::max(from, next);
        }

        // Only the shared pointer is taken under the node lock; the long wait holds the signal's
        // own lock, so the rest of the node can go on.
        std::shared_ptr<TipSignal> signal;
        {
            PoisonLock lock(state.mu);
            if (lock.poisoned()) return types::fail(std::string("node state lock poisoned"));
            signal = state.inner.tip_signal;
        }
        std::uint64_t seen = 0;
        {
            PoisonLock sl(signal->mu);
            if (sl.poisoned()) return {};
            seen = signal->generation;
        }
        bool changed = false;
        bool timed_out = false;
        {
            PoisonLock sl(signal->mu);
            if (sl.poisoned()) return {};
            // The signal's lock was let go after `seen` was read, so a change may have come in
            // between; waiting without this test would sleep through it.
            if (signal->generation != seen) {
                changed = true;
            } else {
                const auto deadline = Clock::now() + limits.heartbeat;
                for (;;) {
                    const auto now = Clock::now();
                    const auto left = deadline - now;
                    // Waiting in slices lets a stop be noticed within about one wait_slice instead
                    // of a whole heartbeat. With 10 s left and a slice of 1 s the wait is 1 s;
                    // with nothing left it is one clock tick, and the deadline test below then
                    // ends the loop.
                    const auto slice = std::min<Clock::duration>(left, limits.wait_slice) > Clock::duration::zero()
                                           ? std::min<Clock::duration>(left, limits.wait_slice)
                                           : Clock::duration(1);
                    sl.wait_for(signal->changed, slice);
                    if (sl.poisoned()) return types::fail(std::string("tip signal lock poisoned"));
                    if (shutdown.requested()) return {};
                    if (signal->generation != seen) {
                        changed = true;
                        break;
                    }
                    if (Clock::now() >= deadline) {
                        timed_out = true;
                        break;
                    }
                }
            }
        }
        // A new generation goes straight to the next batch; a heartbeat is sent only when the full
        // time has passed without one.
        if (changed || !timed_out) continue;
        CV_TRY(write(write_response(ok(heartbeat_view(state, from), id), req.id_text)));
    }
    return {};
}

types::Result<int, std::string> bind_listener(std::string_view listen) {
    // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // gives "[::1]" and "8080", and the brackets are then removed for getaddrinfo.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return types::fail(std::string("invalid socket address syntax"));
    std::string host(listen.substr(0, colon));
    const std::string port(listen.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be a number; service names are refused.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return types::fail(std::string(::gai_strerror(rc)));
    }
    std::string last = "no address to bind";
    // The first address that can be bound and listened on wins, and the others are not tried. If
    // none works, the error of the last attempt is returned.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that accept4 in run_rpc returns when nobody is waiting and the loop can
        // look at the stop.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = os_text(errno);
            continue;
        }
        int one = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        last = os_text(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return types::fail(std::move(last));
}

// True means the server should stop. A new connection, a signal or the end of the interval gives
// false unless a stop was requested, and the caller then tries to accept again.
bool wait_acceptable(int listener, Shutdown& shutdown, std::chrono::milliseconds d) {
    // Waiting on the listener as well as the stop lets a connection that
    // arrives mid-interval be taken at once instead of after the interval.
    if (shutdown.stop_fd() < 0) return shutdown.wait_timeout(d);
    pollfd fds[2] = {{listener, POLLIN, 0}, {shutdown.stop_fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(d.count()));
    if (n < 0 && errno != EINTR) return shutdown.wait_timeout(d);
    return shutdown.requested();
}

// Tells which port the system chose when the listen address asked for port 0. The result is 0 when
// it cannot be found out.
std::uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

void spawn_rpc(RpcServerStart start) { run_rpc(std::move(start), RpcServerOptions{}); }

// Blocks the calling thread until a stop is requested or the bind fails. The workers it has
// started may still be running when it returns.
void run_rpc(RpcServerStart start, const RpcServerOptions& options) {
    NodeState& state = *start.state;
    auto bound = bind_listener(start.listen);
    if (!bound) return log_at(state, LogLevel::Error, "rpc bind " + start.listen + ": " + bound.error());
    const int lfd = *bound;
    struct CloseListener {
        int fd;
        ~CloseListener() { ::close(fd); }
    } close_listener{lfd};
    log_at(state, LogLevel::Info, "rpc listening on " + start.listen);
    // Called once the socket is listening, so a client told of the port can connect even before
    // the first accept.
    if (options.on_listening) options.on_listening(bound_port(lfd));

    auto shared = std::make_shared<ServerShared>();
    // Must come before `start` is moved from on the next line.
    shared->ctx.shutdown = start.shutdown;
    shared->start = std::move(start);
    shared->limits = options.limits;
    Shutdown& stop = *shared->start.shutdown;
    auto& live = *shared->start.counter_a;

    while (!stop.requested()) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log_at(state, LogLevel::Warn, "rpc accept: " + os_text(errno));
            }
            // Also waits after a real accept error, such as running out of descriptors, though a
            // connection still pending ends that wait early.
            if (wait_acceptable(lfd, stop, shared->limits.accept_poll)) return;
            continue;
        }
        if (stop.requested()) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
        // Over the limit the connection is closed without an answer. Once the slot is taken,
        // Admitted is what gives it back.
        if (!raise_below(live, shared->limits.max_connections)) {
            ::close(fd);
            continue;
        }
        auto conn = std::make_shared<Admitted>(fd, shared->start.counter_a);
        shared->start.workers->reap_finished();
        shared->start.workers->spawn("rpc connection", [shared, conn]() mutable {
            // Moved into a local so that the worker's share of the socket and slot goes when the
            // connection ends, not when the registry lets go of the finished closure.
            auto own = std::move(conn);
            serve_connection(shared, own);
        });
    }
}

}  // namespace node::rpc
