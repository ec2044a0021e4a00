// The node's two clocks, passed in rather than read directly, so that rules
// driven by time (the 30-second save, the clock-jump hold, the stop's
// deadline) are tested by moving a test clock instead of sleeping.
//
// The wall clock gives whole seconds since the Unix epoch (0 before it) and
// stamps everything kept in the node state. The monotonic clock measures
// periods and deadlines. `wait_slice` is how long a sleeper waits for real
// before it reads the monotonic clock again: zero for the system clocks (a
// sleeper waits out its whole period at once), a millisecond or so for a
// test clock that another thread moves forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace node {

using MonoTime = std::chrono::steady_clock::time_point;

struct Clocks {
    std::function<std::uint64_t()> wall_unix;
    std::function<MonoTime()> monotonic;
    std::chrono::nanoseconds wait_slice{0};

    std::uint64_t wall() const { return wall_unix(); }
    MonoTime mono() const { return monotonic(); }
};

// storage::now_unix and std::chrono::steady_clock.
Clocks system_clocks();

// A pair of clocks that only move when told to; safe to read and move from
// any thread. Sleepers poll it every millisecond.
class ManualClock {
public:
    explicit ManualClock(std::uint64_t wall_start = 1'700'000'000);

    // Moves both clocks forward by `d` (the wall clock by whole seconds).
    void advance(std::chrono::seconds d);
    // Moves only the wall clock, as when the operator resets the system time.
    void set_wall(std::uint64_t unix_seconds);
    // Makes every read of the monotonic clock move it forward by `step`, so
    // that a deadline passes after a bounded number of reads.
    void tick_on_read(std::chrono::milliseconds step);

    std::uint64_t wall() const;
    MonoTime mono() const;
    Clocks clocks() const;

private:
    struct State {
        std::atomic<std::uint64_t> wall{0};
        std::atomic<std::int64_t> mono_ns{0};
        std::atomic<std::int64_t> step_ns{0};
    };
    static MonoTime read_mono(State& s);
    std::shared_ptr<State> state_;
};

}  // namespace node
