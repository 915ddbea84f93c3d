// The reclaimer on its own, below any queue: what an iterator's reservation
// holds back while it is active, parked, revoked or gone.
//
// The reclaimer here seals every retired node at once (a batch of 1) and
// revokes a parked reservation 8 seals behind, so the count of live nodes
// shows exactly what each state keeps. Each test runs on one thread, and no
// other thread of the binary holds a region meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "keel/collections/ReclamationGuard.hpp"
#include "keel/collections/internal/EpochReclaimer.hpp"

namespace keel::reclaimertest {
namespace {

using collections::internal::epochClock;
using collections::internal::epochReclaimer;
using collections::internal::epochSlot;

constexpr std::uint64_t kRevokeAfter = 8;
using Reclaimer = epochReclaimer<1, kRevokeAfter>;

struct TestNode : Reclaimer::nodeBase<TestNode> {
  static inline std::atomic<int> live{0};
  static constexpr std::uint64_t kAlive = 0x600dc0de;
  explicit TestNode(std::uint64_t v) : value(v) { live.fetch_add(1); }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;
  ~TestNode() {
    check = 0;
    live.fetch_sub(1);
  }
  std::uint64_t value;
  std::atomic<std::uint64_t> check{kAlive};
};

using Domain = Reclaimer::domain<TestNode>;

void RetireNew(Domain& d, int n) {
  for (int i = 0; i < n; ++i) d.retire(new TestNode(static_cast<std::uint64_t>(i)));
}

TEST(EpochReclaimerTest, AParkedReservationFarBehindIsRevokedAndFreesWhatItHeld) {
  Domain d;
  const int before = TestNode::live.load();
  Reclaimer::reservation r;
  r.park();
  // Each retire is one seal: up to kRevokeAfter seals, the parked
  // reservation still holds every node retired since it began.
  RetireNew(d, kRevokeAfter);
  EXPECT_EQ(TestNode::live.load(), before + static_cast<int>(kRevokeAfter));
  // One seal more and the scan revokes it: everything may go (a collection
  // at a seal frees a bounded amount; this one frees the rest).
  RetireNew(d, 1);
  EXPECT_LT(TestNode::live.load(), before + static_cast<int>(kRevokeAfter) + 1)
      << "a parked reservation far behind was not revoked";
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before);
  EXPECT_FALSE(r.resume()) << "resume() did not report the revocation";
  // Active again, at a fresh epoch: it holds what is retired from now on.
  RetireNew(d, 3);
  EXPECT_EQ(TestNode::live.load(), before + 3);
  r.park();
  EXPECT_TRUE(r.resume()) << "revoked while near the epoch";
  r.park();
}

TEST(EpochReclaimerTest, AnActiveReservationIsNeverRevoked) {
  Domain d;
  const int before = TestNode::live.load();
  {
    Reclaimer::reservation r;
    // Far more seals than the bound, while a call is in progress.
    RetireNew(d, 10 * kRevokeAfter);
    EXPECT_EQ(TestNode::live.load(), before + 10 * static_cast<int>(kRevokeAfter))
        << "nodes freed under an active reservation";
    // Parked and resumed before any scan: still valid.
    r.park();
    EXPECT_TRUE(r.resume());
    RetireNew(d, 1);
    EXPECT_EQ(TestNode::live.load(), before + 10 * static_cast<int>(kRevokeAfter) + 1);
  }
  // Gone: everything it held may go.
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before);
}

TEST(EpochReclaimerTest, WhatAParkedReservationHoldsIsFreedOnceItIsGone) {
  Domain d;
  const int before = TestNode::live.load();
  auto r = std::make_unique<Reclaimer::reservation>();
  r->park();
  RetireNew(d, kRevokeAfter / 2);
  EXPECT_EQ(TestNode::live.load(), before + static_cast<int>(kRevokeAfter / 2));
  r.reset();
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before);
}

// A burst of reservations (10^5 live iterators, say) leaves nothing behind:
// the slots come back, later scans visit only the slots held, and a second
// burst takes the same slots again rather than new ones.
TEST(EpochReclaimerTest, SlotsGivenBackAreReusedAndNoLongerScanned) {
  epochClock& clock = epochClock::instance();
  const std::size_t held = clock.slotsHeld();
  constexpr std::size_t kBurst = 100'000;
  std::uint32_t highest = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<epochSlot*> slots;
    slots.reserve(kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) slots.push_back(clock.acquire());
    EXPECT_EQ(clock.slotsHeld(), held + kBurst);
    std::uint32_t top = 0;
    for (epochSlot* s : slots) top = std::max(top, s->index);
    if (round == 0) highest = top;
    EXPECT_LE(top, highest) << "new slots while given-back ones were free";
    for (epochSlot* s : slots) clock.release(s);
    EXPECT_EQ(clock.slotsHeld(), held);
  }
}

// Nodes an exiting thread leaves are adopted by a thread that has retired
// nothing itself, which exits before it may free them: it hands them on.
TEST(EpochReclaimerTest, OrphansAdoptedByAThreadThatNeverRetiredOutliveIt) {
  Domain d;
  const int before = TestNode::live.load();
  auto r = std::make_unique<Reclaimer::reservation>();
  std::thread([] {
    Domain mine;
    RetireNew(mine, 5);
  }).join();
  EXPECT_EQ(TestNode::live.load(), before + 5);
  std::thread([] { Domain().collect(); }).join();
  EXPECT_EQ(TestNode::live.load(), before + 5);
  r.reset();
  d.collect();
  EXPECT_EQ(TestNode::live.load(), before) << "adopted orphans were lost with their adopter";
}

// A reader keeps a node across its parked spells while a writer replaces and
// retires nodes. A resume that reports true must leave the kept node alive;
// one that reports false makes the reader start again from the root. Under
// AddressSanitizer, a kept node that was freed is a use after free.
TEST(EpochReclaimerTest, AKeptNodeSurvivesEveryResumeThatReportsItValid) {
  std::atomic<TestNode*> root{new TestNode(0)};
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::thread writer([&] {
    Domain d;
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      if (hold.load()) {
        held.store(true);
        while (hold.load()) std::this_thread::yield();
        held.store(false);
      }
      TestNode* old = root.exchange(new TestNode(i));
      d.retire(old);
    }
  });
  int restarts = 0;
  int kept = 0;
  {
    Reclaimer::reservation r;
    TestNode* p = root.load();
    for (int round = 0; round < 3000; ++round) {
      ASSERT_EQ(p->check.load(), TestNode::kAlive);
      const std::uint64_t seen = p->value;
      // One round in three stays parked until the writer has sealed well
      // past the bound (a revocation), one resumes while the writer waits (no
      // revocation), one races it.
      const int kind = round % 3;
      if (kind == 1) {
        hold.store(true);
        while (!held.load()) std::this_thread::yield();
      }
      r.park();
      if (kind == 0) {
        const std::uint64_t from = epochClock::instance().now();
        while (epochClock::instance().now() < from + 4 * kRevokeAfter) std::this_thread::yield();
      }
      const bool valid = r.resume();
      if (kind == 1) {
        EXPECT_TRUE(valid) << "revoked while nothing was sealed";
        hold.store(false);
      }
      if (valid) {
        ++kept;
        ASSERT_EQ(p->check.load(), TestNode::kAlive) << "a node freed under a valid reservation";
        ASSERT_EQ(p->value, seen);
      } else {
        ++restarts;
        p = root.load();
      }
    }
    r.park();
  }
  stop.store(true);
  writer.join();
  delete root.load();
  EXPECT_GE(restarts, 1000) << "the long parked spells were not revoked";
  EXPECT_GE(kept, 1000);
}

}  // namespace
}  // namespace keel::reclaimertest

namespace keel::reclaimertest {
namespace {

// Two scans that both find a page empty race with a thread that takes a slot
// there: one scan lowers the page's summary bit after the taker raised it, and
// a third scan that reads the summary before the first puts the bit back does
// not visit the page, so it misses a region that was open for its whole run.
// The clock is a private one, so that the page empties whatever other threads
// of the binary hold.
TEST(EpochReclaimerTest, AScanSeesARegionOpenForItsWholeRun) {
  // Static: its pages, never freed, stay reachable.
  static constinit epochClock clock;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> inRegion{0};  // which region is open now; 0: none
  std::atomic<long> misses{0};
  std::thread holder([&] {
    for (std::uint64_t gen = 1; !stop.load(); ++gen) {
      epochSlot* s = clock.acquire();
      clock.enter(s);
      inRegion.store(gen);
      for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      inRegion.store(0);
      epochClock::leave(s);
      clock.release(s);
    }
  });
  std::vector<std::thread> scanners;
  for (int k = 0; k < 2; ++k) {
    scanners.emplace_back([&] {
      while (!stop.load()) {
        const std::uint64_t before = inRegion.load();
        const std::uint64_t oldest = clock.oldest();
        if (before != 0 && inRegion.load() == before &&
            oldest == std::numeric_limits<std::uint64_t>::max()) {
          misses.fetch_add(1);
          stop.store(true);
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!stop.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  holder.join();
  for (auto& t : scanners) t.join();
  EXPECT_EQ(misses.load(), 0) << "a scan missed an open region: what it frees may be read";
}

}  // namespace
}  // namespace keel::reclaimertest

namespace keel::reclaimertest {
namespace {

// The same race, seen as a use after free: short-lived reservations, each
// the only slot of its page, read the root while two writers replace and
// retire it (every retire seals and scans). A scan that misses the open
// reservation frees the node it reads.
TEST(EpochReclaimerTest, ANodeReadUnderAFreshReservationIsNotFreed) {
  std::atomic<TestNode*> root{new TestNode(0)};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int k = 0; k < 2; ++k) {
    writers.emplace_back([&] {
      Domain d;
      for (std::uint64_t i = 1; !stop.load(); ++i) d.retire(root.exchange(new TestNode(i)));
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool freed = false;
  while (!freed && std::chrono::steady_clock::now() < end) {
    Reclaimer::reservation r;
    TestNode* p = root.load();
    // Reads on after a sign of the free, so that a sanitizer reports the read.
    for (int i = 0; i < 2000; ++i) freed = p->check.load() != TestNode::kAlive || freed;
  }
  stop.store(true);
  for (auto& t : writers) t.join();
  EXPECT_FALSE(freed) << "a node read under an open reservation was freed";
  delete root.load();
}

// The queue's default reclaimer keeps the bound its docs give an idle
// iterator: a parked reservation holds back at most 64K sealed nodes (plus
// the thread's batch not sealed yet, small against that), whatever batch size
// and revocation lag the defaults pair.
struct DefaultNode : epochReclaimer<>::nodeBase<DefaultNode> {
  static inline int live = 0;
  DefaultNode() { ++live; }
  DefaultNode(const DefaultNode&) = delete;
  DefaultNode& operator=(const DefaultNode&) = delete;
  ~DefaultNode() { --live; }
};

TEST(EpochReclaimerTest, TheDefaultsHoldBackAtMost64KNodesForAParkedReservation) {
  using Default = epochReclaimer<>;
  constexpr int kBound = 64 << 10;
  Default::domain<DefaultNode> d;
  const int before = DefaultNode::live;
  int peak = 0;
  {
    Default::reservation r;
    r.park();
    for (int i = 0; i < 4 * kBound; ++i) {
      d.retire(new DefaultNode);
      peak = std::max(peak, DefaultNode::live - before);
    }
    EXPECT_FALSE(r.resume()) << "not revoked after four times the bound";
    r.park();
  }
  EXPECT_LE(peak, kBound + kBound / 16) << "a parked reservation held back more than the bound";
  d.collect();
  EXPECT_EQ(DefaultNode::live, before);
}

// A guard is an open region of its thread: a scan far past it, which would
// revoke a parked reservation, leaves it active, and what any thread retires
// meanwhile, of any node type, stays until it goes.
TEST(EpochReclaimerTest, AHeldGuardIsNeverRevoked) {
  Domain d;
  epochReclaimer<>::domain<DefaultNode> defaults;
  const int before = TestNode::live.load();
  const int defaultsBefore = DefaultNode::live;
  {
    collections::ReclamationGuard guard;
    const epochSlot* mine = collections::internal::threadEpoch::mine().slot;
    ASSERT_NE(mine, nullptr);
    const std::uint64_t held = mine->word.load();
    // Every retire seals and scans, ten times the revocation lag.
    std::thread([] {
      Domain other;
      RetireNew(other, 10 * kRevokeAfter);
    }).join();
    RetireNew(d, 10 * kRevokeAfter);
    // A whole batch of the default reclaimer's, sealed.
    constexpr int kBatch = static_cast<int>(epochReclaimer<>::kBatch);
    for (int i = 0; i < kBatch; ++i) defaults.retire(new DefaultNode);
    defaults.collect();
    EXPECT_EQ(mine->word.load(), held) << "the guard's region was revoked";
    EXPECT_TRUE(epochSlot::isActive(held));
    EXPECT_EQ(TestNode::live.load(), before + 20 * static_cast<int>(kRevokeAfter))
        << "nodes freed under a held guard";
    EXPECT_EQ(DefaultNode::live, defaultsBefore + kBatch);
  }
  d.collect();
  defaults.collect();
  EXPECT_EQ(TestNode::live.load(), before);
  EXPECT_EQ(DefaultNode::live, defaultsBefore);
}

}  // namespace
}  // namespace keel::reclaimertest
