// The queue's classes as one translation unit built with NDEBUG sees them,
// for a test built without it (QueueLayoutTest.cpp): a program may mix the
// two, so no layout may depend on the macro.
#pragma once

#include <cstddef>
#include <memory>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::queuetest::ndebug {

using Queue = collections::ConcurrentLinkedQueue<lang::Int>;

struct Sizes {
  std::size_t queue, ring, node, iterator, rangeIterator;
};

Sizes SizesSeen();
// An iterator made, and first used, with NDEBUG.
std::unique_ptr<collections::MutableIterator<lang::Int>> WalkMadeThere(Queue& q);

}  // namespace keel::queuetest::ndebug
