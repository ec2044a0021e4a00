/*
 * Turns a text target into a connected, blocking TCP stream, either directly or through a SOCKS5
 * proxy. connect_peer_via picks the route; on the direct one, connect_direct has resolve list the
 * socket addresses and hands them one at a time to connect_one until one connects. Two limits
 * bound these attempts, one for each address and one for the whole list, and a stop flag, when
 * given, is looked at between attempts and while a connect is pending. parse_proxy_cfg makes the
 * proxy setting that decides whether a failed proxy may be followed by a direct dial.
 */
#include "p2p/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "codec/try.h"
#include "p2p/address.h"
#include "types/utf8.h"

namespace p2p {

using types::Result;

namespace {

// One address in the form the socket calls take: storage wide enough for IPv4 or IPv6, with len
// the number of bytes in use. connect_one reads the family back from the storage.
struct Resolved {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The storage starts zeroed, so the IPv6 flow and scope fields, not set here, stay 0. The port
// goes through htons because a socket address holds it in network byte order: 80 is stored as the
// bytes 0, 80.
Resolved from_literal(const SocketAddr& sa) {
    Resolved r;
    if (const auto* v4 = std::get_if<Ipv4>(&sa.ip)) {
        auto* in = reinterpret_cast<sockaddr_in*>(&r.addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(sa.port);
        std::memcpy(&in->sin_addr, v4->octets.data(), 4);
        r.len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(sa.port);
        std::memcpy(&in6->sin6_addr, std::get<Ipv6>(sa.ip).octets.data(), 16);
        r.len = sizeof(sockaddr_in6);
    }
    return r;
}

Result<std::vector<Resolved>, NetError> resolve(std::string_view target) {
    // A target that parses as a literal returns here with one entry and no call to the system
    // resolver.
    if (const auto sa = parse_socket_addr(target)) return std::vector<Resolved>{from_literal(*sa)};
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return types::fail(NetError::invalid_input("invalid socket address"));
    std::string host(target.substr(0, colon));
    const std::string_view port_text = target.substr(colon + 1);
    unsigned port = 0;
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check:
    // 65536 passes the loop and is refused after it, 123456 is refused for its length. An empty
    // port, as in "host:", is refused too.
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (const char c : port_text) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || port > 65535) return types::fail(NetError::invalid_input("invalid port value"));
    // A bracketed name is looked up without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type, which would
    // repeat dial attempts and raise resolve_count.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        std::string text = "failed to lookup address information: ";
        text.append(::gai_strerror(rc));
        return types::fail(NetError::other(std::move(text)));
    }
    std::vector<Resolved> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // The copy below must fit a sockaddr_storage, so a longer entry is passed over.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Resolved r;
        std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
        r.len = ai->ai_addrlen;
        out.push_back(r);
    }
    ::freeaddrinfo(list);
    return out;
}

// How often a pending connect looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{50};
// A name with many addresses gets one time-out per address, but the whole
// dial never takes longer than this many time-outs.
constexpr unsigned kDialTotalTimeouts = 2;

Result<TcpStream, NetError> connect_one(const Resolved& r, std::chrono::milliseconds timeout,
                                        const std::atomic<bool>* stop) {
    // Non-blocking, so that connect returns at once and the waiting is done in poll, where the
    // deadline and the stop flag can end it.
    const int fd = ::socket(r.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return types::fail(NetError::from_errno(errno));
    TcpStream s(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&r.addr), r.len) != 0) {
        // EINPROGRESS is the usual answer here, and after EINTR the connection also goes on being
        // set up in the background, so both are waited for. A connect that succeeds at once skips
        // the wait.
        if (errno != EINPROGRESS && errno != EINTR) return types::fail(NetError::from_errno(errno));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return types::fail(NetError{NetErrorKind::timed_out, "connection timed out", 0});
            if (stop != nullptr && stop->load()) return types::fail(NetError::other("shutting down"));
            // With 5000 ms left, a dial with a stop flag waits 50 ms at a time and one without
            // waits the full 5000. The 60-second cap keeps the value within poll's int; a slice
            // that runs out only leads round the loop to the deadline check.
            const auto slice = stop != nullptr ? std::min(left.count(), kStopPoll.count()) : left.count();
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(slice, 60'000)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return types::fail(NetError::from_errno(errno));
            }
            if (n == 0) continue;
            // poll also wakes for a connect that failed, so being ready does not mean being
            // connected. SO_ERROR holds the outcome, 0 for success.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return types::fail(NetError::from_errno(errno));
            if (err != 0) return types::fail(NetError::from_errno(err));
            break;
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return types::fail(NetError::from_errno(errno));
    return s;
}

}  // namespace

Result<TcpStream, NetError> connect_direct(std::string_view target, std::uint64_t timeout_ms,
                                           const std::atomic<bool>* stop) {
    if (timeout_ms == 0) return types::fail(NetError::invalid_input("cannot set a 0 duration timeout"));
    CODEC_ASSIGN(const std::vector<Resolved> addrs, resolve(target));
    if (addrs.empty()) {
        return types::fail(NetError{NetErrorKind::not_found, std::string(target) + " did not accept a connection", 0});
    }
    // The 24-hour cap keeps a huge timeout_ms from overflowing the signed count or the
    // multiplication below.
    const std::chrono::milliseconds timeout(
        static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(timeout_ms, 24ull * 3600 * 1000)));
    NetError last;
    // With a time-out of 5000 ms the list gets 10000 ms. If the first two addresses stay silent
    // they use it up, the second getting only what is left, and a third is not tried.
    const auto deadline = std::chrono::steady_clock::now() + timeout * kDialTotalTimeouts;
    for (const Resolved& r : addrs) {
        if (stop != nullptr && stop->load()) return types::fail(NetError::other("shutting down"));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The error of an earlier attempt says more than a plain time-out, so it is kept when
            // there is one.
            if (last.text.empty()) last = NetError{NetErrorKind::timed_out, "connection timed out", 0};
            break;
        }
        auto s = connect_one(r, std::min(timeout, left), stop);
        if (!s) {
            // A stop during the attempt lands here as an ordinary error; the check at the top of
            // the loop then ends the dial, or the loop runs out and returns this same error.
            last = std::move(s).error();
            continue;
        }
        // The stream gets the full time-out, not the shortened remainder its connect may have had.
        CV_TRY(s->set_read_timeout(timeout));
        CV_TRY(s->set_write_timeout(timeout));
        CV_TRY(s->set_nodelay(true));
        return std::move(*s);
    }
    return types::fail(std::move(last));
}

Result<Dialed, NetError> connect_peer_via(std::string_view target, std::uint64_t timeout_ms,
                                          const std::optional<SocksProxy>& proxy, const std::atomic<bool>* stop) {
    // This branch returns in every case, so under lockdown a failed proxy cannot lead to the
    // direct dial at the end.
    if (privacy_lockdown_enabled()) {
        if (!proxy) {
            return types::fail(
                NetError{NetErrorKind::permission_denied, "outbound P2P requires SOCKS5; no proxy configured", 0});
        }
        CODEC_ASSIGN(TcpStream s, proxy->connect(target, timeout_ms, stop));
        return Dialed{std::move(s), true};
    }
    const bool onion = target.find(".onion") != std::string_view::npos;
    if (proxy) {
        auto s = proxy->connect(target, timeout_ms, stop);
        if (s) return Dialed{std::move(*s), true};
        // A proxy the user chose is never bypassed.
        if (onion || proxy->explicit_setting) return types::fail(std::move(s).error());
    } else if (onion) {
        return types::fail(NetError{NetErrorKind::addr_not_available, "onion destinations require SOCKS5", 0});
    }
    // connect_direct starts its own clock, so time spent on a failed proxy is not taken off.
    CODEC_ASSIGN(TcpStream s, connect_direct(target, timeout_ms, stop));
    return Dialed{std::move(s), false};
}

Result<std::size_t, NetError> resolve_count(std::string_view target) {
    CODEC_ASSIGN(const std::vector<Resolved> addrs, resolve(target));
    return addrs.size();
}

// An error means an endpoint that did not parse; a result holding an empty optional means that no
// proxy is to be used.
Result<std::optional<SocksProxy>, NetError> parse_proxy_cfg(std::optional<std::string_view> text) {
    const std::string_view t = text ? types::trim_white_space(*text) : std::string_view();
    if (t.empty()) return std::optional<SocksProxy>(SocksProxy{std::string(kDefaultProxy), false});
    if (t == "off" || t == "none" || t == "clearnet") return std::optional<SocksProxy>();
    CODEC_ASSIGN(SocksProxy p, SocksProxy::parse(t));
    return std::optional<SocksProxy>(std::move(p));
}

}  // namespace p2p
