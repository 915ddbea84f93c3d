// -----------------------------------------------------------------------------
// File: keel/collections/internal/QueueTestHooks.hpp
// -----------------------------------------------------------------------------
//
// Test hooks only (no part of the queue's protocol): a new pause point goes
// into queuePoint and the tests' list of points together.
//
// Pause points inside ConcurrentLinkedQueue, so that a test can stop one
// thread between two atomic steps and run another thread through the gap, or
// shake the schedule at every step.
//
//   KEEL_QUEUE_PAUSE(point)  a named point between two steps of one operation
//                            (the forced-window tests stop threads there);
//   KEEL_QUEUE_STEP(n)       just before the atomic access numbered n (every
//                            load, store and CAS of the ring carries one; the
//                            model of the ring uses the same numbers).
//
// Compiled in only when KEEL_QUEUE_TEST_HOOKS is defined (a test target
// defines it for all of its sources); otherwise both expand to nothing and the
// queue carries no trace of them. They change no layout, only code.
#pragma once

// Where a thread can be stopped, one X(name, what) per point: the enum below
// and the tests' table of point names both come from this list, so that a
// point added here is known to every test that lists them.
#define KEEL_QUEUE_POINTS(X)                                                             \
  X(pushBeforeClaim, "Push has read S.prev (and S.next) but not yet claimed the tail")   \
  X(pushClaimed, "Push has claimed the tail but not yet linked its node forward")        \
  X(takeClaimed, "Offer has set the taken flag of a node, not yet unlinked anything")    \
  X(takeSwung, "a node's successor no longer names it (unlinked), S.next not yet moved") \
  X(collectAdopted, "the reclaimer has adopted orphans and not yet read the reservations")

namespace keel::collections::internal {

enum class queuePoint {
#define KEEL_QUEUE_POINT_ENUMERATOR(name, what) name,
  KEEL_QUEUE_POINTS(KEEL_QUEUE_POINT_ENUMERATOR)
#undef KEEL_QUEUE_POINT_ENUMERATOR
};

}  // namespace keel::collections::internal

#ifdef KEEL_QUEUE_TEST_HOOKS

#include <atomic>

namespace keel::collections::internal {

using queueHook = void (*)(queuePoint);
using queueStepHook = void (*)(int site);

// The installed hooks, called by every thread at every pause point and every
// numbered step. Tests set them before starting threads and clear them after
// joining them.
inline std::atomic<queueHook> installedPauseHook{nullptr};
inline std::atomic<queueStepHook> installedStepHook{nullptr};

inline void queuePause(queuePoint point) {
  // Not part of the queue's protocol: the hook does its own synchronisation.
  if (queueHook hook = installedPauseHook.load(std::memory_order_acquire)) hook(point);
}

inline void queueStep(int site) {
  if (queueStepHook hook = installedStepHook.load(std::memory_order_acquire)) hook(site);
}

}  // namespace keel::collections::internal

#define KEEL_QUEUE_PAUSE(point) \
  ::keel::collections::internal::queuePause(::keel::collections::internal::queuePoint::point)
#define KEEL_QUEUE_STEP(site) ::keel::collections::internal::queueStep(site)

#else

#define KEEL_QUEUE_PAUSE(point) static_cast<void>(0)
#define KEEL_QUEUE_STEP(site) static_cast<void>(0)

#endif
