// One program, two translation units that differ in NDEBUG: the queue's
// classes must have one layout, or an object made in one unit overflows its
// allocation when the other uses it.
#ifdef NDEBUG
#error "build this file without NDEBUG"
#endif

#include <gtest/gtest.h>

#include "QueueLayout.hpp"

namespace keel::queuetest {
namespace {

TEST(QueueLayoutTest, NdebugChangesNoLayout) {
  using R = collections::internal::epochReclaimer<>;
  ndebug::Sizes there = ndebug::SizesSeen();
  EXPECT_EQ(there.queue, sizeof(ndebug::Queue));
  EXPECT_EQ(there.ring, (sizeof(collections::internal::concurrentLinkedQueueRing<lang::Int, R>)));
  EXPECT_EQ(there.node, (sizeof(collections::internal::concurrentLinkedQueueNode<lang::Int, R>)));
  EXPECT_EQ(there.iterator,
            (sizeof(collections::internal::concurrentLinkedQueueIterator<lang::Int, R>)));
  EXPECT_EQ(there.rangeIterator, sizeof(ndebug::Queue::iterator));
}

// The docs promise 40 bytes a node for an 8-byte element: the reclaimer's
// link, the element, two links, and one word for the taken flag and the push
// sequence number.
TEST(QueueLayoutTest, ANodeOfAnEightByteElementIsFiveWords) {
  using R = collections::internal::epochReclaimer<>;
  using Node = collections::internal::concurrentLinkedQueueNode<lang::Int, R>;
  static_assert(sizeof(lang::Int) == 8);
  EXPECT_EQ(sizeof(Node), 40u);
  EXPECT_EQ((collections::internal::nodePool<sizeof(Node), alignof(Node)>::kCell), 40u);
}

TEST(QueueLayoutTest, AnIteratorMadeWithNdebugWorksWithout) {
  auto q = collections::NewConcurrentLinkedQueue<lang::Int>();
  for (lang::Int v : {1, 2, 3}) (void)q->Push(v);
  auto it = ndebug::WalkMadeThere(*q);  // stands on 1
  EXPECT_EQ(it->Next().value, 2);
  EXPECT_EQ(it->Remove(), nullptr);
  EXPECT_EQ(it->Next().value, 3);
  EXPECT_FALSE(it->HasNext());
  it.reset();
  EXPECT_EQ(q->String(), "[1, 3]");
}

}  // namespace
}  // namespace keel::queuetest
