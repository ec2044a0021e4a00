#include "node/services.h"

#include "node/mobile/api.h"
#include "node/peer/peer.h"
#include "node/rpc/server.h"

namespace node {

NodeServices default_services() {
    // The RPC server and the light API; the peer plane fills its own entries.
    NodeServices s;
    s.rpc_server = rpc::spawn_rpc;
    s.light_api = mobile::spawn_mobile;
    install_peer_plane(s);
    return s;
}

}  // namespace node
