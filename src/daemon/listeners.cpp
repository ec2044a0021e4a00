// What `run` checks on its own before the node starts. The listeners it was
// told to open are tried: the node binds its sockets on its own threads and
// would otherwise log a taken port and run on without RPC or peers, which
// under a service manager that restarts it nobody notices. And the proxy is
// knocked on once, so that a missing Tor client is told at start instead of
// as a stream of failed dials.
#include <unistd.h>

#include <cerrno>

#include "codec/io/io_error.h"
#include "daemon/daemon.h"
#include "node/config.h"
#include "node/proxy.h"
#include "node/rpc/server.h"
#include "p2p/dial.h"

namespace corvantisd {

namespace {

// The failure of binding `address` the way the node's listeners do, or
// nothing when it binds; the text names the option and the address as
// configured. The socket is closed at once; it never accepted a connection,
// so the port is free again for the node.
std::optional<Failure> try_bind(std::string_view option, const std::string& configured, const std::string& address) {
    auto bound = node::rpc::bind_listener(address);
    if (bound) {
        ::close(*bound);
        return std::nullopt;
    }
    const std::string named = std::string(option) + " " + configured;
    if (bound.error() == codec::IoError::from_errno(EADDRINUSE).text) return Failure{named + " is in use", {}};
    return Failure{named + " cannot be bound: " + bound.error(), {}};
}

}  // namespace

std::optional<Failure> check_listeners(const ListenerPlan& plan) {
    // The peer listener takes an empty host as every local address.
    const std::string p2p = plan.listen.starts_with(':') ? "0.0.0.0" + plan.listen : plan.listen;
    if (auto failed = try_bind("--listen", plan.listen, p2p)) return failed;
    // A refused RPC address is not bound by the node at all (it logs the
    // refusal and runs on), so there is nothing to try.
    if (node::rpc_binding_rule(plan.rpc_listen, plan.env).allowed) {
        if (auto failed = try_bind("--rpc-listen", plan.rpc_listen, plan.rpc_listen)) return failed;
    }
    if (plan.mobile_listen && !plan.mobile_listen->empty()) {
        return try_bind("--mobile-listen", *plan.mobile_listen, *plan.mobile_listen);
    }
    return std::nullopt;
}

std::optional<std::string> silent_proxy_warning(const std::optional<std::string>& setting) {
    auto parsed = node::parse_proxy_setting(setting);
    // A setting that does not parse is the node's refusal to give.
    if (!parsed) return std::nullopt;
    const std::optional<p2p::SocksProxy>& proxy = *parsed;
    if (!proxy) return std::nullopt;
    const std::string& endpoint = proxy->endpoint;
    // A local proxy answers at once; one across a network gets a second.
    constexpr std::uint64_t kKnockMs = 1'000;
    auto knocked = p2p::connect_direct(endpoint, kKnockMs);
    if (knocked) return std::nullopt;
    // Only the built-in default may fall back to a direct dial; a proxy the
    // operator chose carries every dial or none.
    const char* how = proxy->explicit_setting ? ". Outbound peers are dialed only through it"
                                              : ". Outbound peers try it first and then dial directly";
    return "SOCKS5 proxy " + endpoint + " does not answer: " + knocked.error().text + how +
           "; start it, or run with --proxy off to dial directly";
}

}  // namespace corvantisd
