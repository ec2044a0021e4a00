#include "node/services.h"

#include "node/directory.h"

namespace node {

NodeServices default_services() {
    // The runtime alone: no RPC, light API or peer plane yet.
    NodeServices s;
    s.peer_directory = [](PeerDirectoryStart start) { fetch_directory_peers(start, directory_http_options()); };
    return s;
}

}  // namespace node
