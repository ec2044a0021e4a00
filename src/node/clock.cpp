/*
 * Supplies the wall and monotonic clocks as callables, either over the system's clocks or over
 * atomics that a test moves. Callables from a manual clock share its state, so moving the clock
 * shows at once in every Clocks it gave out.
 */
#include "node/clock.h"

#include "storage/datadir.h"

namespace node {

Clocks system_clocks() {
    Clocks c;
    c.wall_unix = [] { return storage::now_unix(); };
    c.monotonic = [] { return std::chrono::steady_clock::now(); };
    return c;
}

ManualClock::ManualClock(std::uint64_t wall_start) : state_(std::make_shared<State>()) {
    state_->wall.store(wall_start);
    // Far from the epoch of steady_clock, so subtracting a period never
    // underflows in a test.
    state_->mono_ns.store(std::int64_t{1'000'000'000} * 1'000'000);
}

void ManualClock::advance(std::chrono::seconds d) {
    state_->wall.fetch_add(static_cast<std::uint64_t>(d.count()));
    state_->mono_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void ManualClock::set_wall(std::uint64_t unix_seconds) { state_->wall.store(unix_seconds); }

void ManualClock::tick_on_read(std::chrono::milliseconds step) {
    state_->step_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
}

std::uint64_t ManualClock::wall() const { return state_->wall.load(); }

// fetch_add returns the old value, so step is added again to give the time this read moved to.
// With a 10 ms step, successive reads see +10 and +20 ms.
MonoTime ManualClock::read_mono(State& s) {
    const std::int64_t step = s.step_ns.load();
    const std::int64_t ns = s.mono_ns.fetch_add(step) + step;
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(ns)));
}

MonoTime ManualClock::mono() const { return read_mono(*state_); }

Clocks ManualClock::clocks() const {
    Clocks c;
    // Capturing the shared pointer, not this, lets the Clocks outlive the ManualClock.
    auto s = state_;
    c.wall_unix = [s] { return s->wall.load(); };
    c.monotonic = [s] { return read_mono(*s); };
    c.wait_slice = std::chrono::milliseconds(1);
    return c;
}

}  // namespace node
