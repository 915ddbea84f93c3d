// -----------------------------------------------------------------------------
// File: keel/collections/internal/QueueTestHooks.hpp
// -----------------------------------------------------------------------------
//
// Pause points inside ConcurrentLinkedQueue, so that a test can stop one
// thread between two atomic steps and run another thread through the gap.
//
// Compiled in only when KEEL_QUEUE_TEST_HOOKS is defined (a test target
// defines it for all of its sources); otherwise KEEL_QUEUE_PAUSE expands to
// nothing and the queue carries no trace of it. A binary must be built with the
// macro in every translation unit that includes the queue, or in none.
#pragma once

namespace keel::collections::internal {

// Where a thread can be stopped.
enum class queuePoint {
  pushBeforeClaim,  // Push has read the tail (and the front) but not yet claimed the tail
  pushClaimed,      // Push has claimed the tail but not yet linked its node forward
  takeClaimed,      // Offer has set the taken flag of the first node, not yet unlinked it
  takeSwung,        // a node's successor no longer names it (unlinked), S.next not yet moved
};

}  // namespace keel::collections::internal

#ifdef KEEL_QUEUE_TEST_HOOKS

#include <atomic>

namespace keel::collections::internal {

using queueHook = void (*)(queuePoint);

// The installed hook, called by every thread at every pause point. Tests set
// it before starting threads and clear it after joining them.
inline std::atomic<queueHook> queueHookSlot{nullptr};

inline void queuePause(queuePoint point) {
  // Not part of the queue's protocol: the hook does its own synchronisation.
  if (queueHook hook = queueHookSlot.load(std::memory_order_acquire)) hook(point);
}

}  // namespace keel::collections::internal

#define KEEL_QUEUE_PAUSE(point) \
  ::keel::collections::internal::queuePause(::keel::collections::internal::queuePoint::point)

#else

#define KEEL_QUEUE_PAUSE(point) static_cast<void>(0)

#endif
