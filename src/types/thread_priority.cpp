#include "types/thread_priority.h"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace types {

int thread_nice() noexcept {
    // getpriority can return -1 as a value, so errors are told by errno.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? nice : 0;
}

void lower_thread_priority() noexcept {
    // On Linux PRIO_PROCESS with a thread id sets that thread alone.
    const int target = std::min(thread_nice() + kBackgroundNiceSteps, 19);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
}

}  // namespace types
