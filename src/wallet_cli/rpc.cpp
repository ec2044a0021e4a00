// The wallet program's side of the node RPC: one request line, one reply
// line, one connection per call. The only failure that starts with "node
// error:" is the node's own refusal; the send command tells a refused
// payment from a missing answer by it.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "codec/io/io_error.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "types/utf8.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

using codec::json::Value;

namespace {

// The project's one text for a failed system call: "Connection refused (os error 111)".
std::string os_text(int error) { return codec::IoError::from_errno(error).message(); }

// "host:port" split at its last colon; "[v6]:port" loses its brackets.
bool split_address(std::string_view addr, std::string& host, std::string& port) {
    // Splitting at the last colon keeps the colons of an IPv6 host together: "[::1]:9000" gives
    // host "::1" and port "9000". An address with no colon, or with nothing after it, is refused.
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = addr.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host.assign(h);
    port.assign(addr.substr(colon + 1));
    return !port.empty();
}

// The limit applies to each single receive or send, not to a whole call, so a reply that keeps
// arriving in pieces may take longer in total. Zero seconds means no limit.
types::Result<void, CliError> set_timeout(int fd, int option, unsigned seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return types::fail(CliError::of(os_text(errno)));
    return {};
}

// Owns the list from getaddrinfo, so each way out of open frees it once. Copying is deleted
// because two owners would free the same list twice.
struct AddrList {
    addrinfo* list = nullptr;
    AddrList() = default;
    AddrList(const AddrList&) = delete;
    AddrList& operator=(const AddrList&) = delete;
    ~AddrList() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

}  // namespace

// --- the connection ---------------------------------------------------------------

RpcConnection::RpcConnection(RpcConnection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), buffer(std::move(other.buffer)), start(other.start), end(other.end) {}

// The descriptor held so far is closed first, or it would leak, and the source is left with -1 so
// that its destructor closes nothing. Without the self-check, a self-move would close the
// descriptor and then keep its number.
RpcConnection& RpcConnection::operator=(RpcConnection&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        buffer = std::move(other.buffer);
        start = other.start;
        end = other.end;
    }
    return *this;
}

RpcConnection::~RpcConnection() {
    if (fd >= 0) ::close(fd);
}

// Tries the resolved addresses in the order given and returns the first that connects. If none
// does, the error carries the reason of the last attempt only.
types::Result<RpcConnection, CliError> RpcConnection::open(std::string_view addr, const RpcTimeouts& timeouts) {
    const auto unreachable = [&](std::string_view why) {
        return CliError::of("cannot reach corvantisd at " + std::string(addr) + ": " + std::string(why));
    };
    std::string host, port;
    if (!split_address(addr, host, port)) return types::fail(unreachable("invalid socket address"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddrList found;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.list);
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own text from
    // gai_strerror.
    if (rc != 0) return types::fail(unreachable(rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc)));
    std::string last = "no address to connect to";
    for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = os_text(errno);
            continue;
        }
        // The connection object takes over the descriptor at once, so a failed connect or a failed
        // timeout call below closes it through the destructor.
        RpcConnection c(fd);
        int r = 0;
        do {
            r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            last = os_text(errno);
            continue;
        }
        // Set once connected, so they bound the sends and receives and not the connect. A failure
        // here ends the call without trying the next address.
        CV_TRY(set_timeout(fd, SO_RCVTIMEO, timeouts.receive_seconds));
        CV_TRY(set_timeout(fd, SO_SNDTIMEO, timeouts.send_seconds));
        return c;
    }
    return types::fail(unreachable(last));
}

types::Result<void, CliError> RpcConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take only part of the bytes: if 60 of 100 go out, the loop goes on with the
        // other 40. MSG_NOSIGNAL turns a connection closed by the node into an error return, where
        // SIGPIPE would end the program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(CliError::of(os_text(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// --- requests and replies --------------------------------------------------------------

Value with_rpc_auth(Value request) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) the program is single-threaded and never changes its environment.
    const char* token = std::getenv("CV_RPC_TOKEN");
    // With the variable unset, empty or not valid UTF-8, which a JSON string cannot carry, the
    // request goes out without an auth member.
    if (token == nullptr || *token == '\0' || !types::is_valid_utf8(std::string_view(token))) return request;
    request.add_member("auth", Value::string(token));
    return request;
}

// The newline ends the request for the node, so it is added after the JSON text is complete. The
// id can stay at 1 because interpret_reply does not look at it.
std::string request_line(std::string_view method, Value params) {
    Value request = Value::object();
    request.add_member("id", Value::u64(1));
    request.add_member("method", Value::string(std::string(method)));
    request.add_member("params", std::move(params));
    std::string line = codec::json::to_text(with_rpc_auth(std::move(request)));
    line += '\n';
    return line;
}

// Gives a line with its newline, the unfinished rest if the node closes in mid-line, or no value
// if it closes before sending a byte. Bytes after the newline stay in the connection's buffer
// between start and end, so the next call continues from there.
types::Result<std::optional<std::string>, CliError> read_rpc_line(RpcConnection& c) {
    std::string line;
    while (true) {
        // Refilling overwrites the buffer from its beginning, so it happens only once everything
        // in it has been consumed.
        if (c.start == c.end) {
            ssize_t n = 0;
            do {
                n = ::recv(c.fd, c.buffer.data(), c.buffer.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return types::fail(CliError::of(os_text(errno)));
            if (n == 0) break;
            c.start = 0;
            c.end = static_cast<std::size_t>(n);
        }
        // Never more than one byte past the limit is taken in.
        const std::size_t room = kMaxReplyBytes + 1 - line.size();
        // The room is at least 1, as a longer line has already failed below, so each pass makes
        // progress. With the line exactly at the limit one more byte is taken, just enough to
        // detect the excess.
        const std::string_view avail(c.buffer.data() + c.start, std::min(c.end - c.start, room));
        const std::size_t nl = avail.find('\n');
        const std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
        line.append(avail.substr(0, take));
        c.start += take;
        // Tested before the newline ends the loop, so the newline counts towards the limit too.
        if (line.size() > kMaxReplyBytes) {
            return types::fail(CliError::of("node reply exceeds " + std::to_string(kMaxReplyBytes) + " bytes"));
        }
        if (nl != std::string_view::npos) break;
    }
    // Only a closed connection leaves the line empty; a blank line from the node still holds its
    // newline.
    if (line.empty()) return std::optional<std::string>{};
    if (!types::is_valid_utf8(std::string_view(line))) return types::fail(CliError::of("node reply is not UTF-8"));
    return std::optional<std::string>(std::move(line));
}

// A string under "error" wins over any result. An error of another kind is passed over, so
// {"error":null,"result":5} gives 5. A reply that is not an object, or that has no result, gives
// null and not a failure.
types::Result<Value, CliError> interpret_reply(std::string_view line) {
    auto parsed = codec::json::parse_value(types::trim_white_space(line));
    if (!parsed) {
        return types::fail(CliError::of("bad response from node: " + printable(parsed.error().message())));
    }
    Value reply = std::move(parsed).value();
    if (!reply.is_object()) return Value::null();
    if (const Value* error = reply.find("error"); error != nullptr && error->kind() == codec::json::Kind::string) {
        // The cap applies to the node's text before printable and the prefix are added, so the
        // prefix that marks a refusal is never cut off.
        const std::string_view text = wallet::limit_text_bytes(error->as_string(), kNodeTextCap);
        return types::fail(CliError::of(std::string(kNodeErrorPrefix) + " " + printable(text)));
    }
    // Moved out, not copied: a page of blocks is a large tree.
    Value* result = reply.find("result");
    if (result == nullptr) return Value::null();
    return std::move(*result);
}

// Returns the line unparsed, the form that read_blocks_reply takes. The connection closes on
// return, and the text outlives it because the string is moved out.
types::Result<std::string, CliError> rpc_reply_line(std::string_view addr, std::string_view method, Value params,
                                                    const RpcTimeouts& timeouts) {
    auto opened = RpcConnection::open(addr, timeouts);
    if (!opened) return types::fail(std::move(opened).error());
    RpcConnection c = std::move(opened).value();
    CV_TRY(c.write_all(request_line(method, std::move(params))));
    auto line = read_rpc_line(c);
    if (!line) return types::fail(std::move(line).error());
    std::optional<std::string>& text = *line;
    if (!text) return types::fail(CliError::of("node closed the connection without answering"));
    return std::move(*text);
}

types::Result<Value, CliError> rpc_call(std::string_view addr, std::string_view method, Value params,
                                        const RpcTimeouts& timeouts) {
    auto line = rpc_reply_line(addr, method, std::move(params), timeouts);
    if (!line) return types::fail(std::move(line).error());
    return interpret_reply(*line);
}

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0, since casting -1 second would wrap to 18446744073709551615.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace wallet_cli
