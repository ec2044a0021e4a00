#include "types/thread_priority.h"

#include <algorithm>
#include <cerrno>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace types {

namespace {

// Urgent scopes the calling thread is inside; a plain count per thread,
// never shared.
thread_local int urgent_depth = 0;

}  // namespace

int thread_nice() noexcept {
    // getpriority can return -1 as a value, so errors are told by errno.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? nice : 0;
}

bool thread_is_background() noexcept { return sched_getscheduler(0) == SCHED_BATCH; }

void lower_thread_priority() noexcept {
    // On Linux both calls act on the calling thread alone: pid 0 for the
    // policy, the thread id with PRIO_PROCESS for the nice value.
    if (thread_is_background()) return;
    const sched_param param{};
    if (sched_setscheduler(0, SCHED_BATCH, &param) != 0) return;
    const int target = std::min(thread_nice() + kBackgroundNiceSteps, 19);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
}

UrgentScope::UrgentScope() noexcept { ++urgent_depth; }
UrgentScope::~UrgentScope() { --urgent_depth; }

bool helpers_may_yield() noexcept { return urgent_depth == 0; }

}  // namespace types
