/// @file
/// ReclamationGuard: keeps the calling thread inside one epoch region across a
/// run of ConcurrentLinkedQueue operations, so that each operation nests in it
/// instead of entering and leaving a region of its own.
///
/// @code
/// {
///   ReclamationGuard guard;
///   for (int i = 0; i < 64; ++i) {
///     (void)queue->Push(i);
///     auto [value, err] = queue->Offer();
///   }
/// }  // reclamation goes on from here
/// @endcode
///
/// Every queue operation opens an epoch region: it publishes the epoch on the
/// thread's reservation slot with a sequentially consistent store (a locked
/// instruction on x86-64), and clears it when it returns. Inside a guard the
/// thread's region is already open, so an operation only counts the nesting.
///
/// What it holds back while it is held: no node retired after the guard began
/// is freed, by any thread, on any queue of any element type that uses the
/// default reclaimer (they all share one clock and one slot per thread). That
/// includes the nodes this thread's own operations retire, and this thread
/// frees nothing of its own until the guard ends; when it ends, the thread
/// collects what has become free, a bounded amount at a time. A held guard
/// is never revoked the way an idle iterator's reservation is: it counts as
/// a region that is open.
///
/// So hold it around a short, busy run of operations (tens to hundreds), and
/// never across a blocking wait (a lock, a condition variable, I/O, a sleep):
/// while it is held, every thread's retired nodes pile up.
///
/// Per thread: it must be destroyed on the thread that made it; it cannot be
/// copied or moved. Guards nest with each other and with the queue's own
/// regions; only the outermost one enters and leaves. The first region of a
/// thread takes a reservation slot: the constructor throws std::bad_alloc
/// when none can be had (the thread is then as it was).
#pragma once

#include "keel/collections/internal/EpochReclaimer.hpp"

namespace keel::collections {

/// Holds the calling thread's epoch region from construction to destruction;
/// the queue operations of that thread inside it nest in it. See the file's
/// description for what it holds back.
class ReclamationGuard {
 public:
  /// Enters the region (or nests in one already open on this thread). Throws
  /// std::bad_alloc when the thread's first region finds no slot.
  [[nodiscard]] ReclamationGuard() = default;
  ReclamationGuard(const ReclamationGuard&) = delete;
  ReclamationGuard& operator=(const ReclamationGuard&) = delete;
  ReclamationGuard(ReclamationGuard&&) = delete;
  ReclamationGuard& operator=(ReclamationGuard&&) = delete;
  /// Leaves the region when it is the outermost one, and then frees what this
  /// thread may free already, a bounded amount at a time.
  ~ReclamationGuard() = default;

 private:
  // Every epochReclaimer shares the thread's region, whatever its batch.
  internal::epochReclaimer<>::region region_;
};

}  // namespace keel::collections
