// Compiled, not run: each LOCK_RULE case breaks one rule of the node lock,
// and the clang build must refuse it (see CMakeLists.txt). Case 0 keeps
// every rule and must compile cleanly.
#include "node/node.h"

namespace {

[[maybe_unused]] void cases(node::NodeHandle& h, node::NodeState& s) {
#if LOCK_RULE == 0
    {
        node::PoisonLock lock(s.mu);
        s.inner.loading = false;
    }
    (void)h.status_snapshot();
    node::persist_pass(s);
#elif LOCK_RULE == 1
    // The node state without the node lock.
    s.inner.loading = false;
#elif LOCK_RULE == 2
    // Taking the node lock twice.
    node::PoisonLock lock(s.mu);
    node::PoisonLock again(s.mu);
#elif LOCK_RULE == 3
    // An operation that takes the node lock itself, called with it held.
    node::PoisonLock lock(h.inner->mu);
    (void)h.status_snapshot();
#elif LOCK_RULE == 4
    // A loop pass (which saves, outside any other lock) under the node lock.
    node::PoisonLock lock(s.mu);
    node::persist_pass(s);
#endif
    (void)h;
    (void)s;
}

}  // namespace
