/*
 * Builds a node's configuration from command-line arguments, environment variables and settings,
 * and starts the node inside this process. node_config gathers the values and calls
 * seed_node_peers and node_proxy for the two that need more work. The launcher from embedded_node
 * takes the finished configuration, starts the node with desktop_log as its log sink, then applies
 * the switches to the running handle.
 */
#include "core/app/node_start.h"

#include <spdlog/spdlog.h>

#include "core/app/fast_start_job.h"
#include "core/app/window.h"
#include "p2p/address.h"
#include "types/utf8.h"

namespace core::app {

// " a:1, ,b:2," gives "a:1" and "b:2": blank pieces are dropped, order and duplicates are kept,
// and the addresses are not checked here.
std::vector<std::string> seed_node_peers(std::string_view value) {
    std::vector<std::string> peers;
    while (true) {
        const std::size_t comma = value.find(',');
        // Without a comma the count is npos and substr takes the rest, so the last piece is
        // handled before the break.
        const std::string_view piece = types::trim_white_space(value.substr(0, comma));
        if (!piece.empty()) peers.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return peers;
}

std::optional<std::string> node_proxy(const EnvLookup& env, std::string_view proxy_text) {
    if (std::optional<std::string> v = env("CORVANTIS_PROXY");
        v && types::is_valid_utf8(*v) && !types::trim_white_space(*v).empty()) {
        // The variable wins over the saved text and is returned untrimmed; a blank or invalid one
        // falls through to the saved text.
        return v;
    }
    const std::string_view trimmed = types::trim_white_space(proxy_text);
    // The default text is the node's own built-in default: the same local
    // Tor endpoint, marked so that a peer dial may still go direct when no
    // Tor client listens. Passed as text it would read as a proxy the user
    // chose.
    if (trimmed.empty() || trimmed == DEFAULT_PROXY) return std::nullopt;
    return std::string(trimmed);
}

node::NodeConfig node_config(const NodeInputs& in) {
    node::NodeConfig c;
    c.datadir = in.data_dir;
    c.network = in.network;
    const std::vector<std::string> listen = args_all(in.args, "--listen");
    // Of several --listen values the first counts, while --connect below keeps them all.
    c.listen = listen.empty() ? node::default_listen(in.network) : listen.front();
    const std::vector<std::string> rpc = args_all(in.args, "--rpc-listen");
    c.rpc_listen = rpc.empty() ? node::default_rpc_listen(in.network) : rpc.front();
    c.connect = args_all(in.args, "--connect");
    if (c.connect.empty()) {
        // SEED_NODE is read when no --connect was given; the two lists are never merged.
        if (std::optional<std::string> seeds = in.env("SEED_NODE"); seeds && types::is_valid_utf8(*seeds))
            c.connect = seed_node_peers(*seeds);
    }
    if (std::optional<std::string> url = in.env("CORVANTIS_PEERS_URL"); url && types::is_valid_utf8(*url))
        c.peers_url = std::move(url);
    c.proxy = node_proxy(in.env, in.proxy_text);
    c.prune = in.prune;
    c.miner = in.payout;
    c.mine = false;
    c.introducer = false;
    c.mobile_listen.reset();
    return c;
}

NodeLauncher embedded_node(std::optional<node::upnp::Client> upnp) {
    return [upnp = std::move(upnp)](node::NodeConfig config,
                                    NodeSwitches switches) -> types::Result<StartedNode, std::string> {
        // Read before config is moved into start, after which its fields can't be relied on.
        const types::NetworkId config_network = config.network;
        node::StartOptions options;
        options.log = desktop_log();
        auto started = node::NodeHandle::start(std::move(config), std::move(options));
        if (!started) return types::fail(started.error().message());
        auto handle = std::make_shared<node::NodeHandle>(std::move(*started));
        handle->set_mining_threads(switches.mining_threads);
        // A poisoned node lock reads as no proxy.
        auto view = handle->peer_view();
        const std::optional<p2p::SocksProxy> proxy = view ? view->proxy : std::nullopt;
        // Decided from the proxy the running node reports, not from the configured text.
        StartedNode out{handle, fast_start_offer_allowed(config_network, p2p::privacy_lockdown_enabled(), proxy)};
        if (switches.upnp) {
            if (upnp)
                handle->enable_upnp_with(*upnp);
            else
                handle->enable_upnp();
        }
        handle->set_gpu_mining(switches.gpu_mining);
        return out;
    };
}

node::LogSink desktop_log() {
    return [](const node::LogEvent& e) {
        std::string line(e.target);
        line += ": ";
        line += e.message;
        for (const auto& [key, value] : e.fields) {
            line += ' ';
            line += key;
            line += '=';
            line += value;
        }
        // The line is passed as an argument to a "{}" format, so braces in a message are not
        // parsed as placeholders.
        switch (e.level) {
            case node::LogLevel::Debug: spdlog::debug("{}", line); break;
            case node::LogLevel::Info: spdlog::info("{}", line); break;
            case node::LogLevel::Warn: spdlog::warn("{}", line); break;
            case node::LogLevel::Error: spdlog::error("{}", line); break;
        }
    };
}

}  // namespace core::app
