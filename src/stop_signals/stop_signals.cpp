/*
 * Turns SIGINT and SIGTERM into one atomic flag for the program to poll.
 */
#include "stop_signals/stop_signals.h"

#include <csignal>

namespace stop_signals {

std::atomic<bool> STOP_REQUESTED{false};

namespace platform {
extern "C" void on_signal(int /*signal_number*/) { STOP_REQUESTED.exchange(true); }
}  // namespace platform

types::Result<void, std::string> install() {
    // Cleared before either handler is registered, so a signal arriving during installation is not
    // erased.
    STOP_REQUESTED.store(false);
    if (std::signal(SIGINT, platform::on_signal) == SIG_ERR) {
        return types::fail(std::string("failed to register SIGINT handler"));
    }
    if (std::signal(SIGTERM, platform::on_signal) == SIG_ERR) {
        return types::fail(std::string("failed to register SIGTERM handler"));
    }
    return {};
}

}  // namespace stop_signals
