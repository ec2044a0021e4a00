/*
 * Gives each error kind its message: a fixed sentence, a sentence with the stored count, or the
 * detail text unchanged.
 */
#include "node/error.h"

namespace node {

std::string NodeError::message() const {
    using K = Kind;
    // There is no default case, so a compiler can warn when a new kind has no text here; the
    // return after the switch serves a value outside the enumerators.
    switch (kind) {
        case K::PrunedLightApi:
            return "a pruned node cannot serve the light API — phones scan from genesis and the bodies are gone. "
                   "Run an archive node for --mobile-listen (seeds stay full)";
        case K::Store:
        case K::Consensus:
        case K::Proxy:
        case K::Io: return detail;
        case K::ShutdownRequested: return "node shutdown requested";
        case K::RegistryPoisoned: return "pending socket registry lock poisoned";
        case K::WorkerPanicked: return "node worker panicked during shutdown";
        case K::ShutdownTimedOut: return "node shutdown timed out with " + std::to_string(count) + " workers running";
        case K::StatePoisonedShutdown: return "node state lock poisoned during shutdown";
        case K::StatePoisoned: return "node state lock poisoned";
        case K::ConnectTimedOut: return "connection timed out";
    }
    return detail;
}

}  // namespace node
