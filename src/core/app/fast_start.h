// What the getting-ready screen shows of a fast start: the state the
// fast-start worker moves through, kept in a cell it shares with the frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

namespace core {

struct FastStartIdle {};
struct FastStartLookingUp {};
struct FastStartDownloading {
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
};
struct FastStartChecking {
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
};
struct FastStartFinished {
    std::uint64_t blocks = 0;
};
struct FastStartFailed {
    std::string error;
};
using FastStart = std::variant<FastStartIdle, FastStartLookingUp, FastStartDownloading, FastStartChecking,
                               FastStartFinished, FastStartFailed>;

// Looking up, downloading and checking: a second run is refused.
inline bool fast_start_active(const FastStart& s) {
    return std::holds_alternative<FastStartLookingUp>(s) || std::holds_alternative<FastStartDownloading>(s) ||
           std::holds_alternative<FastStartChecking>(s);
}

// Written by the worker, read by the frame with a try-lock only.
struct FastStartCell {
    std::mutex mu;
    FastStart state;
};

}  // namespace core
