#include "node/services.h"

#include "node/mobile/api.h"
#include "node/rpc/server.h"

namespace node {

NodeServices default_services() {
    // The RPC server and the light API; the peer plane fills its own entries.
    NodeServices s;
    s.rpc_server = rpc::spawn_rpc;
    s.light_api = mobile::spawn_mobile;
    return s;
}

}  // namespace node
