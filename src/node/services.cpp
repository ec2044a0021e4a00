#include "node/services.h"

#include "node/directory.h"
#include "node/mobile/api.h"
#include "node/peer/peer.h"
#include "node/proxy.h"
#include "node/rpc/server.h"

namespace node {

NodeServices default_services() {
    // The RPC server, the light API and the peer-directory fetch; the peer
    // plane fills its own entries.
    NodeServices s;
    s.rpc_server = rpc::spawn_rpc;
    s.light_api = mobile::spawn_mobile;
    s.peer_directory = [](const PeerDirectoryStart& start) { fetch_directory_peers(start, directory_http_options()); };
    // Every embedder keeps the proxy: without the parser its node would dial
    // in the clear while the user believes it is behind Tor.
    s.parse_proxy = [](const std::optional<std::string>& text) { return parse_proxy_setting(text); };
    install_peer_plane(s);
    return s;
}

}  // namespace node
