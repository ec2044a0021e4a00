#include "node/services.h"

#include "node/directory.h"
#include "node/mobile/api.h"
#include "node/peer/peer.h"
#include "node/peer/util.h"
#include "node/proxy.h"
#include "node/rpc/server.h"
#include "p2p/address.h"
#include "p2p/peer_book.h"

namespace node {

NodeServices default_services() {
    // Every entry is filled: an empty hook does nothing without a word, so
    // an embedder that wants less removes entries by name instead.
    NodeServices s;
    s.rpc_server = rpc::spawn_rpc;
    s.light_api = mobile::spawn_mobile;
    s.peer_directory = [](const PeerDirectoryStart& start) { fetch_directory_peers(start, directory_http_options()); };
    // Every embedder keeps the proxy: without the parser its node would dial
    // in the clear while the user believes it is behind Tor.
    s.parse_proxy = [](const std::optional<std::string>& text) { return parse_proxy_setting(text); };
    s.privacy_lockdown = p2p::privacy_lockdown_enabled;
    s.load_known_peers = p2p::load_known_peers;
    s.persist_peers = [](NodeInner& n, const std::filesystem::path& dir) -> std::function<void()> {
        const types::NetworkId network = n.network;
        std::string text = peer_detail::with_book(
            n, [&](p2p::PeerBook& b) { return p2p::peers_file_text(p2p::peers_to_persist(b, network)); });
        return [text = std::move(text), dir] { (void)p2p::write_peers_file(text, dir); };
    };
    install_peer_plane(s);
    return s;
}

}  // namespace node
