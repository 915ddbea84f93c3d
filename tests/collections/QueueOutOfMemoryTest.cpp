// The queue and its reclaimer when memory runs out: this binary replaces the
// global operator new with one that fails, on the threads that ask for it,
// every allocation from some point on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/internal/EpochReclaimer.hpp"
#include "keel/lang/Lang.hpp"

namespace {

// Whether operator new fails on this thread.
thread_local bool tNoMemory = false;

void* Allocate(std::size_t n, std::size_t align) {
  if (tNoMemory) return nullptr;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* AllocateOrThrow(std::size_t n, std::size_t align) {
  void* p = Allocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// While it lives, every allocation of this thread fails.
struct NoMemory {
  NoMemory() { tNoMemory = true; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
  ~NoMemory() { tNoMemory = false; }
};

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace keel::reclaimertest {
namespace {

using collections::NewConcurrentLinkedQueue;
using collections::internal::epochClock;
using collections::internal::epochReclaimer;
using collections::internal::epochSlot;

using Reclaimer = epochReclaimer<1>;

struct TestNode : Reclaimer::nodeBase<TestNode> {
  static inline std::atomic<int> live{0};
  TestNode() { live.fetch_add(1); }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;
  ~TestNode() { live.fetch_sub(1); }
};

// Retiring needs no memory: not on a thread's first retire, not at a seal,
// not when it frees.
TEST(QueueOutOfMemoryTest, RetiringNeedsNoMemory) {
  const int before = TestNode::live.load();
  std::thread([] {
    Reclaimer::domain<TestNode> d;
    std::vector<TestNode*> nodes;
    for (int i = 0; i < 200; ++i) nodes.push_back(new TestNode);
    NoMemory none;
    for (TestNode* n : nodes) d.retire(n);
    d.collect();
  }).join();
  EXPECT_EQ(TestNode::live.load(), before);
}

// Offer takes an element and retires its node: with no memory left it still
// gives every element, once.
TEST(QueueOutOfMemoryTest, OfferGivesEveryElementWithNoMemoryLeft) {
  auto q = NewConcurrentLinkedQueue<lang::Int, Reclaimer>();
  for (lang::Int i = 0; i < 200; ++i) (void)q->Push(i);
  std::thread([&q] {
    NoMemory none;
    for (lang::Int i = 0; i < 200; ++i) {
      auto r = q->Offer();
      EXPECT_EQ(r.err, nullptr);
      EXPECT_EQ(r.value, i);
    }
  }).join();
  EXPECT_TRUE(q->IsEmpty());
}

// A thread whose first region finds no slot is left as it was: its next
// region publishes its epoch, and nothing retired meanwhile is freed under it.
TEST(QueueOutOfMemoryTest, AFailedFirstRegionLeavesTheThreadAsItWas) {
  epochClock& clock = epochClock::instance();
  // Take every free slot there is, so that the next one needs a new page.
  std::vector<epochSlot*> taken;
  taken.reserve(2 * epochClock::kPageSlots);
  {
    NoMemory none;
    for (;;) {
      try {
        taken.push_back(clock.acquire());
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  std::atomic<int> stage{0};
  std::thread t([&] {
    {
      NoMemory none;
      EXPECT_THROW({ Reclaimer::region r; }, std::bad_alloc);
    }
    Reclaimer::region r;
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  const int before = TestNode::live.load();
  Reclaimer::domain<TestNode> d;
  for (int i = 0; i < 10; ++i) d.retire(new TestNode);
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before + 10) << "nodes freed under the thread's region";
  stage.store(2);
  t.join();
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before);
  for (epochSlot* s : taken) clock.release(s);
}

}  // namespace
}  // namespace keel::reclaimertest
