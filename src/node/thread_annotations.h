// Clang's thread-safety attributes, so that lock rules are checked by the
// compiler: data marked GUARDED_BY(mu) may only be touched with mu held, a
// function marked REQUIRES(mu) only be called with it held, and one marked
// EXCLUDES(mu) never with it held (which is how "never take the node lock
// twice" and "never write to a peer under the node lock" are enforced). The
// clang build turns on -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define CV_THREAD_ATTRIBUTE_(x) __attribute__((x))
#else
#define CV_THREAD_ATTRIBUTE_(x)
#endif

#define CAPABILITY(x) CV_THREAD_ATTRIBUTE_(capability(x))
#define SCOPED_CAPABILITY CV_THREAD_ATTRIBUTE_(scoped_lockable)
#define GUARDED_BY(x) CV_THREAD_ATTRIBUTE_(guarded_by(x))
#define PT_GUARDED_BY(x) CV_THREAD_ATTRIBUTE_(pt_guarded_by(x))
#define REQUIRES(...) CV_THREAD_ATTRIBUTE_(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CV_THREAD_ATTRIBUTE_(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CV_THREAD_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CV_THREAD_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CV_THREAD_ATTRIBUTE_(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CV_THREAD_ATTRIBUTE_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ATTRIBUTE_(no_thread_safety_analysis)
