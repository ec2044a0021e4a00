/*
 * Asks a running node for its status over TCP and turns the one-line JSON reply into a NodeStatus.
 * The pinned genesis comes first, then the address is resolved, the socket connected under a
 * time-out, the fixed request sent and one line read. The reply's heights are used only after its
 * genesis has matched the pinned one. The first step that fails ends the query with an Error, and
 * the two owner structs release the socket and the address list on those early returns. run_status
 * picks the address and prints the result.
 */
#include "vevozev/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "vevozev/files.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

constexpr std::string_view REQUEST = "{\"method\":\"status\",\"params\":{},\"id\":1}\n";
// Stops the build if an edit changes the request's length, for instance by losing the newline that
// ends it.
static_assert(REQUEST.size() == 39);
constexpr std::size_t READ_BUFFER = 8192;

// Owns a descriptor, with -1 for none, so every early return in status closes it. Copying is
// deleted because two owners would close the same number twice.
struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Gives the list allocated by getaddrinfo the same single ownership.
struct AddrInfo {
    addrinfo* list = nullptr;
    AddrInfo() = default;
    AddrInfo(const AddrInfo&) = delete;
    AddrInfo& operator=(const AddrInfo&) = delete;
    ~AddrInfo() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

// Clamps before multiplying so the result fits an int: 5 gives 5000, and anything above 2147483
// seconds gives 2147483000.
int timeout_ms(std::uint64_t secs) {
    constexpr std::uint64_t MAX_SECS = static_cast<std::uint64_t>(INT_MAX) / 1000;
    return static_cast<int>(std::min(secs, MAX_SECS) * 1000);
}

// A literal socket address first (no resolver involved), else host and port
// split at the last ":" and resolved. Only the first answer is used.
types::Result<sockaddr_storage, Error> resolve(const std::string& address, socklen_t& length) {
    const auto cannot = [&](std::string cause) {
        return types::fail(Error::of("cannot resolve " + address).caused_by(std::move(cause)));
    };
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:17881" gives "[::1]" and
    // "17881".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return cannot("invalid socket address");
    std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number in range. "80x" stops before the end, "70000" exceeds 65535,
    // and a value too big for unsigned sets ec.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        return cannot("invalid port value");
    }
    bool literal_v6 = false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // The brackets only separate address and port, and getaddrinfo expects the address without
        // them.
        host = host.substr(1, host.size() - 2);
        literal_v6 = true;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST forbids name lookups, so this first call can succeed only for a literal
    // address.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = literal_v6 ? AF_INET6 : AF_INET;
    AddrInfo found;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list);
    if (rc != 0) {
        // Bracketed text is not a host name, so it gets no second try through the resolver.
        if (literal_v6) return cannot(::gai_strerror(rc));
        hints.ai_flags = AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        // The list pointer can be reused because the failed first call left no list to free.
        // AF_UNSPEC now allows either address family.
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list);
        // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts.
        if (rc != 0) return cannot(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
    }
    if (found.list == nullptr) return types::fail(Error::of(address + " resolved to nothing"));
    sockaddr_storage out{};
    length = found.list->ai_addrlen;
    // The address is copied out because the list is freed on return. sockaddr_storage is large
    // enough for either family, and length says how many of its bytes count.
    std::memcpy(&out, found.list->ai_addr, found.list->ai_addrlen);
    return out;
}

// Connects in non-blocking mode and waits with poll, because a blocking connect would last as long
// as the system's own limit. On failure the descriptor may be left non-blocking, so the caller
// should close it, as status does.
types::Result<void, Error> connect_within(int fd, const sockaddr_storage& addr, socklen_t length, std::uint64_t secs,
                                          const std::string& address) {
    const auto no_node = [&](std::string cause) {
        return types::fail(
            Error::of("no node answering at " + address + ". Is it running, and is --rpc-listen set to this address?")
                .caused_by(std::move(cause)));
    };
    if (secs == 0) return no_node("cannot set a 0 duration timeout");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return no_node(os_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Any
        // other error is final.
        if (errno != EINPROGRESS) return no_node(os_error_text(errno));
        pollfd p{fd, POLLOUT, 0};
        int rc = 0;
        do {
            rc = ::poll(&p, 1, timeout_ms(secs));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return no_node(os_error_text(ETIMEDOUT));
        if (rc < 0) return no_node(os_error_text(errno));
        // The socket also becomes writable when the attempt fails, so SO_ERROR has to tell success
        // (0) from an error such as ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return no_node(os_error_text(errno));
        if (so_error != 0) return no_node(os_error_text(so_error));
    }
    // Blocking mode must be restored, since the send and receive time-outs set later act on
    // blocking calls. A non-blocking send could return EAGAIN at once and be reported as a
    // time-out.
    if (::fcntl(fd, F_SETFL, flags) < 0) return no_node(os_error_text(errno));
    return {};
}

// Up to and including the first newline, at most RPC_REPLY_CAP bytes. Each
// read waits at most the socket time-out, and the whole reply at most the
// same time again, so a peer that trickles a byte at a time cannot hold the
// command for a million time-outs.
types::Result<std::vector<std::uint8_t>, Error> read_reply_line(int fd, std::uint64_t secs,
                                                                const std::string& address) {
    const auto failed = [&](std::string cause) {
        return types::fail(
            Error::of("no node answering at " + address + ": RPC read failed").caused_by(std::move(cause)));
    };
    // A steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms(secs));
    std::vector<std::uint8_t> line;
    std::vector<std::uint8_t> buffer(READ_BUFFER);
    while (line.size() < RPC_REPLY_CAP) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return failed(os_error_text(ETIMEDOUT));
        pollfd p{fd, POLLIN, 0};
        // The cast drops fractions, so 0.4 ms left would become 0 and poll would not wait at all.
        // Adding 1 rounds up, and the test at the top of the loop still enforces the deadline.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return failed(os_error_text(errno));
        }
        if (rc == 0) return failed(os_error_text(ETIMEDOUT));
        // Asking for no more than the room left keeps the line from growing past the cap.
        const std::size_t want = std::min(buffer.size(), RPC_REPLY_CAP - line.size());
        // Peek first so nothing past the newline is consumed: the reply ends there.
        const ssize_t n = ::recv(fd, buffer.data(), want, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN is how an expired receive time-out shows up on a blocking socket, so it is
            // reported as a time-out.
            return failed(os_error_text(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
        }
        // The peer has closed the connection. What arrived so far is kept even without a newline,
        // and the JSON parser judges it.
        if (n == 0) break;
        const auto* begin = buffer.data();
        const auto* nl = std::find(begin, begin + n, std::uint8_t{'\n'});
        // Counts the newline itself. If "{}\nxy" is peeked, the newline is at index 2, so 3 bytes
        // are taken and "xy" stays unread.
        const std::size_t take =
            nl == begin + n ? static_cast<std::size_t>(n) : static_cast<std::size_t>(nl - begin) + 1;
        const ssize_t got = ::recv(fd, buffer.data(), take, 0);
        // The peek has just seen data, so an end of stream at this point is treated as a reset
        // connection.
        if (got <= 0) return failed(os_error_text(got < 0 ? errno : ECONNRESET));
        line.insert(line.end(), begin, begin + got);
        if (line.back() == '\n') break;
    }
    if (line.empty()) {
        return types::fail(Error::of("no node answering at " + address + ": RPC connection closed without a reply"));
    }
    return line;
}

// A value of any other kind counts as absent, which lets the caller try another member or leave
// the field unset.
std::optional<std::uint64_t> non_negative(const codec::json::Value* v) {
    if (v != nullptr && v->kind() == codec::json::Kind::u64) return v->as_u64();
    return std::nullopt;
}

// Writes null for an unset value, so the key already written has a value and the object keeps the
// same members in every reply.
void put_optional(codec::json::Writer<codec::StringSink>& w, const std::optional<std::uint64_t>& v) {
    if (v) {
        (void)w.u64(*v);
    } else {
        (void)w.null();
    }
}

}  // namespace

std::string default_rpc_address(types::NetworkId network) {
    return "127.0.0.1:" + std::to_string(17881 + static_cast<unsigned>(network));
}

types::Result<NodeStatus, Error> status(types::NetworkId network, const std::string& address,
                                        std::uint64_t timeout_secs) {
    // Needs no node, so a failure here is reported before any connection is attempted.
    auto pinned = pinned_genesis(network);
    if (!pinned) return types::fail(std::move(pinned).error());

    socklen_t length = 0;
    auto addr = resolve(address, length);
    if (!addr) return types::fail(std::move(addr).error());

    Socket sock;
    sock.fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
        return types::fail(
            Error::of("no node answering at " + address + ". Is it running, and is --rpc-listen set to this address?")
                .caused_by(os_error_text(errno)));
    }
    // Must come before the time-outs and the request: on success the socket is connected and
    // blocking again.
    CV_TRY(connect_within(sock.fd, *addr, length, timeout_secs, address));

    timeval tv{};
    // Going through timeout_ms applies the same cap as the other waits, so at most 2147483 seconds
    // are set.
    tv.tv_sec = static_cast<time_t>(timeout_ms(timeout_secs) / 1000);
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return types::fail(Error::of(os_error_text(errno)));
    }

    std::size_t sent = 0;
    while (sent < REQUEST.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the node has closed would raise SIGPIPE,
        // which by default ends the process. With it the call fails with EPIPE. A short write
        // moves sent forward and the loop sends the rest.
        const ssize_t n = ::send(sock.fd, REQUEST.data() + sent, REQUEST.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EPIPE stands in. EAGAIN means the send time-out ran
            // out.
            const int e = n < 0 ? errno : EPIPE;
            return types::fail(Error::of("no node answering at " + address + ": RPC write failed")
                                   .caused_by(os_error_text(e == EAGAIN ? ETIMEDOUT : e)));
        }
        sent += static_cast<std::size_t>(n);
    }

    auto line = read_reply_line(sock.fd, timeout_secs, address);
    if (!line) return types::fail(std::move(line).error());
    auto reply = codec::json::parse_value(std::span<const std::uint8_t>(*line));
    if (!reply) return types::fail(Error::of("the node's reply was not JSON").caused_by(reply.error().message()));

    // A null error member counts as no error, so {"error":null,"result":{}} goes on to the result.
    if (const auto* error = reply->find("error"); error != nullptr && !error->is_null()) {
        return types::fail(Error::of("node refused status: " + codec::json::to_text(*error)));
    }
    const codec::json::Value* result = reply->find("result");
    if (result == nullptr) return types::fail(Error::of("reply had no result"));

    const codec::json::Value* genesis = result->find("genesis");
    const std::string node_genesis =
        genesis != nullptr && genesis->kind() == codec::json::Kind::string ? genesis->as_string() : std::string();
    // Tested before any height is read, since heights of another chain say nothing about this one.
    // A genesis that is missing or not a string is compared as empty text and refused as well.
    if (node_genesis != *pinned) {
        return types::fail(Error::of("the node at " + address + " is on a different chain: genesis " +
                                     short_text(node_genesis) + " where this build expects " + short_text(*pinned)));
    }

    NodeStatus s;
    s.network = std::string(types::fmt(network));
    if (auto blocks = non_negative(result->find("blocks"))) {
        // Heights start at 0, so 101 blocks mean a tip at 100. Zero is handled apart because
        // subtracting 1 would wrap around. When both members are present, blocks wins over
        // tip_height.
        s.tip_height = *blocks == 0 ? 0 : *blocks - 1;
    } else if (auto tip = non_negative(result->find("tip_height"))) {
        s.tip_height = *tip;
    } else {
        return types::fail(Error::of("reply carried no height"));
    }
    // Any non-negative integer is the node's word, 0 included: shown as null
    // it would read as a member the node left out.
    s.best_peer_height = non_negative(result->find("best_peer_height"));
    if (const auto* peers = result->find("peers"); peers != nullptr) {
        // peers may be a count or a list, and a list is reduced to its length. Any other kind
        // leaves the field unset.
        if (peers->kind() == codec::json::Kind::u64) {
            s.peers = peers->as_u64();
        } else if (peers->is_array()) {
            s.peers = peers->elements().size();
        }
    }
    if (const auto* loading = result->find("loading");
        loading != nullptr && loading->kind() == codec::json::Kind::boolean) {
        s.loading = loading->as_bool();
    }
    // A best peer at 120 and a tip at 100 give 20. A peer behind the node gives 0 instead of a
    // wrapped difference, and without a best peer the lag stays unset.
    if (s.best_peer_height) s.lag = *s.best_peer_height > s.tip_height ? *s.best_peer_height - s.tip_height : 0;
    return s;
}

types::Result<std::uint8_t, Error> run_status(types::NetworkId network, const std::optional<std::string>& rpc,
                                              std::uint64_t timeout_secs, bool json, std::ostream& out) {
    // An address given by the caller is used as it stands; the network still decides which genesis
    // is expected there.
    const std::string address = rpc ? *rpc : default_rpc_address(network);
    auto s = status(network, address, timeout_secs);
    if (!s) return types::fail(std::move(s).error());
    if (json) {
        std::string text;
        codec::StringSink sink(text);
        codec::json::Writer w(sink, codec::json::Layout::pretty);
        (void)w.begin_object();
        (void)w.key("network");
        (void)w.string(s->network);
        (void)w.key("tip_height");
        (void)w.u64(s->tip_height);
        (void)w.key("best_peer_height");
        put_optional(w, s->best_peer_height);
        (void)w.key("peers");
        put_optional(w, s->peers);
        (void)w.key("loading");
        (void)w.boolean(s->loading);
        (void)w.key("lag");
        put_optional(w, s->lag);
        (void)w.end_object();
        out << text << '\n';
        // Status 0 means that a node on the expected chain answered. Lag, a lack of peers or
        // loading do not change it.
        return std::uint8_t{0};
    }
    out << "node at " << address << " \xC2\xB7 " << s->network << " \xC2\xB7 genesis matches this build\n";
    out << "  tip        " << s->tip_height << '\n';
    const auto& best = s->best_peer_height;
    const auto& lag = s->lag;  // set whenever best is
    // Unset values leave out their line in the text form, where the JSON form writes null.
    if (best && lag) out << "  best peer  " << *best << "  (" << *lag << " behind)\n";
    if (const auto& peers = s->peers) {
        out << "  peers      " << *peers;
        if (*peers == 0) out << "  \xE2\x80\x94 mining alone risks a private fork";
        out << '\n';
    }
    if (s->loading) out << "  loading    still verifying its saved chain\n";
    return std::uint8_t{0};
}

}  // namespace vevozev
