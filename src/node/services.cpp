#include "node/services.h"

namespace node {

NodeServices default_services() {
    // The runtime alone: no RPC, light API, peer directory or peer plane yet.
    return NodeServices{};
}

}  // namespace node
