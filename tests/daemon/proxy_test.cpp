// What the node decides for UPnP with the proxy setting `run` hands it:
// behind a proxy (the Tor default included) nothing is mapped; with the
// proxy switched off the port is mapped and removed at the stop. The
// router is an in-process stand-in, so no packet leaves the process.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../storage/temp_dir.h"
#include "daemon/daemon.h"
#include "node/node.h"
#include "node/upnp.h"

namespace {

// A router that answers at once and records what it was asked.
struct FakeRouter {
    // Guards `calls`, since the node may call the router from a thread other than the test's.
    std::mutex mu;
    std::vector<std::string> calls;

    void record(std::string call) {
        const std::lock_guard<std::mutex> lock(mu);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the caller can compare it while calls still arrive.
    std::vector<std::string> seen() {
        const std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    // The callbacks keep a pointer to this router, so it must outlive their use by the node. Only
    // finding, adding and deleting are recorded; the two address lookups answer silently and do
    // not appear in the expected lists.
    node::upnp::Client client() {
        node::upnp::Client c;
        c.find_router = [this]() -> types::Result<node::upnp::Router, std::string> {
            record("find");
            return node::upnp::Router{"http://127.0.0.1:1/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
        };
        c.local_address = [](const node::upnp::Router&) { return std::optional<std::string>("127.0.0.1"); };
        c.add_mapping = [this](const node::upnp::Router&, std::uint16_t port,
                               const std::string&) -> types::Result<void, std::string> {
            record("add " + std::to_string(port));
            return {};
        };
        c.external_address = [](const node::upnp::Router&) { return std::optional<std::string>("203.0.113.7"); };
        c.delete_mapping = [this](const node::upnp::Router&, std::uint16_t port) {
            record("delete " + std::to_string(port));
        };
        return c;
    }
};

// A missing snapshot and a snapshot without a UPnP status both come back as no value.
std::optional<std::string> upnp_status(node::NodeHandle& h) {
    auto snap = h.status_snapshot();
    return snap ? snap->upnp_status : std::nullopt;
}

// Polls up to 500 times with 10 ms between tries, about 5 s in all. An absent status never equals
// `text`, so it counts as not yet.
bool eventually_shows(node::NodeHandle& h, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        if (upnp_status(h) == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunUpnp, MapsOnlyWhenTheProxyIsSwitchedOff) {
    struct Case {
        std::optional<std::string> proxy;
        bool mapped;
    };
    // No setting at all, an explicit proxy address, and the word that switches the proxy off; just
    // the last may reach the router.
    const std::array<Case, 3> cases{{{std::nullopt, false}, {"127.0.0.1:9150", false}, {"off", true}}};
    for (const auto& c : cases) {
        const std::string name = c.proxy.value_or("absent");
        storage_test::TempDir dir;
        node::NodeConfig config;
        config.datadir = dir.path() / "data";
        config.network = types::NetworkId::Devnet;
        // The port is fixed because the expected status and calls spell it out. The cases run one
        // after another, and each node is shut down before the next one binds it.
        config.listen = "127.0.0.1:17893";
        config.rpc_listen = "127.0.0.1:0";
        config.proxy = c.proxy;
        config.peers_url = "off";
        node::StartOptions options;
        options.log = [](const node::LogEvent&) {};
        options.services = node::NodeServices{};
        // The service table starts empty and gets back just the default proxy parser, so the
        // setting under test is read by the node's real code.
        options.services.parse_proxy = node::default_services().parse_proxy;
        auto started = node::NodeHandle::start(config, std::move(options));
        ASSERT_TRUE(started) << name << ": " << started.error().message();
        node::NodeHandle h = std::move(started).value();
        FakeRouter router;
        h.enable_upnp_with(router.client());
        if (c.mapped) {
            EXPECT_TRUE(eventually_shows(h, "port open on the router (203.0.113.7:17893)"))
                << name << ": " << upnp_status(h).value_or("");
        } else {
            // Read once without polling: the refusal has to be visible as soon as
            // `enable_upnp_with` returns.
            EXPECT_EQ(upnp_status(h), node::upnp::kPrivate) << name;
        }
        // The shutdown comes before the calls are compared because the "delete" entry is made
        // during the stop.
        ASSERT_TRUE(h.shutdown()) << name;
        const std::vector<std::string> expected =
            c.mapped ? std::vector<std::string>{"find", "add 17893", "delete 17893"} : std::vector<std::string>{};
        EXPECT_EQ(router.seen(), expected) << name;
    }
}

}  // namespace
