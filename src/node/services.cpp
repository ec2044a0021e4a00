#include "node/services.h"

#include "node/peer/peer.h"

namespace node {

NodeServices default_services() {
    NodeServices s;
    install_peer_plane(s);
    return s;
}

}  // namespace node
