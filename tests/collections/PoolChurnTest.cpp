// Churn: many threads that retire nodes and exit at once, while others
// collect all the time, so that orphan lists are filed and adopted
// concurrently. Every node must be freed exactly once. The nodes come from an
// arena that this test keeps, whose delete only marks them, so that a node
// freed twice (a list adopted by two collectors) is counted rather than left
// to chance. Built optimised in every preset: the races it needs are a few
// instructions wide, and unoptimised code spreads them out of reach.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "keel/collections/internal/EpochReclaimer.hpp"
#include "keel/internal/Platform.hpp"

namespace keel::churntest {
namespace {

using Reclaimer = collections::internal::epochReclaimer<1>;

constexpr int kExiting = 16;    // threads that exit at once, each round
constexpr int kCollectors = 6;  // threads that collect all the time
constexpr int kNodesEach = 4;   // nodes each exiting thread retires
// ThreadSanitizer runs it some four times slower: fewer rounds, there for
// its races rather than for the mutant's.
#if defined(KEEL_TSAN)
constexpr int kRounds = 40;
#else
constexpr int kRounds = 150;
#endif
constexpr std::size_t kArena = std::size_t{kExiting} * kNodesEach;

// Nodes live in one arena, reused each round once every node was freed.
struct ChurnNode : Reclaimer::nodeBase<ChurnNode> {
  static inline std::atomic<std::size_t> next{0};
  static inline std::atomic<int> deletes[kArena];
  static inline std::atomic<int> doubles{0};
  alignas(64) static inline unsigned char arena[kArena][64];

  static void* operator new(std::size_t size) {
    static_assert(sizeof(ChurnNode) <= sizeof arena[0]);
    const std::size_t i = next.fetch_add(1);
    if (size > sizeof arena[0] || i >= kArena) throw std::bad_alloc();
    return arena[i];
  }
  static void operator delete(void* p) noexcept {
    const auto i = static_cast<std::size_t>(static_cast<unsigned char(*)[64]>(p) - arena);
    if (deletes[i].fetch_add(1) != 0) doubles.fetch_add(1);
  }
};

using Domain = Reclaimer::domain<ChurnNode>;

TEST(PoolChurnTest, OrphansFiledAndAdoptedAtOnceAreFreedOnceEach) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> collectors;
  for (int i = 0; i < kCollectors; ++i) {
    collectors.emplace_back([&] {
      Domain d;
      while (!stop.load(std::memory_order_relaxed)) d.collect();
    });
  }
  Domain mine;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    ChurnNode::next.store(0);
    for (auto& d : ChurnNode::deletes) d.store(0);
    {
      // Held while the threads exit, so that what they retired becomes
      // orphans instead of being freed at once.
      auto hold = std::make_unique<Reclaimer::reservation>();
      std::barrier exitTogether(kExiting);
      std::vector<std::thread> exiting;
      for (int t = 0; t < kExiting; ++t) {
        exiting.emplace_back([&] {
          Domain d;
          for (int k = 0; k < kNodesEach; ++k) d.retire(new ChurnNode);
          exitTogether.arrive_and_wait();
        });
      }
      for (auto& t : exiting) t.join();
    }
    // The collectors free what they adopted now that nothing holds it; this
    // thread frees what is left on the lists.
    int freed = 0;
    for (int spin = 0; spin < 2'000'000; ++spin) {
      mine.collect();
      freed = 0;
      for (auto& d : ChurnNode::deletes) freed += d.load() != 0 ? 1 : 0;
      if (freed == static_cast<int>(kArena)) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(freed, static_cast<int>(kArena)) << "round " << round << ": nodes never freed";
    EXPECT_EQ(ChurnNode::doubles.load(), 0) << "round " << round << ": nodes freed twice";
  }
  stop.store(true);
  for (auto& t : collectors) t.join();
}

}  // namespace
}  // namespace keel::churntest
