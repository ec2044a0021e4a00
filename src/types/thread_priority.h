// Background threads yield to the threads that answer peers and callers.
//
// Checks, folds and proof-of-work searches can keep every processor busy
// for seconds. Each program's threads share its scheduling group, so a
// thread that holds a lock everyone waits for would otherwise get the same
// small slice as each of a dozen number-crunching workers, and stand
// runnable for hundreds of milliseconds while holding it. A worker started
// for such work lowers its own priority first; the thread that started it
// keeps its own, and so does whatever takes the node's locks.
#pragma once

namespace types {

// How far below its starter a background thread runs, in nice steps: at
// ten steps the kernel weighs it about a tenth of a normal thread.
inline constexpr int kBackgroundNiceSteps = 10;

// Lowers the calling thread's priority by kBackgroundNiceSteps (to the
// lowest, 19, at most). Lowering needs no privilege; the thread keeps the
// lower priority until it ends, as do threads it starts. A failure leaves
// the priority as it was: the work runs either way.
void lower_thread_priority() noexcept;

// The calling thread's nice value (-20 to 19).
int thread_nice() noexcept;

}  // namespace types
