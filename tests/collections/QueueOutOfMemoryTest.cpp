// The queue and its reclaimer when memory runs out: this binary replaces the
// global operator new with one that fails, on the threads that ask for it,
// every allocation from some point on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/internal/EpochReclaimer.hpp"
#include "keel/lang/Lang.hpp"

namespace {

// Whether operator new fails on this thread.
thread_local bool tNoMemory = false;
// How many more allocations of this thread succeed before the rest fail; -1:
// no limit.
thread_local long tAllowance = -1;

void* Allocate(std::size_t n, std::size_t align) {
  if (tNoMemory || tAllowance == 0) return nullptr;
  if (tAllowance > 0) --tAllowance;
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

// A bulk push makes every node before it pushes any: when an allocation
// fails at any point of it, the queue is as it was; once none fails, all of
// it is there, after what was there before. Each element here allocates when
// it is copied into its node (AddAll: when the walk over its source copies it
// out, and for the walk itself).
TEST(QueueOutOfMemoryTest, ABulkPushThatRunsOutOfMemoryPushesNothing) {
  using Str = std::string;
  const std::vector<Str> batch = {Str(40, 'a'), Str(40, 'b'), Str(40, 'c'), Str(40, 'd')};
  struct Way {
    const char* name;
    std::function<void(collections::ConcurrentLinkedQueue<Str, Reclaimer>&)> push;
  };
  auto source = NewConcurrentLinkedQueue<Str, Reclaimer>();
  for (const Str& s : batch) (void)source->Push(s);
  const Way ways[] = {
      {"PushAll", [&](auto& q) { (void)q.PushAll(batch); }},
      {"AddAll", [&](auto& q) { (void)q.AddAll(*source); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    int failures = 0;
    for (long allowance = 0;; ++allowance) {
      auto q = NewConcurrentLinkedQueue<Str, Reclaimer>();
      (void)q->Push(Str(40, 'z'));
      bool threw = false;
      std::thread([&] {
        (void)q->IsEmpty();  // the thread's first region, outside the count
        tAllowance = allowance;
        try {
          way.push(*q);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        tAllowance = -1;
      }).join();
      std::vector<Str> content;
      for (auto r = q->Offer(); !r.err; r = q->Offer()) content.push_back(r.value);
      std::vector<Str> expected = {Str(40, 'z')};
      if (!threw) expected.insert(expected.end(), batch.begin(), batch.end());
      EXPECT_EQ(content, expected) << "allowance " << allowance;
      if (!threw) break;
      ++failures;
      ASSERT_LT(allowance, 100) << "never succeeds";
    }
    EXPECT_GE(failures, static_cast<int>(batch.size())) << "a copy that did not allocate";
  }
}

}  // namespace
}  // namespace keel::reclaimertest
