// Background threads yield to the threads that answer peers and callers.
//
// Checks, folds and proof-of-work searches can keep every processor busy
// for seconds. Each program's threads share its scheduling group, so a
// thread that holds a lock everyone waits for would otherwise get the same
// small slice as each of a dozen number-crunching workers, and stand
// runnable for hundreds of milliseconds while holding it: a holder that is
// preempted waits behind every worker queued on its processor. A worker
// started for such work lowers its own priority first; the thread that
// started it keeps its own, and so does whatever takes the node's locks.
//
// Lowering is two changes, both without privilege: the batch policy, under
// which a waking worker never preempts a running thread (the kernel treats
// it as a long computation, not as a thread waiting to answer), and a
// higher nice value, which gives it a smaller share whenever a normal thread
// wants the same processor.
//
// A thread that holds such a lock must never wait for a lowered one: it
// would then wait behind everything else on the machine. A holder marks its
// hold with an UrgentScope, and workers started inside one keep their
// starter's priority.
#pragma once

namespace types {

// How far below its starter a background thread runs, in nice steps: at
// ten steps the kernel weighs it about a tenth of a normal thread.
inline constexpr int kBackgroundNiceSteps = 10;

// Lowers the calling thread to the batch policy and kBackgroundNiceSteps
// below its nice value (to the lowest, 19, at most). A thread already on the
// batch policy, such as one started by a lowered thread, is left as it is,
// so work nested in background work sits one step down, not two. The thread
// keeps the lower priority until it ends, as do threads it starts. A failure
// leaves the priority as it was: the work runs either way.
void lower_thread_priority() noexcept;

// The calling thread's nice value (-20 to 19).
int thread_nice() noexcept;

// Whether the calling thread runs on the batch policy.
bool thread_is_background() noexcept;

// Marks, for its lifetime, the calling thread as holding a lock that other
// threads queue on. Scopes nest.
class UrgentScope {
public:
    UrgentScope() noexcept;
    ~UrgentScope();
    UrgentScope(const UrgentScope&) = delete;
    UrgentScope& operator=(const UrgentScope&) = delete;
};

// False inside an UrgentScope: a worker started now for work the caller
// waits on must keep the caller's priority.
bool helpers_may_yield() noexcept;

}  // namespace types
