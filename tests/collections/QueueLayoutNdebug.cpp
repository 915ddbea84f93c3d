// Built with NDEBUG defined (see queue.cmake), whatever the build type.
#ifndef NDEBUG
#error "build this file with NDEBUG"
#endif

#include "QueueLayout.hpp"

namespace keel::queuetest::ndebug {

// Gives a unit built without NDEBUG the class sizes seen here and an iterator allocated here, to
// compare and to go on using.
Sizes SizesSeen() {
  using R = collections::internal::epochReclaimer<>;
  return {sizeof(Queue), sizeof(collections::internal::concurrentLinkedQueueRing<lang::Int, R>),
          sizeof(collections::internal::concurrentLinkedQueueNode<lang::Int, R>),
          sizeof(collections::internal::concurrentLinkedQueueIterator<lang::Int, R>),
          sizeof(Queue::iterator)};
}

std::unique_ptr<collections::MutableIterator<lang::Int>> WalkMadeThere(Queue& q) {
  auto it = q.MutableIterator();
  (void)it->Next();
  // The walk already stands on the first element: with 1, 2, 3 queued, the caller's Next() gives
  // 2.
  return it;
}

}  // namespace keel::queuetest::ndebug
