// Errors of the node runtime: one fixed text per kind, with the values it
// names. Errors of the chain store and the consensus engine are passed
// through with their own text, since the operator acts on that text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace node {

struct NodeError {
    enum class Kind : std::uint8_t {
        PrunedLightApi,         // start: a pruned node cannot serve the light API
        Store,                  // detail: the chain store's text
        Consensus,              // detail: the consensus engine's text
        Proxy,                  // detail: the proxy parser's text
        ShutdownRequested,      // a socket registered after the stop began
        RegistryPoisoned,       // the socket registry's lock is poisoned
        Io,                     // detail: the system's text
        WorkerPanicked,         // count: workers that ended by an exception
        ShutdownTimedOut,       // count: workers still running at the deadline
        StatePoisonedShutdown,  // the node lock was poisoned when saving
        StatePoisoned,          // the node lock is poisoned
        ConnectTimedOut,        // a connect did not complete within its time-out
    };

    Kind kind = Kind::Io;
    std::uint64_t count = 0;
    std::string detail;

    static NodeError of(Kind k) { return NodeError{k, 0, {}}; }
    static NodeError counted(Kind k, std::uint64_t n) { return NodeError{k, n, {}}; }
    static NodeError text(Kind k, std::string d) { return NodeError{k, 0, std::move(d)}; }

    std::string message() const;

    friend bool operator==(const NodeError&, const NodeError&) = default;
};

}  // namespace node
