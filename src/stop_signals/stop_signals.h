// The stop signals of a program that embeds a node: SIGINT and SIGTERM set
// one process-wide flag, which the program's own loop reads (the daemon's
// wait loop, the desktop's frame loop) before it stops the node itself.
//
// A signal handler may do almost nothing safely, so this one only stores
// the flag; the node is never touched from it.
#pragma once

#include <atomic>
#include <string>

#include "types/result.h"

namespace stop_signals {

// Set only by the handler; cleared by install().
extern std::atomic<bool> STOP_REQUESTED;

namespace platform {
// Stores true into STOP_REQUESTED and returns: no allocation, no lock, no
// output. It stays installed after it ran, so a repeated signal only stores
// true again.
extern "C" void on_signal(int signal_number);
}  // namespace platform

// Clears the flag, then installs the handler for SIGINT and for SIGTERM.
// Fails with "failed to register SIGINT handler" or "failed to register
// SIGTERM handler".
types::Result<void, std::string> install();

}  // namespace stop_signals
