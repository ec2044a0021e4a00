#include "devnet/devnet_node.h"

namespace devnet_test {

std::unique_ptr<DevnetNode> DevnetNode::start(const DevnetOptions& options) {
    std::unique_ptr<DevnetNode> n(new DevnetNode());
    n->node_ = peer_test::start_node(options.blocks, n->log_, options.connect, options.miner);
    // The handle's members are shared: a copy stops the same node.
    n->handle_ = std::make_shared<node::NodeHandle>(n->node_->handle);
    return n;
}

DevnetNode::~DevnetNode() {
    if (handle_ && handle_->stop && !handle_->stop->requested()) (void)handle_->shutdown();
}

}  // namespace devnet_test
