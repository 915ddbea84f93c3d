// A plugin built with hidden visibility that works on a queue its host made.
// Everything of the queue it uses is its own copy of the header's code; only
// what the compiled library defines is shared with the host.
#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"

namespace {
using Queue =
    keel::collections::ConcurrentLinkedQueue<keel::lang::Int,
                                             keel::collections::internal::epochReclaimer<1>>;
}  // namespace

// The clock that this plugin's queue code uses.
extern "C" [[gnu::visibility("default")]] const void* keel_queue_plugin_clock() {
  return &keel::collections::internal::epochClock::instance();
}

// Takes every element of `queue`, then pushes and takes `churn` more: every
// node the queue had is retired here, and many are sealed and collected.
extern "C" [[gnu::visibility("default")]] keel::lang::Int keel_queue_plugin_drain(
    void* queue, keel::lang::Int churn) {
  auto& q = *static_cast<Queue*>(queue);
  keel::lang::Int taken = 0;
  while (q.Offer().err == nullptr) ++taken;
  for (keel::lang::Int i = 0; i < churn; ++i) {
    (void)q.Push(i);
    (void)q.Offer();
  }
  return taken;
}
