// The queue when memory runs out: this program replaces the global operator
// new with one that fails every Nth allocation on the threads that ask it
// to. An operation that fails throws std::bad_alloc and has no effect: a
// Push that throws added nothing (its caller pushes the element again), an
// Offer that throws took nothing, and nothing after a failure is unsafe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"
#include "support/QueueTestSupport.hpp"

namespace {

// Every Nth allocation on this thread fails; 0: none does.
thread_local unsigned tFailEvery = 0;
thread_local unsigned tCount = 0;
std::atomic<long> gFailed{0};

bool FailNow() noexcept {
  if (tFailEvery == 0 || ++tCount % tFailEvery != 0) return false;
  gFailed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* Allocate(std::size_t size) {
  if (FailNow()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (FailNow()) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The replacements: every form of operator new goes through the failing
// allocator (the nothrow forms of the library call these), every delete to free.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
// The nothrow forms too, so that every allocation the deletes below free came
// from malloc (a sanitizer's own nothrow form would not).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Out of line: GCC, seeing free() inlined where operator new allocated, would
// warn of a mismatched deallocation.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace keel::queuetest {
namespace {

constexpr int kPushers = 3;
constexpr int kTakers = 3;
constexpr Int kPerPusher = 20000;
constexpr unsigned kFailEvery = 40;

Int ValueOf(int pusher, Int k) { return Int{pusher} * 1000000 + k; }

// With both reclaimers: the leaking one retires without allocating, so with
// it only the ring's own order of steps is under test; the epoch-based one
// adds its regions, retire lists and reservations.
template <class Reclaimer>
class QueueRingOutOfMemoryTest : public ::testing::Test {};

using Reclaimers = ::testing::Types<collections::internal::leakingReclaimer, TestReclaimer>;
TYPED_TEST_SUITE(QueueRingOutOfMemoryTest, Reclaimers);

// The element pushed is given to the queue once: a Push that throws is
// retried with the same value, so a Push that had linked it before throwing
// shows as a duplicate, and an Offer that threw after its take as a loss.
TYPED_TEST(QueueRingOutOfMemoryTest, FailedOperationsLoseAndDuplicateNothing) {
  auto q = collections::NewConcurrentLinkedQueue<Int, TypeParam>();
  std::atomic<int> pushersLeft{kPushers};
  std::atomic<long> pushFailures{0};
  std::atomic<long> offerFailures{0};
  std::atomic<long> walkFailures{0};
  std::atomic<bool> walkInOrder{true};
  std::vector<std::vector<Int>> taken(kTakers);
  std::vector<std::thread> threads;

  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      tFailEvery = kFailEvery;
      for (Int k = 0; k < kPerPusher; ++k) {
        for (;;) {
          try {
            (void)q->Push(ValueOf(p, k));
            break;
          } catch (const std::bad_alloc&) {
            pushFailures.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      tFailEvery = 0;
      pushersLeft.fetch_sub(1);
    });
  }
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, t] {
      // Room for every element first: a push_back that failed after the take
      // would lose an element that the queue gave.
      taken[static_cast<std::size_t>(t)].reserve(static_cast<std::size_t>(kPushers * kPerPusher));
      tFailEvery = kFailEvery;
      for (;;) {
        const bool last = pushersLeft.load() == 0;
        bool empty = false;
        try {
          auto [v, err] = q->Offer();
          if (err) {
            empty = true;
          } else {
            taken[static_cast<std::size_t>(t)].push_back(v);
          }
        } catch (const std::bad_alloc&) {
          offerFailures.fetch_add(1, std::memory_order_relaxed);
        }
        if (empty && last) break;
      }
      tFailEvery = 0;
    });
  }
  // A walker: each pusher's elements come in push order in every walk.
  threads.emplace_back([&] {
    tFailEvery = kFailEvery;
    // Enough walks that some of their allocations fail, however fast the rest goes.
    for (int walks = 0; pushersLeft.load() != 0 || walks < 400; ++walks) {
      try {
        std::map<int, Int> lastOf;
        for (Int v : *q) {
          const int pusher = static_cast<int>(v / 1000000);
          auto [at, fresh] = lastOf.try_emplace(pusher, v);
          if (!fresh) {
            if (at->second >= v) walkInOrder = false;
            at->second = v;
          }
        }
      } catch (const std::bad_alloc&) {
        walkFailures.fetch_add(1, std::memory_order_relaxed);
      }
    }
    tFailEvery = 0;
  });
  for (std::thread& t : threads) t.join();

  std::vector<Int> all;
  for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
  for (;;) {
    auto [v, err] = q->Offer();
    if (err) break;
    all.push_back(v);
  }
  std::sort(all.begin(), all.end());
  std::vector<Int> expected;
  for (int p = 0; p < kPushers; ++p) {
    for (Int k = 0; k < kPerPusher; ++k) expected.push_back(ValueOf(p, k));
  }
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an element taken twice";
  EXPECT_EQ(all.size(), expected.size()) << "elements lost or duplicated";
  EXPECT_TRUE(all == expected) << "the elements taken are not the elements pushed";
  EXPECT_TRUE(walkInOrder.load());
  // Each taker kept its own order per pusher: Offer is linearizable.
  for (const auto& list : taken) {
    std::map<int, Int> lastOf;
    for (Int v : list) {
      const int pusher = static_cast<int>(v / 1000000);
      auto [at, fresh] = lastOf.try_emplace(pusher, v);
      if (!fresh) {
        EXPECT_LT(at->second, v);
        at->second = v;
      }
    }
  }
  // The test is about failures: there must have been some on every side.
  EXPECT_GT(gFailed.load(), 0);
  this->RecordProperty("push_failures", static_cast<int>(pushFailures.load()));
  this->RecordProperty("offer_failures", static_cast<int>(offerFailures.load()));
  this->RecordProperty("walk_failures", static_cast<int>(walkFailures.load()));
  EXPECT_GT(offerFailures.load() + walkFailures.load(), 0);
}

}  // namespace
}  // namespace keel::queuetest
