/*
 * Answers a small set of JSON-RPC methods over HTTP, one request per connection. run_mobile
 * accepts on the calling thread and puts each socket with its accept time into a bounded queue;
 * workers running connection_pool take sockets out, pass them to serve and close them. serve reads
 * the head, counts the client in the shared RateTable, checks framing and method, and hands the
 * request to the RPC dispatcher through route. The head and request deadlines both run from the
 * accept, so time spent waiting in the queue uses them up. The context must be filled before the
 * first worker is spawned, and the stop flag ends both loops.
 */
#include "node/mobile/api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "codec/io/io_error.h"
#include "codec/json/writer.h"
#include "codec/try.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "node/rpc/server.h"
#include "types/utf8.h"

namespace node::mobile {

namespace {

using Clock = std::chrono::steady_clock;
using rpc::Value;

// A node without a log sink drops the message.
void log_at(const NodeState& state, LogLevel level, std::string message) {
    if (state.log.sink) state.log.sink(LogEvent{level, kMobileTarget, std::move(message), {}});
}

std::string os_text(int e) { return codec::IoError::from_errno(e).text; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) { return types::trim_white_space(s); }

// The lines are views into `head`, which must outlive them. The result has at least one entry even
// for empty input, so callers may take front() unchecked. "a\r\nb" gives "a" and "b"; "a\n" gives
// "a" and an empty line.
std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= head.size()) {
        const std::size_t nl = head.find('\n', at);
        std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// Parses the address and prints it back, so that different spellings of one address give the same
// key. The copy is there because inet_pton needs a terminated string. None when the text is
// neither IPv4 nor IPv6.
std::optional<std::string> normal_ip(std::string_view text) {
    const std::string s(text);
    in_addr v4{};
    in6_addr v6{};
    char buf[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return std::string(buf);
    }
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        // One visitor, one key: "::ffff:1.2.3.4" is 1.2.3.4.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // The last 4 of the 16 bytes are the IPv4 address, already in the network order
            // in_addr uses.
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        } else {
            ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        }
        return std::string(buf);
    }
    return std::nullopt;
}

std::string error_body(std::string_view text) {
    Value o = Value::object();
    o.add_member("error", Value::string(std::string(text)));
    return codec::json::to_text(o);
}

// GET and OPTIONS heads: every header line well formed, no body.
bool strict_headers_ok(std::string_view head) {
    const auto lines = split_lines(head);
    bool seen_length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            // A blank is not in this set, so a name with a space before its colon is refused, and
            // so is a folded line that starts with a blank.
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        for (char c : line.substr(colon + 1)) {
            // Unsigned, so that bytes of 128 and above are not taken for negative values and
            // refused as control characters.
            const auto u = static_cast<unsigned char>(c);
            if ((u < 32 && u != '\t') || u == 127) return false;
        }
        if (iequals(name, "content-length")) {
            // A length may be given once and only as "0"; even "00" is refused, since the text is
            // compared and not parsed.
            if (seen_length || trim(line.substr(colon + 1)) != "0") return false;
            seen_length = true;
        }
        if (iequals(name, "transfer-encoding")) return false;
    }
    return true;
}

struct Queued {
    // Whoever holds the entry owns the descriptor: the queue while it is in `items`, then the
    // worker that took it.
    int fd = -1;
    Clock::time_point accepted;
};

// The bounded queue between the acceptor and the workers.
struct Queue {
    // Guards `items` and `closed`. `cap` is set before the workers start and only read afterwards.
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Queued> items;
    bool closed = false;
    std::size_t cap = 16;

    // False when closed or full; the descriptor then still belongs to the caller, who has to close
    // it.
    bool offer(Queued q) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (closed || items.size() >= cap) return false;
            items.push_back(q);
        }
        // Notified after the lock is released, so the woken worker does not run straight into it.
        ready.notify_one();
        return true;
    }
    // None on a timeout; closed reported through `ended`.
    std::optional<Queued> take(std::chrono::milliseconds wait, bool& ended) {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is tested before waiting too, so an item queued earlier is taken at once,
        // and a spurious wakeup does not end the wait.
        ready.wait_for(lock, wait, [&] { return closed || !items.empty(); });
        if (!items.empty()) {
            Queued q = items.front();
            items.pop_front();
            return q;
        }
        ended = closed;
        return std::nullopt;
    }
    // Closes the sockets no worker has taken and makes later offers fail. All waiters are woken,
    // because each worker has to see `closed` for itself.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closed = true;
            for (const Queued& q : items) ::close(q.fd);
            items.clear();
        }
        ready.notify_all();
    }
};

// Shared by the acceptor and the workers; each worker holds a shared_ptr to it, so it lives until
// the last of them ends.
struct Context {
    LightApiStart start;
    MobileLimits limits;
    std::shared_ptr<RateTable> rates;
    bool trust_proxy = false;
    rpc::MethodContext methods;
    Queue queue;
};

// An exact, case-sensitive match against the methods a POST may name. The GET paths choose their
// method themselves and do not pass through here.
bool served_method(std::string_view m) {
    for (std::string_view s : {"peers", "status", "banner", "scan_feed", "submit_tx", "get_headers", "get_utxo_root"})
        if (m == s) return true;
    return false;
}

// The router's answer, with the dial error of the status taken out.
std::optional<std::string> route(Context& ctx, const rpc::RpcReq& req) {
    auto res = rpc::dispatch(req, *ctx.start.state, ctx.methods);
    if (!res) return std::nullopt;
    // An error response has no result and is written as it is.
    if (req.method == "status" && res->result && res->result->is_object()) {
        res->result->add_member("last_dial_error", Value::null());
    }
    return rpc::write_response(*res, req.id_text);
}

// One request on one connection; an error is a failure without an answer.
types::Result<void, std::string> serve(Context& ctx, int fd, Clock::time_point accepted) {
    const MobileLimits& lim = ctx.limits;
    const int flags = ::fcntl(fd, F_GETFL);
    // The socket must block for the send and receive timeouts to bound the calls; a non-blocking
    // one would return EAGAIN at once.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return types::fail(os_text(errno));
    // Lives until serve returns, and the worker closes the descriptor only after that.
    auto tracked = Shutdown::track_socket(ctx.start.shutdown, fd);
    if (!tracked) return types::fail(tracked.error().message());
    timeval tv{};
    // Milliseconds split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(lim.send_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((lim.send_timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    PeerAddress peer;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) peer = peer_address(ss);
    const std::string& peer_ip = peer.ip;
    const bool peer_loopback = peer.loopback;
    const auto deadline = accepted + lim.request_deadline;
    // The head may not outlast the request as a whole, whichever limit is configured longer.
    const auto head_deadline = std::min(deadline, accepted + lim.head_deadline);

    // Head.
    std::string buf;
    std::size_t head_end = std::string::npos;
    // One buffer for head and body reads, sized for the larger chunk.
    std::vector<char> chunk(std::max(lim.head_chunk, lim.body_chunk));
    for (;;) {
        CODEC_ASSIGN(const std::size_t n, read_before(fd, chunk.data(), lim.head_chunk, head_deadline));
        if (n == 0) return types::fail(std::string("truncated HTTP headers"));
        buf.append(chunk.data(), n);
        // The whole buffer is searched after each read, so a terminator split between two reads is
        // still found.
        head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // Only the head and its 4 terminator bytes count here, not body bytes that came with
            // the same read.
            if (head_end + 4 > lim.max_head) return types::fail(std::string("headers too large"));
            break;
        }
        // With no terminator yet, a head that already fills the limit could only end beyond it.
        if (buf.size() >= lim.max_head) return types::fail(std::string("headers too large"));
    }
    // Cut before the blank line, so the last header has no line break after it and split_lines
    // yields no empty last line, which the header checks would refuse.
    const std::string head = buf.substr(0, head_end);
    // Bytes read past the head are the start of the body.
    std::string body = buf.substr(head_end + 4);
    if (!types::is_valid_utf8(head)) return types::fail(std::string("HTTP head is not valid UTF-8"));

    auto answer = [&](int status, std::string_view text) { return write_http(fd, status, text); };

    // Counted once the head is in, because the key may come from a header, and before more of the
    // body is read, so a client over its limit costs no further reads.
    if (!ctx.rates->admit(client_key(head, peer_ip, peer_loopback, ctx.trust_proxy))) {
        return answer(429, error_body("rate limited"));
    }

    const std::string_view request_line = split_lines(head).front();
    std::vector<std::string_view> words;
    {
        std::size_t i = 0;
        // Takes the first two words and ignores the rest: "GET /status HTTP/1.1" gives "GET" and
        // "/status". Without a second word the target is "/".
        while (i < request_line.size() && words.size() < 2) {
            while (i < request_line.size() && (request_line[i] == ' ' || request_line[i] == '\t')) ++i;
            const std::size_t s = i;
            while (i < request_line.size() && request_line[i] != ' ' && request_line[i] != '\t') ++i;
            if (i > s) words.push_back(request_line.substr(s, i - s));
        }
    }
    const std::string_view method = words.empty() ? std::string_view() : words[0];
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view("/");

    if (method == "GET" || method == "OPTIONS") {
        if (!body.empty() || !strict_headers_ok(head)) return answer(400, error_body("invalid HTTP framing"));
        // A browser's preflight gets its permissions from the headers http_response puts on every
        // answer, whatever the target.
        if (method == "OPTIONS") return answer(204, "");
        std::string routed;
        if (target == "/" || target == "/status") {
            routed = "status";
        } else if (target == "/peers" || target == "/peers/") {
            routed = "peers";
        } else {
            return answer(405, error_body("POST a JSON-RPC body"));
        }
        rpc::RpcReq req{routed, Value::object(), Value::u64(1), {}, std::nullopt};
        auto text = route(ctx, req);
        if (!text) return types::fail(std::string("node state lock poisoned"));
        return answer(200, *text);
    }
    if (method != "POST") return answer(405, error_body("POST a JSON-RPC body"));

    auto length = body_length(head);
    if (!length) return answer(400, error_body("invalid HTTP framing"));
    // Compared as 64 bits before the cast to size_t, so a huge length cannot be cut down to a
    // small one, and before anything is allocated for it.
    if (*length > lim.max_body) return answer(413, error_body("body too large"));
    const auto want = static_cast<std::size_t>(*length);
    // Bytes beyond the announced length are dropped: with a length of 5 and 9 bytes read, 5 are
    // kept. The connection closes after the answer, so they cannot start a second request.
    if (body.size() > want) body.resize(want);
    while (body.size() < want) {
        // Asks for no more than is still missing, so the body never grows past `want`. The
        // deadline is for the whole request and is not renewed by each read.
        CODEC_ASSIGN(const std::size_t n,
                     read_before(fd, chunk.data(), std::min(lim.body_chunk, want - body.size()), deadline));
        if (n == 0) return types::fail(std::string("truncated HTTP body"));
        body.append(chunk.data(), n);
    }
    if (!types::is_valid_utf8(body)) return types::fail(std::string("HTTP body is not valid UTF-8"));
    auto req = rpc::read_request(body);
    if (!req) return answer(400, error_body("bad json: " + req.error().message()));
    if (!served_method(req->method)) {
        return answer(403, error_body("method '" + req->method + "' is not available on the mobile API"));
    }
    auto text = route(ctx, *req);
    if (!text) return types::fail(std::string("node state lock poisoned"));
    return answer(200, *text);
}

void connection_pool(const std::shared_ptr<Context>& ctx) {
    Shutdown& stop = *ctx->start.shutdown;
    while (!stop.requested()) {
        bool ended = false;
        // The wait is bounded, so the stop is looked at again even when nothing arrives.
        auto q = ctx->queue.take(ctx->limits.worker_wait, ended);
        if (!q) {
            if (ended) return;
            continue;
        }
        // Closes the socket on every way out of this pass, the `continue` lines below included.
        struct CloseFd {
            int fd;
            ~CloseFd() { ::close(fd); }
        } close_fd{q->fd};
        // A socket that spent its whole time in the queue is closed unanswered, as its first read
        // would fail anyway.
        if (Clock::now() - q->accepted >= ctx->limits.request_deadline) continue;
        if (stop.requested()) continue;
        if (auto served = serve(*ctx, q->fd, q->accepted); !served) {
            log_at(*ctx->start.state, LogLevel::Debug, "mobile client: " + served.error());
        }
    }
}

}  // namespace

// Counts requests per key in a window that starts with the first one. Refused requests count too:
// with 3 allowed, the 4th and later are refused until a full window has passed since the start,
// and the next one then begins again at 1.
bool RateTable::admit(const std::string& key) {
    const MonoTime now = clocks_.mono();
    PoisonLock lock(mu_);
    // A poisoned table admits nobody.
    if (lock.poisoned()) return false;
    auto it = table_.find(key);
    if (it == table_.end()) {
        // Expired entries are removed only when a new key finds the table full. If none had
        // expired the new client is refused, while those already in the table go on being counted.
        if (table_.size() >= limits_.max_clients) {
            std::erase_if(table_, [&](const auto& e) { return now - e.second.start >= limits_.window; });
            if (table_.size() >= limits_.max_clients) return false;
        }
        // Starts at 0 because the code below counts this request as well, making it 1.
        it = table_.emplace(key, Rate{now, 0}).first;
    }
    Rate& r = it->second;
    if (now - r.start >= limits_.window) {
        r.start = now;
        // Restarts at 1, since this request belongs to the new window.
        r.count = 1;
    } else if (r.count != UINT32_MAX) {
        // The count stays at its maximum; wrapping to 0 would admit the client again.
        ++r.count;
    }
    return r.count <= limits_.per_window;
}

std::size_t RateTable::size() const {
    PoisonLock lock(mu_);
    return table_.size();
}

// Requires one Content-Length made of digits alone: no sign, no list, no empty value. Leading
// zeros pass, so "005" is 5. The error texts tell the cases apart, but serve answers each with the
// same 400.
types::Result<std::uint64_t, std::string> body_length(std::string_view head) {
    const auto lines = split_lines(head);
    std::optional<std::uint64_t> length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return types::fail(std::string("invalid header"));
        const std::string_view name = line.substr(0, colon);
        if (iequals(name, "content-length")) {
            if (length) return types::fail(std::string("duplicate content length"));
            const std::string_view v = trim(line.substr(colon + 1));
            if (v.empty()) return types::fail(std::string("invalid content length"));
            std::uint64_t n = 0;
            for (char c : v) {
                if (c < '0' || c > '9') return types::fail(std::string("invalid content length"));
                const auto d = static_cast<std::uint64_t>(c - '0');
                // Tested before multiplying, as the product itself would wrap. At n =
                // 1844674407370955161 a digit 5 gives exactly UINT64_MAX and passes; a 6 lowers
                // the bound to 1844674407370955160 and is refused.
                if (n > (UINT64_MAX - d) / 10)
                    return types::fail(std::string("number too large to fit in target type"));
                n = n * 10 + d;
            }
            length = n;
        } else if (iequals(name, "transfer-encoding")) {
            return types::fail(std::string("chunked bodies unsupported"));
        }
    }
    if (!length) return types::fail(std::string("content length required"));
    return *length;
}

// An IPv4-mapped IPv6 address is reported as plain IPv4, so a client has the same key on either
// kind of listener. Other families leave the result at its defaults.
PeerAddress peer_address(const sockaddr_storage& address) {
    PeerAddress peer;
    char buf[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (address.ss_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
            ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
            peer.ip = buf;
            peer.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
            return peer;
        }
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    } else {
        return peer;
    }
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    peer.ip = buf;
    // In host order the first octet is the top byte, so every address starting with 127 counts as
    // loopback.
    peer.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return peer;
}

// The forwarding header is looked at only when the proxy setting is on and the connection comes
// from this machine; otherwise the key is the peer's own address.
std::string client_key(std::string_view head, const std::string& peer_ip, bool peer_loopback, bool trust_proxy) {
    if (trust_proxy && peer_loopback) {
        const auto lines = split_lines(head);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t colon = lines[i].find(':');
            if (colon == std::string_view::npos) continue;
            if (!iequals(trim(lines[i].substr(0, colon)), "x-forwarded-for")) continue;
            std::string_view value = lines[i].substr(colon + 1);
            // Proxies append to this list, so the last entry is the one the nearest proxy added:
            // "a, b" gives "b".
            const std::size_t comma = value.rfind(',');
            if (comma != std::string_view::npos) value = value.substr(comma + 1);
            // The prefix keeps a forwarded address apart from the same address connecting
            // directly. An entry that does not parse falls back to the peer address.
            if (auto ip = normal_ip(trim(value))) return "fwd:" + *ip;
            break;
        }
    }
    return peer_ip;
}

std::string http_response(int status, std::string_view body) {
    std::string_view reason = "Error";
    switch (status) {
        case 200: reason = "OK"; break;
        case 204: reason = "No Content"; break;
        case 400: reason = "Bad Request"; break;
        case 403: reason = "Forbidden"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 429: reason = "Too Many Requests"; break;
        default: break;
    }
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: application/json; charset=utf-8\r\n";
    // The body's size in bytes, not characters.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Access-Control-Allow-Headers: content-type\r\n";
    out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    out += "Connection: close\r\n";
    // The second line break ends the head, so this has to stay the last header.
    out += "Cache-Control: no-store\r\n\r\n";
    out += body;
    return out;
}

// Makes one receive of at most `max` bytes, waiting no longer than what is left until the
// deadline. A result of 0 means the peer has closed its side; callers treat it as truncation.
types::Result<std::size_t, std::string> read_before(int fd, char* buf, std::size_t max, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return types::fail(std::string("request deadline expired"));
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // A remainder such as 400 ns rounds down to 0, and a zero SO_RCVTIMEO means waiting without
    // limit.
    if (left < std::chrono::microseconds(1)) left = std::chrono::microseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        const ssize_t n = ::recv(fd, buf, max, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // An expired receive timeout ends here too, as EAGAIN.
        return types::fail(os_text(errno));
    }
}

// send may take only part of the data, so the rest is sent again until nothing is left.
types::Result<void, std::string> write_http(int fd, int status, std::string_view body) {
    const std::string all = http_response(status, body);
    std::string_view rest = all;
    while (!rest.empty()) {
        // With MSG_NOSIGNAL a peer that has gone away gives EPIPE here instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(os_text(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void spawn_mobile(LightApiStart start) { run_mobile(std::move(start), MobileOptions{}); }

// Blocks until the stop is requested, or returns right after logging when the address cannot be
// bound; no worker has been started then.
void run_mobile(LightApiStart start, const MobileOptions& options) {
    NodeState& state = *start.state;
    auto bound = rpc::bind_listener(start.listen);
    if (!bound) return log_at(state, LogLevel::Error, "mobile bind " + start.listen + ": " + bound.error());
    const int lfd = *bound;
    struct CloseListener {
        int fd;
        ~CloseListener() { ::close(fd); }
    } close_listener{lfd};
    log_at(state, LogLevel::Info, "mobile API listening on " + start.listen);

    auto ctx = std::make_shared<Context>();
    ctx->limits = options.limits;
    ctx->queue.cap = options.limits.queue;
    ctx->rates = std::make_shared<RateTable>(state.clocks, options.limits);
    ctx->trust_proxy = start.trust_loopback_proxy;
    ctx->methods.shutdown = start.shutdown;
    // Moved last, because the lines above still read `start`; from here on it is reached through
    // the context.
    ctx->start = std::move(start);
    Shutdown& stop = *ctx->start.shutdown;
    for (std::size_t i = 0; i < ctx->limits.workers; ++i) {
        // The lambda copies the shared_ptr, so the context stays valid for workers that outlast
        // this function.
        ctx->start.workers->spawn("mobile worker", [ctx] { connection_pool(ctx); });
    }
    if (options.on_listening) options.on_listening(rpc::bound_port(lfd));

    // On return the queue closes before the listener does. Workers leave once the stop is
    // requested, so without this the sockets still queued would stay open.
    struct CloseQueue {
        Queue& q;
        ~CloseQueue() { q.close(); }
    } close_queue{ctx->queue};
    while (!stop.requested()) {
        // SOCK_CLOEXEC keeps the client's socket out of programs the process may execute.
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These three only mean that nobody is waiting or a signal came in, so they are not
            // logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log_at(state, LogLevel::Warn, "mobile accept: " + os_text(errno));
            }
            if (rpc::wait_acceptable(lfd, stop, ctx->limits.accept_poll)) return;
            continue;
        }
        // The stop may come while a connection is being accepted; that socket is closed here and
        // not queued.
        if (stop.requested()) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
        // With the queue full the client is dropped without an HTTP answer, so the acceptor never
        // waits for a worker.
        if (!ctx->queue.offer(Queued{fd, Clock::now()})) ::close(fd);
    }
}

}  // namespace node::mobile
