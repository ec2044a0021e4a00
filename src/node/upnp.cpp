/*
 * Opens the node's listen port on a router and keeps it open from a worker thread until the node
 * stops. enable_upnp_with copies what it needs from the node state, refuses when the node must
 * stay private, and otherwise hands the loop in upnp::spawn to the workers. That loop reaches the
 * network only through the functions held in a Client, which miniupnpc_client fills with real
 * requests. Outcomes go to the upnp_status text in the shared state, so a failure here ends or
 * repeats the loop without reaching the caller.
 */
#include "node/upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "node/node.h"
#include "p2p/address.h"

namespace node::upnp {

namespace {

// The host and port of an "http://host:port/..." URL.
std::optional<std::pair<std::string, std::string>> host_port_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const std::string rest = url.substr(scheme + 3);
    const std::string authority = rest.substr(0, rest.find('/'));
    if (authority.empty()) return std::nullopt;
    // An IPv6 host has colons of its own, so it is cut at the bracket, not at the last colon:
    // "[fe80::1]:5000" gives "fe80::1" and "5000".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        const std::string port = close + 2 <= authority.size() ? authority.substr(close + 2) : "";
        return std::make_pair(authority.substr(1, close - 1), port.empty() ? std::string("80") : port);
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return std::make_pair(authority, std::string("80"));
    return std::make_pair(authority.substr(0, colon), authority.substr(colon + 1));
}

std::string command_error(int rc) {
    // strupnperror returns null for codes it has no text for, and building a string from null is
    // undefined, so the bare number stands in.
    const char* text = strupnperror(rc);
    return text != nullptr ? std::string(text) : "UPnP error " + std::to_string(rc);
}

types::Result<Router, std::string> router_from(UPNPUrls& urls, IGDdatas& data) {
    // The strings are copied into the Router before FreeUPNPUrls releases the memory behind
    // controlURL; swapping the two lines would read freed memory. The release comes before the
    // empty check so that both outcomes free it.
    Router r{urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype};
    FreeUPNPUrls(&urls);
    if (r.control_url.empty()) return types::fail(std::string("the router named no control URL"));
    return r;
}

}  // namespace

std::optional<std::string> local_address_toward(const std::string& url) {
    auto hp = host_port_of(url);
    if (!hp) return std::nullopt;
    addrinfo hints{};
    // Fixing the socket type keeps getaddrinfo from listing the same address once per protocol;
    // only the first result is used.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        // Connecting a UDP socket sends nothing, but it makes the kernel choose a route and with
        // it a source address, which getsockname then reads back. On a machine with several
        // interfaces this picks the one that faces the router.
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            std::array<char, INET6_ADDRSTRLEN> text{};
            // The address sits at a different offset in the two socket structures, so the family
            // the kernel filled in decides which one is read.
            const void* src = local.ss_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
            if (::inet_ntop(local.ss_family, src, text.data(), text.size()) != nullptr) out = std::string(text.data());
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return out;
}

Client miniupnpc_client(std::optional<std::string> description_url) {
    Client c;
    c.find_router = [description_url = std::move(description_url)]() -> types::Result<Router, std::string> {
        UPNPUrls urls{};
        IGDdatas data{};
        std::array<char, 64> lan{};
        if (description_url) {
            // UPNP_GetIGDFromUrl returns 0 for failure, the reverse of the command calls below,
            // where UPNPCOMMAND_SUCCESS is the good result.
            if (UPNP_GetIGDFromUrl(description_url->c_str(), &urls, &data, lan.data(), static_cast<int>(lan.size())) ==
                0) {
                return types::fail(std::string("no gateway description at ") + *description_url);
            }
            return router_from(urls, data);
        }
        int error = 0;
        UPNPDev* devices = upnpDiscover(kSearchMs, nullptr, nullptr, 0, 0, 2, &error);
        if (devices == nullptr)
            return types::fail("no device answered the search (error " + std::to_string(error) + ")");
        const int found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), static_cast<int>(lan.size()));
        // The chosen gateway's data is already in urls and data, so the device list can go before
        // the result is examined, and no return path leaks it.
        freeUPNPDevlist(devices);
        if (found == 0) return types::fail(std::string("no Internet gateway among the devices that answered"));
        return router_from(urls, data);
    };
    c.local_address = [](const Router& r) { return local_address_toward(r.control_url); };
    c.add_mapping = [](const Router& r, std::uint16_t port,
                       const std::string& internal) -> types::Result<void, std::string> {
        const std::string p = std::to_string(port);
        const std::string lease = std::to_string(kLeaseSeconds);
        // The router's outside port and this machine's port are the same number, passed as text
        // because the protocol carries strings. The null argument is the remote host, which leaves
        // the mapping open to any sender.
        const int rc = UPNP_AddPortMapping(r.control_url.c_str(), r.service_type.c_str(), p.c_str(), p.c_str(),
                                           internal.c_str(), kDescription, "TCP", nullptr, lease.c_str());
        if (rc != UPNPCOMMAND_SUCCESS) return types::fail(command_error(rc));
        return {};
    };
    c.external_address = [](const Router& r) -> std::optional<std::string> {
        std::array<char, 64> ip{};
        // A router can report success with an empty address, for instance while its WAN link is
        // down; that counts as unknown, and the status then shows only the port.
        if (UPNP_GetExternalIPAddress(r.control_url.c_str(), r.service_type.c_str(), ip.data()) !=
                UPNPCOMMAND_SUCCESS ||
            ip[0] == '\0') {
            return std::nullopt;
        }
        return std::string(ip.data());
    };
    c.delete_mapping = [](const Router& r, std::uint16_t port) {
        const std::string p = std::to_string(port);
        (void)UPNP_DeletePortMapping(r.control_url.c_str(), r.service_type.c_str(), p.c_str(), "TCP", nullptr);
    };
    return c;
}

void set_status(NodeState& state, std::string text) {
    // Takes the node lock itself, so callers must not hold it. On a poisoned lock the text is
    // dropped and the old status stays.
    PoisonLock lock(state.mu);
    if (lock.poisoned()) return;
    state.inner.upnp_status = std::move(text);
}

void spawn(const std::shared_ptr<NodeState>& state, const std::shared_ptr<Shutdown>& shutdown, std::uint16_t port,
           const Client& client) {
    // The search blocks for seconds, which is why it runs on the worker and with no lock held.
    auto router = client.find_router();
    if (!router) {
        set_status(*state, "no UPnP router found (" + router.error() + ")");
        return;
    }
    const auto internal = client.local_address(*router);
    if (!internal) {
        set_status(*state, kNoLocalAddress);
        return;
    }
    // A stop may have been requested during the search; leaving here avoids opening a port that
    // would have to be closed at once.
    if (shutdown->requested()) return;
    bool mapped = false;
    for (;;) {
        // The same request creates the mapping and renews it. With a lease of 3600 s and a pass
        // every 1800 s, renewal comes at half the lease. A refusal only changes the status, and
        // the next pass tries again.
        if (auto added = client.add_mapping(*router, port, *internal); added) {
            mapped = true;
            const auto external = client.external_address(*router);
            const std::string where =
                external ? *external + ":" + std::to_string(port) : "port " + std::to_string(port);
            set_status(*state, "port open on the router (" + where + ")");
        } else {
            set_status(*state, "the router refused the port mapping (" + added.error() + ")");
        }
        if (shutdown->wait_timeout(kRenewEvery) || shutdown->requested()) break;
    }
    // mapped stays true after one success even if a later renewal was refused, since the earlier
    // lease may still be running on the router. If nothing was ever mapped, no delete is sent.
    if (mapped) client.delete_mapping(*router, port);
}

}  // namespace node::upnp

namespace node {

void NodeHandle::enable_upnp() { enable_upnp_with(upnp::miniupnpc_client()); }

void NodeHandle::enable_upnp_with(upnp::Client client) {
    bool has_proxy = false;
    std::uint16_t port = 0;
    {
        // The lock is held only to copy two values. The block must end before set_status below,
        // which takes the same lock.
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return;
        has_proxy = inner->inner.proxy.has_value();
        port = inner->inner.listen_port;
    }
    // Asking a router for a mapping would expose a node that uses a proxy or runs in privacy
    // lockdown, so no request is made and no thread started.
    if (has_proxy || p2p::privacy_lockdown_enabled()) {
        upnp::set_status(*inner, upnp::kPrivate);
        return;
    }
    // Set before the worker starts; afterwards it could overwrite a result the worker had already
    // reported.
    upnp::set_status(*inner, upnp::kLooking);
    // The job copies the shared pointers, so the state and the stop signal outlive the handle if
    // the thread runs longer than it.
    workers->spawn("upnp", [state = inner, stop = stop, port, client = std::move(client)] {
        upnp::spawn(state, stop, port, client);
    });
}

}  // namespace node
