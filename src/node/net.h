// A TCP connect that the node's stop can interrupt.
//
// A plain blocking connect to an address that drops the handshake waits for
// the system's own time-out (minutes); a dialling thread sitting in it
// would keep the stop from ending within its deadline. Here the connect is
// started without blocking and awaited together with the stop descriptor,
// so it ends at the first of: connected, failed, timed out, stop requested.
#pragma once

#include <sys/socket.h>

#include <chrono>

#include "node/error.h"
#include "node/shutdown.h"
#include "types/result.h"

namespace node {

// A connected, blocking, close-on-exec TCP socket owned by the caller.
// Errors: ShutdownRequested when the stop began, ConnectTimedOut when the
// time-out passed, Io with the system's text otherwise.
types::Result<int, NodeError> connect_interruptible(const Shutdown& shutdown, const sockaddr* addr, socklen_t len,
                                                    std::chrono::milliseconds timeout);

}  // namespace node
