/*
 * Carries a call from an address string to a JSON value. rpc() drives the steps in a fixed order:
 * the address is parsed and held to loopback before a socket exists, the connection is made in
 * non-blocking mode, and the socket is then switched to blocking mode with timeouts for the
 * exchange. The helpers share no state; they pass the descriptor along and report failures as
 * Error values, either a kind of the till's own or an errno code. Size and UTF-8 are judged on the
 * whole reply before it is parsed.
 */
#include "till/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "till/files.h"
#include "types/utf8.h"

namespace till {

namespace {

using K = ErrorKind;
using codec::json::Value;

types::Unexpected<Error> fail(ErrorKind kind) { return types::fail(Error::of(kind)); }
types::Unexpected<Error> fail_os(int code) { return types::fail(Error::os(code)); }

// Five digits at most keep the sum within 99,999, so it cannot overflow before the range check:
// "70000" reaches 70,000 and is refused there. Leading zeros pass, "00080" being 80, and so does
// port 0; signs and blanks do not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65'535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The test for empty text is needed because all_of is true of an empty range.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits into whole seconds and the remaining microseconds, which must stay below 1,000,000: 1,500
// ms becomes 1 s and 500,000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice; -1 means nothing is held.
struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Expects a non-blocking descriptor, otherwise connect() itself could wait past the limit. The
// deadline is fixed once on the steady clock, so interrupted polls do not extend it and changes of
// the wall clock do not matter.
types::Result<void, Error> connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return {};
    // An interrupted connect goes on in the background just as one in progress does, so both are
    // waited for with poll() instead of calling connect() again.
    if (errno != EINPROGRESS && errno != EINTR) return fail_os(errno);
    while (true) {
        // The cast drops fractions, so less than one millisecond left already counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(K::ConnectTimedOut);
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (rc == 0) return fail(K::ConnectTimedOut);
        // poll() reports a failed attempt as ready too. Only SO_ERROR tells a connection from a
        // refusal, and its value is the errno code to report.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail_os(errno);
        if (so_error != 0) return fail_os(so_error);
        return {};
    }
}

// send() may take only part of the bytes, so the loop goes on from the count already sent.
// MSG_NOSIGNAL turns a connection closed by the node into an EPIPE error where SIGPIPE would end
// the program.
types::Result<void, Error> send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail(K::WriteZero);
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// Up to and including the first line feed, or to the end of the stream,
// but never more than one byte past the limit.
types::Result<std::string, Error> read_reply(int fd) {
    std::string reply;
    char chunk[READ_CHUNK];
    while (reply.size() <= MAX_REPLY_BYTES) {
        // Asks for one byte beyond the limit at most, so a reply of MAX_REPLY_BYTES + 1 bytes
        // shows the caller that the limit was passed. The loop condition keeps this at 1 or more,
        // so a return of 0 from recv() can only mean the end of the stream.
        const std::size_t want = std::min(sizeof chunk, MAX_REPLY_BYTES + 1 - reply.size());
        const ssize_t n = ::recv(fd, chunk, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        const char* end = chunk + n;
        const char* nl = std::find(static_cast<const char*>(chunk), end, '\n');
        // Bytes after the line feed are dropped; the connection is not read again.
        if (nl != end) {
            reply.append(chunk, static_cast<std::size_t>(nl - chunk) + 1);
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    return reply;
}

}  // namespace

types::Result<SocketAddress, Error> parse_rpc_address(std::string_view text) {
    SocketAddress out;
    if (text.starts_with('[')) {
        // In "[::1]:80" the bracket is at index 4, so the host is the 3 characters from index 1
        // and the port starts at index 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return fail(K::BadSocketAddress);
        std::string_view host = text.substr(1, close - 1);
        const auto port = parse_port(text.substr(close + 2));
        if (!port) return fail(K::BadSocketAddress);
        std::uint32_t scope = 0;
        if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            const std::string_view zone = host.substr(pct + 1);
            // Ten digits are enough for any 32-bit number and too few to overflow strtoull; the
            // comparison below then refuses values above UINT32_MAX.
            if (!all_digits(zone) || zone.size() > 10) return fail(K::BadSocketAddress);
            const unsigned long long z = std::strtoull(std::string(zone).c_str(), nullptr, 10);
            if (z > UINT32_MAX) return fail(K::BadSocketAddress);
            scope = static_cast<std::uint32_t>(z);
            host = host.substr(0, pct);
        }
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(*port);
        v6.sin6_scope_id = scope;
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6.sin6_addr) != 1) return fail(K::BadSocketAddress);
        if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return fail(K::NotLoopback);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
        return out;
    }
    // An IPv6 address without brackets also gets this far, but what stands before its last colon
    // fails the IPv4 parse below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(K::BadSocketAddress);
    const std::string host(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return fail(K::BadSocketAddress);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    // inet_pton takes the four-part dotted form only: no shorthand, no
    // octal, no host names.
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return fail(K::BadSocketAddress);
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) return fail(K::NotLoopback);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
}

std::string request_line(std::string_view method, const Value& params, const std::optional<std::string>& token) {
    // A sorted tree writes its members in name order: auth, id, method, params.
    Value request = Value::object();
    if (token) request.add_member("auth", Value::string(*token));
    // The id can be constant because each connection carries a single request; rpc() does not look
    // at the id of the reply.
    request.add_member("id", Value::u64(1));
    request.add_member("method", Value::string(std::string(method)));
    request.add_member("params", params);
    std::string line = codec::json::to_text(request);
    line += '\n';
    return line;
}

std::optional<std::string> token_from_environment() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) the till runs on one thread.
    const char* value = std::getenv("CV_RPC_TOKEN");
    // Unset, empty and malformed values end alike: the request goes out without "auth" and no
    // error is raised here.
    if (value == nullptr) return std::nullopt;
    std::string token(value);
    if (token.empty() || !types::is_valid_utf8(token)) return std::nullopt;
    return token;
}

types::Result<Value, Error> rpc(std::string_view address, std::string_view method, const Value& params,
                                const RpcLimits& limits) {
    auto target = parse_rpc_address(address);
    if (!target) return types::fail(std::move(target).error());

    Socket sock;
    sock.fd = ::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd < 0) return fail_os(errno);
    CV_TRY(connect_within(sock.fd, *target, limits.connect));
    // Back to blocking mode, since the timeouts below act only on blocking calls. Left
    // non-blocking, recv() would fail with EAGAIN whenever the reply had not yet arrived. A
    // timeout that runs out also shows as EAGAIN and is returned as an OS error.
    const int flags = ::fcntl(sock.fd, F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail_os(errno);
    const timeval tv = to_timeval(limits.io);
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return fail_os(errno);
    }

    CV_TRY(send_all(sock.fd, request_line(method, params, token_from_environment())));
    auto reply = read_reply(sock.fd);
    ::close(sock.fd);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    sock.fd = -1;
    if (!reply) return types::fail(std::move(reply).error());
    if (!types::is_valid_utf8(*reply)) return fail(K::NotUtf8);
    if (reply->size() > MAX_REPLY_BYTES) return fail(K::ResponseTooLarge);

    auto parsed = codec::json::parse_value(*reply);
    if (!parsed) return types::fail(Error::of(K::Json, parsed.error().message()));
    // Gives back up to 16 MiB of text, which is no longer needed once the tree is built.
    reply->clear();
    reply->shrink_to_fit();
    // A null "error" counts as none. A real one wins over any "result", and its content is not
    // passed on.
    if (const Value* error = parsed->find("error"); error != nullptr && !error->is_null()) return fail(K::NodeRefused);
    const Value* result = parsed->find("result");
    if (result == nullptr) return fail(K::MissingResult);
    // The reply is this function's own: its result is moved out rather than
    // copied, a page of blocks being up to 16 MiB of tree.
    return std::move(const_cast<Value&>(*result));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

}  // namespace till
