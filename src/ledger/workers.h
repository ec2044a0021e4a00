// A scoped pool for the signature and range-proof checks of a block: the
// workers are started by one call and all joined before it returns; none
// outlives it and none is detached.
#pragma once

#include <cstddef>
#include <functional>

namespace ledger {

// Runs task(i) once for every i < count on at most `threads` threads, the
// calling thread among them; tasks are handed out in index order. When a
// thread cannot be started the others take over its share. A task that
// throws is a panic of its worker: the rest of the tasks are dropped, every
// worker is joined, and the first such exception is thrown again on the
// calling thread, as it would have been without workers.
void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task);

// The worker count of the block checks: crypto::pow::default_threads(), or
// the positive count in the environment variable "CORVANTIS_CHECK_THREADS"
// (which the test suite sets to run the ledger rules at several counts).
std::size_t check_threads() noexcept;

}  // namespace ledger
