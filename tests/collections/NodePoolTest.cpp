// The node pool: slots recycled within a thread and handed between threads
// in blocks, bounded retention, slabs given back when a queue drains, and a
// thread's cache flushed at its exit whatever order its thread-local objects
// die in, threads that carve a few slots sharing slabs, and a mapping that
// fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/internal/NodePool.hpp"
#include "keel/internal/Platform.hpp"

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
    std::memset(p, 0xA5, Pool::kCell);  // the whole slot is ours to write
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
    std::size_t{2} * Pool::kBundle + std::size_t{Pool::kSharedBundles} * Pool::kBundle;
constexpr std::size_t kHeldSlabs = kCachedSlots / Pool::kCells + 2;

TEST(NodePool, SlotsAreDistinctAlignedAndInsideOneSlabEach) {
  std::vector<void*> v = Allocate(std::size_t{3} * Pool::kCells);
  std::set<void*> distinct(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), v.size());
  for (void* p : v) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    EXPECT_EQ(a % 8, 0u);
    // The slot lies after its slab's header and ends inside the slab.
    const std::uintptr_t slab = a & ~(std::uintptr_t{kPoolSlabBytes} - 1);
    EXPECT_GE(a - slab, Pool::kFirst);
    EXPECT_LE(a - slab + Pool::kCell, kPoolSlabBytes);
  }
  Release(v);
}

TEST(NodePool, OverAlignedShapesGetAlignedSlots) {
  using Wide = nodePool<96, 64>;
  std::vector<void*> v;
  for (std::uint32_t i = 0; i < 2 * Wide::kCells; ++i) v.push_back(Wide::allocate());
  for (void* p : v) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(Wide::kCell, 128u);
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
  std::thread([&] { slots = Allocate(std::size_t{Pool::kBundle} * 8); }).join();
  std::thread([&] { Release(slots); }).join();
  const std::size_t mapped = Mapped();
  std::vector<void*> reused;
  std::thread([&] { reused = Allocate(std::size_t{Pool::kBundle} * 4); }).join();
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
  std::thread([&] { slots = Allocate(std::size_t{100} * Pool::kCells); }).join();
  // Mapped for them, less the slabs of cached slots and the spares taken.
  ASSERT_GE(Mapped() + spareSlabs::kKept + kHeldSlabs, before + 100);
  std::thread([&] { Release(slots); }).join();
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs);
}

// Cells of several slabs freed interleaved, in runs of random length: the
// chains given back mix slabs, and each slab's count must drop by its own
// cells only. The shared stack is filled first, so that every cell freed
// goes back to its slab; one cell of each slab stays in use. Each count then
// holds exactly that cell and the cells not carved yet.
TEST(NodePool, ChainsThatMixSlabsGiveEachSlabItsOwnCells) {
  using Mixed = nodePool<48, 16>;  // a shape of its own: no other test's cells
  using keel::collections::internal::poolSlab;
  constexpr std::size_t kStacked = std::size_t{Mixed::kSharedBundles} * Mixed::kBundle;
  constexpr std::size_t kSlabs = 16;
  std::vector<void*> filler;
  std::vector<void*> cells;
  std::thread([&] {
    for (std::size_t i = 0; i < kStacked + std::size_t{2} * Mixed::kBundle; ++i) {
      filler.push_back(Mixed::allocate());
    }
    for (std::size_t i = 0; i < kSlabs * Mixed::kCells; ++i) cells.push_back(Mixed::allocate());
  }).join();
  std::thread([&] {
    for (void* p : filler) Mixed::release(p);
  }).join();
  auto slabOf = [](void* p) {
    return reinterpret_cast<poolSlab*>(reinterpret_cast<std::uintptr_t>(p) &
                                       ~(std::uintptr_t{kPoolSlabBytes} - 1));
  };
  std::vector<poolSlab*> slabs;
  std::vector<std::vector<void*>> bySlab;
  for (void* p : cells) {
    const auto k =
        static_cast<std::size_t>(std::find(slabs.begin(), slabs.end(), slabOf(p)) - slabs.begin());
    if (k == slabs.size()) {
      slabs.push_back(slabOf(p));
      bySlab.emplace_back();
    }
    bySlab[k].push_back(p);
  }
  ASSERT_GE(slabs.size(), kSlabs);
  std::vector<void*> keepers;
  for (auto& v : bySlab) {
    keepers.push_back(v.back());
    v.pop_back();
  }
  // Round robin over the slabs, a run of 1 to 200 cells from each in turn.
  std::vector<void*> order;
  std::mt19937 random(11);
  std::vector<std::size_t> next(bySlab.size(), 0);
  for (bool left = true; left;) {
    left = false;
    for (std::size_t k = 0; k < bySlab.size(); ++k) {
      const std::size_t run = std::uniform_int_distribution<std::size_t>(1, 200)(random);
      for (std::size_t i = 0; i < run && next[k] < bySlab[k].size(); ++i) {
        order.push_back(bySlab[k][next[k]++]);
      }
      left = left || next[k] < bySlab[k].size();
    }
  }
  std::thread([&] {
    for (void* p : order) Mixed::release(p);
  }).join();
  std::size_t checked = 0;
  for (std::size_t k = 0; k < slabs.size(); ++k) {
    // A slab that the filler's cells share holds some of them on the stack.
    const bool shared =
        std::any_of(filler.begin(), filler.end(), [&](void* p) { return slabOf(p) == slabs[k]; });
    if (shared) continue;
    ++checked;
    EXPECT_EQ(slabs[k]->live.load(), 1 + (Mixed::kCells - slabs[k]->carved)) << "slab " << k;
  }
  EXPECT_GE(checked, kSlabs - 1);
  std::thread([&] {
    for (void* p : keepers) Mixed::release(p);
  }).join();
}

// Threads that come and go, each with a cache of its own: what they leave
// behind stays bounded instead of growing with every thread.
TEST(NodePool, ExitingThreadsLeaveNoSlotsBehind) {
  const std::size_t before = Mapped();
  for (int round = 0; round < 50; ++round) {
    std::thread([] {
      std::vector<void*> v = Allocate(std::size_t{Pool::kCells} + 77);
      Release(v);
    }).join();
  }
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs + 2);
}

// A thread that runs what it is given, one call at a time, on the caller's
// request: two of them keep their pool caches across the steps of a test.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }

  // Runs f on the worker and returns when it is done (null: the worker ends).
  void Run(std::function<void()> f) {
    std::unique_lock lock(m_);
    job_ = std::move(f);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return pending_; });
      std::function<void()> f = std::move(job_);
      if (f) f();
      pending_ = false;
      cv_.notify_all();
      if (!f) return;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread thread_;
};

// A queue's pusher and taker, step by step on two threads, with the default
// reclaimer's batches: the taker retires what it takes, seals every batch
// and frees the sealed batches but (half the time) the newest, as a
// collection does while the pusher's region still holds the newest back, up
// to a collection's limit at once. Those bursts must come back to the pusher
// through the shared stack: a burst larger than the stack gives its excess
// back to slabs that the cells still in flight keep mapped, and the pusher
// carves new ones (a dozen slabs more here, instead of none).
TEST(NodePool, ACollectionsBurstOfFreesComesBackToThePusher) {
  using Default = keel::collections::internal::epochReclaimer<>;
  constexpr std::size_t kBatch = Default::kBatch;
  constexpr std::size_t kBacklog = 1024;  // the pusher keeps at most this far ahead
  constexpr int kSteps = 5000;
  // Spare slabs left by other tests would hide new ones: hold them for now.
  std::vector<void*> spares;
  for (std::uint32_t i = 0; i < spareSlabs::kKept; ++i) spares.push_back(spareSlabs::take(false));
  const std::size_t before = Mapped();
  Worker pusher;
  Worker taker;
  std::deque<void*> inFlight;
  std::vector<void*> fresh;
  std::deque<std::vector<void*>> sealed;
  std::mt19937 random(7);
  auto upTo = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(1, n)(random);
  };
  for (int step = 0; step < kSteps; ++step) {
    const std::size_t pushes = upTo(512);
    pusher.Run([&] {
      for (std::size_t i = 0; i < pushes && inFlight.size() < kBacklog; ++i) {
        inFlight.push_back(Pool::allocate());
      }
    });
    const std::size_t takes = upTo(512);
    const bool newestHeld = upTo(2) == 1;
    taker.Run([&] {
      for (std::size_t i = 0; i < takes && !inFlight.empty(); ++i) {
        fresh.push_back(inFlight.front());
        inFlight.pop_front();
        if (fresh.size() < kBatch) continue;
        // A retire list is a stack: a batch is freed newest first.
        std::reverse(fresh.begin(), fresh.end());
        sealed.push_back(std::exchange(fresh, {}));
        std::size_t budget = Default::kFreeLimit;
        while (sealed.size() > (newestHeld ? 1 : 0) && sealed.front().size() <= budget) {
          budget -= sealed.front().size();
          for (void* p : sealed.front()) Pool::release(p);
          sealed.pop_front();
        }
      }
    });
  }
  // What may be held at once: the backlog, the unsealed and sealed batches,
  // both threads' caches and the shared stack.
  constexpr std::size_t kHeld =
      kBacklog + kBatch + Default::kFreeLimit + kCachedSlots + std::size_t{2} * Pool::kBundle;
  EXPECT_LE(Mapped(), before + kHeld / Pool::kCells + 2);
  taker.Run([&] {
    for (void* p : inFlight) Pool::release(p);
    for (void* p : fresh) Pool::release(p);
    for (const auto& b : sealed) {
      for (void* p : b) Pool::release(p);
    }
  });
  for (void* s : spares) spareSlabs::give(s);
}

// A thread-local object made before the thread's first use of the pool dies
// after the pool's exit hook: what it frees then goes straight back to the
// slabs, and what it allocates is still good memory.
struct LateUser {
  std::vector<void*> held;
  ~LateUser() {
    Release(held);
    void* p = Pool::allocate();
    std::memset(p, 0, Pool::kCell);
    Pool::release(p);
  }
};

TEST(NodePool, ReleasesAfterTheThreadsExitHookGoBackToTheSlabs) {
  const std::size_t before = Mapped();
  // Rounds enough that what a cache left live keeps would pass the bound
  // several times over (the spares, the partly carved slabs and the bundles
  // the shared stack hands from round to round hide the first): a bundle or
  // two per round.
  constexpr int kRounds = 256;
  for (int round = 0; round < kRounds; ++round) {
    std::thread([] {
      thread_local LateUser late;
      late.held = Allocate(std::size_t{Pool::kCells} * 2);
    }).join();
  }
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs + 2);
}

// Threads that carve only a few slots each take them from slabs shared by
// all, so that short-lived, idle and exiting threads hold no slab each.
enum class Carver {
  exiting,  // allocates its slots, keeps them in use, and exits
  idle,     // allocates its slots and is still alive when the slabs are counted
  late,     // allocates its slots after its pool exit hook has run
};

struct LateCarver {
  std::vector<void*>* out = nullptr;
  std::size_t n = 0;
  ~LateCarver() {
    if (out != nullptr) *out = Allocate(n);
  }
};

struct CarverCase {
  const char* name;
  Carver carver;
  int threads;
  std::size_t slotsEach;
};

void PrintTo(const CarverCase& k, std::ostream* os) { *os << k.name; }

class FewSlotsPerThread : public ::testing::TestWithParam<CarverCase> {};

TEST_P(FewSlotsPerThread, ShareSlabs) {
  const CarverCase& k = GetParam();
  const std::size_t before = Mapped();
  std::vector<std::vector<void*>> held(static_cast<std::size_t>(k.threads));
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool done = false;
  std::vector<std::thread> threads;
  for (auto& mine : held) {
    auto body = [&] {
      switch (k.carver) {
        case Carver::exiting:
          mine = Allocate(k.slotsEach);
          break;
        case Carver::idle: {
          mine = Allocate(k.slotsEach);
          std::unique_lock lock(m);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return done; });
          break;
        }
        case Carver::late: {
          // Made before the thread's first use of the pool, so it dies after
          // the pool's exit hook.
          thread_local LateCarver late;
          late.out = &mine;
          late.n = k.slotsEach;
          Pool::release(Pool::allocate());
          break;
        }
      }
    };
    if (k.carver == Carver::idle) {
      // One after another, so that each finds the slabs its predecessors
      // carved (threads that start at once may each map one).
      threads.emplace_back(body);
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ready == static_cast<int>(threads.size()); });
    } else {
      std::thread(body).join();
    }
  }
  std::size_t total = 0;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return k.carver != Carver::idle || ready == k.threads; });
    for (const auto& v : held) total += v.size();
    const std::size_t slabsForTheSlots = total / Pool::kCells + 1;
    // The slots in use, packed, plus a slab that another case left partly
    // carved and one more where a new slab began.
    EXPECT_LE(Mapped(), before + slabsForTheSlots + 2) << total << " slots in use";
    done = true;
    cv.notify_all();
  }
  for (auto& t : threads) t.join();
  std::set<void*> distinct;
  for (const auto& v : held) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), total);
  std::thread([&] {
    for (const auto& v : held) Release(v);
  }).join();
  EXPECT_LE(Mapped(), before + spareSlabs::kKept + kHeldSlabs + Pool::kPartialSlabs);
}

INSTANTIATE_TEST_SUITE_P(
    NodePool, FewSlotsPerThread,
    ::testing::Values(CarverCase{"ExitingThreadsOneSlotEach", Carver::exiting, 1000, 1},
                      CarverCase{"ExitingThreadsAStarterEach", Carver::exiting, 100,
                                 Pool::kStarterCells},
                      CarverCase{"IdleThreadsOneSlotEach", Carver::idle, 200, 1},
                      CarverCase{"LateThreadsManySlotsEach", Carver::late, 10, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread that carves more takes a slab of its own, and hands what it has not
// carved of it on when it exits: the next such thread carves on from there.
TEST(NodePool, AnExitingThreadHandsItsPartlyCarvedSlabOn) {
  const std::size_t before = Mapped();
  std::vector<std::vector<void*>> held(20);
  const std::size_t each = Pool::kStarterCells + Pool::kCells / 8;
  for (auto& v : held) std::thread([&] { v = Allocate(each); }).join();
  const std::size_t total = held.size() * each;
  EXPECT_LE(Mapped(), before + total / Pool::kCells + 3);
  std::thread([&] {
    for (const auto& v : held) Release(v);
  }).join();
}

// Threads that start and exit at once carve the shared slabs concurrently,
// and hand their own on while others take them: every slot is handed out
// once, and what one thread wrote into its slots stays (under ThreadSanitizer
// this also checks that a slab's carving position travels with the slab).
TEST(NodePool, ThreadsThatStartAndExitAtOnceCarveDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::vector<void*>> held(std::size_t{kThreads} * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<void*>& mine =
          held[static_cast<std::size_t>(round) * kThreads + static_cast<std::size_t>(t)];
      // Some stay within their first slots, some carve a slab of their own.
      const std::size_t n = t % 2 == 0 ? 3 : Pool::kStarterCells + 40;
      threads.emplace_back([&mine, n] {
        for (std::size_t i = 0; i < n; ++i) {
          void* p = Pool::allocate();
          std::memcpy(p, &p, sizeof p);
          mine.push_back(p);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::set<void*> distinct;
  std::size_t total = 0;
  for (const auto& v : held) {
    for (void* p : v) {
      void* stamp = nullptr;
      std::memcpy(&stamp, p, sizeof stamp);
      EXPECT_EQ(stamp, p);
      distinct.insert(p);
      ++total;
    }
  }
  EXPECT_EQ(distinct.size(), total);
  std::thread([&] {
    for (const auto& v : held) Release(v);
  }).join();
}

// The pool's mapping fails: the allocation throws std::bad_alloc, freed slots
// are still handed out, and once memory is back, allocation goes on with
// slots distinct from those in use. In a child whose address space is capped
// (the sanitizers reserve theirs at start, so they are left out).
TEST(NodePool, AFailedMappingThrowsBadAllocAndLeavesThePoolSound) {
#if defined(KEEL_ASAN) || defined(KEEL_TSAN)
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the cap leaves";
#else
  enum Outcome { sound = 0, neverFailed, failedOnce, notReused, duplicate, notRaised };
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::vector<void*> held;
    held.reserve(1 << 20);
    Pool::release(Pool::allocate());  // the thread's hook is registered
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit capped = old;
    capped.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    if (setrlimit(RLIMIT_AS, &capped) != 0) _exit(notRaised);
    bool failed = false;
    while (!failed && held.size() < held.capacity()) {
      try {
        void* p = Pool::allocate();
        std::memset(p, 0x5A, Pool::kCell);
        held.push_back(p);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    if (!failed) _exit(neverFailed);
    try {
      (void)Pool::allocate();
      _exit(failedOnce);
    } catch (const std::bad_alloc&) {
    }
    std::vector<void*> back(held.end() - 10, held.end());
    held.resize(held.size() - 10);
    for (void* p : back) Pool::release(p);
    for (int i = 0; i < 10; ++i) {
      void* p = Pool::allocate();
      if (std::find(back.begin(), back.end(), p) == back.end()) _exit(notReused);
      held.push_back(p);
    }
    if (setrlimit(RLIMIT_AS, &old) != 0) _exit(notRaised);
    for (std::uint32_t i = 0; i < 3 * Pool::kCells; ++i) {
      void* p = Pool::allocate();
      std::memset(p, 0x5A, Pool::kCell);
      held.push_back(p);
    }
    const std::set<void*> distinct(held.begin(), held.end());
    if (distinct.size() != held.size()) _exit(duplicate);
    Release(held);
    _exit(sound);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), sound);
#endif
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
