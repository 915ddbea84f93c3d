// The node pool: slots recycled within a thread and handed between threads
// in blocks, bounded retention, slabs given back when a queue drains, and a
// thread's cache flushed at its exit whatever order its thread-local objects
// die in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/internal/NodePool.hpp"

namespace {

using keel::collections::internal::kPoolSlabBytes;
using keel::collections::internal::nodePool;
using keel::collections::internal::poolSlabsMapped;
using keel::collections::internal::spareSlabs;

// The shape of a queue node holding an 8-byte element.
using Pool = nodePool<32, 8>;

std::size_t Mapped() { return poolSlabsMapped.load(); }

std::vector<void*> Allocate(std::size_t n) {
  std::vector<void*> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    void* p = Pool::allocate();
    std::memset(p, 0xA5, Pool::kSlot);  // the whole slot is ours to write
    v.push_back(p);
  }
  return v;
}

void Release(const std::vector<void*>& v) {
  for (void* p : v) Pool::release(p);
}

// Slots that a thread and the shared stack may keep, and the slabs they can
// hold on to when they come from consecutive slots.
constexpr std::size_t kCachedSlots =
    std::size_t{2} * Pool::kBlock + std::size_t{Pool::kSharedBlocks} * Pool::kBlock;
constexpr std::size_t kHeldSlabs = kCachedSlots / Pool::kSlots + 2;

TEST(NodePool, SlotsAreDistinctAlignedAndInsideOneSlabEach) {
  std::vector<void*> v = Allocate(std::size_t{3} * Pool::kSlots);
  std::set<void*> distinct(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), v.size());
  for (void* p : v) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(a % 8, 0u);
    // The slot lies after its slab's header and ends inside the slab.
    const std::uintptr_t slab = a & ~(std::uintptr_t{kPoolSlabBytes} - 1);
    EXPECT_GE(a - slab, Pool::kFirst);
    EXPECT_LE(a - slab + Pool::kSlot, kPoolSlabBytes);
  }
  Release(v);
}

TEST(NodePool, OverAlignedShapesGetAlignedSlots) {
  using Wide = nodePool<96, 64>;
  std::vector<void*> v;
  for (std::uint32_t i = 0; i < 2 * Wide::kSlots; ++i) v.push_back(Wide::allocate());
  for (void* p : v) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(Wide::kSlot, 128u);
  for (void* p : v) Wide::release(p);
}

TEST(NodePool, AThreadReusesWhatItFreed) {
  std::vector<void*> first = Allocate(1000);
  const std::size_t mapped = Mapped();
  Release(first);
  std::vector<void*> again = Allocate(100);
  // Most recently freed first, from the thread's own cache: no new slab.
  std::set<void*> freed(first.begin(), first.end());
  for (void* p : again) EXPECT_TRUE(freed.count(p) == 1);
  EXPECT_EQ(Mapped(), mapped);
  Release(again);
}

// A pusher allocates, a taker frees: the pusher gets the taker's blocks back
// through the shared stack instead of mapping new slabs.
TEST(NodePool, BlocksTravelFromTheThreadThatFreesToTheThreadThatAllocates) {
  std::vector<void*> slots;
  std::thread([&] { slots = Allocate(std::size_t{Pool::kBlock} * 8); }).join();
  std::thread([&] { Release(slots); }).join();
  const std::size_t mapped = Mapped();
  std::vector<void*> reused;
  std::thread([&] { reused = Allocate(std::size_t{Pool::kBlock} * 4); }).join();
  std::set<void*> freed(slots.begin(), slots.end());
  const auto recycled =
      std::count_if(reused.begin(), reused.end(), [&](void* p) { return freed.count(p) == 1; });
  EXPECT_EQ(static_cast<std::size_t>(recycled), reused.size());
  EXPECT_EQ(Mapped(), mapped);
  std::thread([&] { Release(reused); }).join();
}

// Freed in bulk by another thread, the slots go back to their slabs beyond
// what the caches keep, and emptied slabs are unmapped beyond the spares.
TEST(NodePool, ADrainedQueueGivesItsSlabsBack) {
  const std::size_t before = Mapped();
  std::vector<void*> slots;
  std::thread([&] { slots = Allocate(std::size_t{100} * Pool::kSlots); }).join();
  ASSERT_GE(Mapped(), before + 100);
  std::thread([&] { Release(slots); }).join();
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs);
}

// Threads that come and go, each with a cache of its own: what they leave
// behind stays bounded instead of growing with every thread.
TEST(NodePool, ExitingThreadsLeaveNoSlotsBehind) {
  const std::size_t before = Mapped();
  for (int round = 0; round < 50; ++round) {
    std::thread([] {
      std::vector<void*> v = Allocate(std::size_t{Pool::kSlots} + 77);
      Release(v);
    }).join();
  }
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs + 2);
}

// A thread-local object made before the thread's first use of the pool dies
// after the pool's exit hook: what it frees then goes straight back to the
// slabs, and what it allocates is still good memory.
struct LateUser {
  std::vector<void*> held;
  ~LateUser() {
    Release(held);
    void* p = Pool::allocate();
    std::memset(p, 0, Pool::kSlot);
    Pool::release(p);
  }
};

TEST(NodePool, ReleasesAfterTheThreadsExitHookGoBackToTheSlabs) {
  const std::size_t before = Mapped();
  for (int round = 0; round < 20; ++round) {
    std::thread([] {
      thread_local LateUser late;
      late.held = Allocate(std::size_t{Pool::kSlots} * 2);
    }).join();
  }
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs + 2);
}

// Element types of other shapes: over-aligned ones get aligned slots, large
// ones come from operator new; all round-trip through a queue.
struct Narrow {
  std::uint64_t v = 0;
  bool operator==(const Narrow&) const = default;
};
struct alignas(64) Wide {
  std::uint64_t v = 0;
  bool operator==(const Wide&) const = default;
};
struct Big {
  std::uint64_t v = 0;
  unsigned char pad[2000]{};
  bool operator==(const Big& o) const { return v == o.v; }
};

template <class T>
class NodeShapes : public ::testing::Test {};
using Shapes = ::testing::Types<Narrow, Wide, Big>;
TYPED_TEST_SUITE(NodeShapes, Shapes);

TYPED_TEST(NodeShapes, ElementsRoundTripThroughAQueueAcrossThreads) {
  auto q = keel::collections::NewConcurrentLinkedQueue<TypeParam>();
  constexpr int kN = 5000;
  std::thread pusher([&] {
    for (int i = 1; i <= kN; ++i) {
      TypeParam t{};
      t.v = static_cast<std::uint64_t>(i);
      ASSERT_FALSE(q->Push(t));
    }
  });

  std::uint64_t sum = 0;
  int got = 0;
  std::thread taker([&] {
    while (got < kN) {
      auto [value, err] = q->Offer();
      if (err) continue;
      sum += static_cast<std::uint64_t>(value.v);
      ++got;
    }
  });
  pusher.join();
  taker.join();
  EXPECT_EQ(sum, std::uint64_t{kN} * (kN + 1) / 2);
}

}  // namespace
