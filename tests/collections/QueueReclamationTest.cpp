// When the queue frees its nodes: iterators that move between threads, threads
// that exit while a walk still holds their nodes, and a collector stopped
// between adopting those nodes and reading the reservations.
//
// Every queue here frees with a batch of 1, so a node is freed as soon as the
// rule allows it, and the count of live elements shows exactly what was kept.
// Under AddressSanitizer a node freed too early is also a use after free in
// the walk that still reads it.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/ReclamationGuard.hpp"
#include "keel/collections/internal/QueueTestHooks.hpp"
#include "keel/lang/Lang.hpp"
#include "support/Counted.hpp"
#include "support/JoiningThreads.hpp"
#include "support/QueueHooks.hpp"

namespace keel::queuetest {
namespace {

using lang::Int;

using testsupport::Counted;

// A parked walk is revoked only far beyond what these tests retire: here
// walks hold their nodes for good (revocation has tests of its own).
using Reclaimer = collections::internal::epochReclaimer<1, std::uint64_t{1} << 40>;
using CountedQueue = collections::ConcurrentLinkedQueue<Counted, Reclaimer>;

std::shared_ptr<CountedQueue> NewQueue() {
  return collections::NewConcurrentLinkedQueue<Counted, Reclaimer>();
}

// Pushes and takes n elements on the calling thread: n nodes retired.
void Churn(CountedQueue& q, Int n) {
  for (Int i = 0; i < n; ++i) {
    (void)q.Push(Counted(i));
    EXPECT_EQ(q.Offer().err, nullptr);
  }
}

// Walks to the end: every element has been taken, so the walk must end, but
// first it reads every node after its cursor, retired or not.
template <class Walk>
void ExpectWalkEnds(Walk& it) {
  EXPECT_FALSE(it->HasNext());
}

// An iterator made on one thread, used on a second and destroyed on a third
// keeps its reservation the whole time, and gives it up when it goes.
struct Handoff {
  const char* name;
  // Makes a walk standing on the first element, runs `elsewhere` on another
  // thread with the walk, which ends it there.
  std::function<void(CountedQueue&, std::function<void(std::function<bool()>)>)> run;
};

const Handoff kHandoffs[] = {
    {"Iterator()",
     [](CountedQueue& q, const std::function<void(std::function<bool()>)>& elsewhere) {
       auto it = q.Iterator();
       EXPECT_EQ(it->Next().value.v, 0);
       std::shared_ptr<collections::Iterator<Counted>> walk = std::move(it);
       elsewhere([walk]() mutable {
         bool more = walk->HasNext();
         walk.reset();
         return more;
       });
     }},
    {"range-for iterator",
     [](CountedQueue& q, const std::function<void(std::function<bool()>)>& elsewhere) {
       auto walk = std::make_shared<CountedQueue::iterator>(q.begin());
       EXPECT_EQ((**walk).v, 0);
       elsewhere([walk]() mutable {
         ++*walk;
         bool more = !(*walk == std::default_sentinel);
         walk.reset();
         return more;
       });
     }},
};

TEST(QueueReclamationTest, AnIteratorMayMoveToAnotherThreadAndEndThere) {
  for (const Handoff& h : kHandoffs) {
    SCOPED_TRACE(h.name);
    auto q = NewQueue();
    const int before = Counted::live.load();  // the sentinel's value
    for (Int i = 0; i < 10; ++i) (void)q->Push(Counted(i));
    h.run(*q, [&](std::function<bool()> walkOn) {
      const int held = Counted::live.load();
      // Another thread takes everything and churns: the node under the cursor
      // and all after it are retired while the walk holds them.
      std::thread([&q] {
        for (Int i = 0; i < 10; ++i) EXPECT_EQ(q->Offer().value.v, i);
        Churn(*q, 1000);
      }).join();
      EXPECT_EQ(Counted::live.load(), held + 1000) << "nodes freed under a live walk";
      // A third thread walks on from the cursor through all of them, and ends
      // the walk.
      bool more = true;
      std::thread([&] { more = walkOn(); }).join();
      EXPECT_FALSE(more);
    });
    // Nothing holds the nodes now; they were freed when the walk ended, and
    // this thread's own retirements are freed as they come.
    EXPECT_EQ(Counted::live.load(), before + 1);
    // This thread's own retirements are collected once each region has
    // ended, so none of them waits.
    Churn(*q, 1000);
    EXPECT_EQ(Counted::live.load(), before + 1) << "this thread's regions still hold nodes";
  }
}

// The thread that made a walk may exit long before the walk ends; what the
// walk holds does not depend on that thread's state.
TEST(QueueReclamationTest, AnIteratorOutlivesTheThreadThatMadeIt) {
  auto q = NewQueue();
  const int before = Counted::live.load();
  for (Int i = 0; i < 10; ++i) (void)q->Push(Counted(i));
  std::unique_ptr<collections::Iterator<Counted>> it;
  std::thread([&] {
    it = q->Iterator();
    EXPECT_EQ(it->Next().value.v, 0);
  }).join();
  const int held = Counted::live.load();
  std::thread([&q] {
    for (Int i = 0; i < 10; ++i) EXPECT_EQ(q->Offer().value.v, i);
    Churn(*q, 1000);
  }).join();
  EXPECT_EQ(Counted::live.load(), held + 1000) << "nodes freed under a live walk";
  ExpectWalkEnds(it);
  it.reset();
  EXPECT_EQ(Counted::live.load(), before + 1);
}

// The collector of the orphans, stopped between adopting them and reading the
// reservations: the walk that holds them runs meanwhile, and the collector
// frees none of them when it goes on.
TEST(QueueReclamationTest, NodesOfAnExitedThreadWaitForTheWalksThatCanReachThem) {
  auto q = NewQueue();
  const int before = Counted::live.load();
  for (Int i = 0; i < 10; ++i) (void)q->Push(Counted(i));
  auto it = q->Iterator();
  EXPECT_EQ(it->Next().value.v, 0);

  // A thread retires every node and exits while the walk holds them: it does
  // not wait for the walk, and its nodes stay.
  std::thread([&q] {
    for (Int i = 0; i < 10; ++i) EXPECT_EQ(q->Offer().value.v, i);
    Churn(*q, 1000);
  }).join();
  EXPECT_EQ(Counted::live.load(), before + 1010);

  // Threads that come after it (and may reuse its thread-local storage) go
  // about their own business and exit; they must not count its nodes as theirs.
  for (int round = 0; round < 5; ++round) std::thread([&q] { Churn(*q, 100); }).join();
  EXPECT_EQ(Counted::live.load(), before + 1510);

  // A collector adopts all of them and stops before it reads the reservations.
  {
    ScopedHooks hooks(&StopAtGate);
    Gate gate;
    gate.Arm(PointSite(collections::internal::queuePoint::collectAdopted));
    JoiningThreads collector([&gate] { gate.Release(); });
    collector.Start([&q, &gate] {
      tGate = &gate;
      Churn(*q, 1);
      tGate = nullptr;
    });
    ASSERT_TRUE(gate.WaitArrived()) << "the collector never adopted the orphans";
    // Meanwhile the walk goes on through the adopted nodes.
    ExpectWalkEnds(it);
  }
  EXPECT_EQ(Counted::live.load(), before + 1510 + 1) << "freed under a live walk";

  // The walk ends: everything it held back goes with it.
  it.reset();
  EXPECT_EQ(Counted::live.load(), before + 1);
  q.reset();
  EXPECT_EQ(Counted::live.load(), 0);
}

// A child of fork() has only the thread that forked. A walk that another
// thread of the parent held at the fork holds nothing in the child, which
// frees what it retires.
TEST(QueueReclamationTest, AChildOfForkFreesWhatAnotherThreadsWalkHeld) {
  auto q = NewQueue();
  for (Int i = 0; i < 10; ++i) (void)q->Push(Counted(i));
  std::mutex m;
  std::condition_variable cv;
  bool walking = false;
  bool forked = false;
  JoiningThreads walker([&] {
    std::lock_guard<std::mutex> lock(m);
    forked = true;
    cv.notify_all();
  });
  walker.Start([&] {
    auto it = q->Iterator();
    EXPECT_EQ(it->Next().value.v, 0);
    std::unique_lock<std::mutex> lock(m);
    walking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return forked; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return walking; });
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Each pair retires a node; with the walk still counted, all would stay.
    const int before = Counted::live.load();
    for (Int i = 0; i < 1000; ++i) {
      (void)q->Push(Counted(i));
      (void)q->Offer();
    }
    _exit(Counted::live.load() < before + 100 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  walker.Join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept every node the parent's walk held";
}

// Walks made one after another, each the only reservation on its page of
// slots (the page before is full: the two churning threads' slots and spare
// ones), while both threads' retires scan. A walk reads nodes that the scans
// must see it hold: under AddressSanitizer, a freed node it reads is reported.
TEST(QueueReclamationTest, AWalkAloneOnItsPageOfSlotsReadsNoFreedNode) {
  auto q = collections::NewConcurrentLinkedQueue<Int, Reclaimer>();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> churners;
  constexpr int kChurners = 4;
  for (int k = 0; k < kChurners; ++k) {
    churners.emplace_back([&] {
      (void)q->Push(0);
      started.fetch_add(1);
      for (Int i = 1; !stop.load(); ++i) {
        (void)q->Push(i);
        (void)q->Offer();
      }
    });
  }
  while (started.load() != kChurners) std::this_thread::yield();
  auto& clock = collections::internal::epochClock::instance();
  std::vector<collections::internal::epochSlot*> spare;
  for (;;) {
    auto* s = clock.acquire();
    if (s->index >= collections::internal::epochClock::kPageSlots) {
      clock.release(s);
      break;
    }
    spare.push_back(s);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    auto it = q->Iterator();
    for (int i = 0; i < 4 && it->HasNext(); ++i) (void)it->Next();
  }
  stop.store(true);
  for (auto& t : churners) t.join();
  for (auto* s : spare) clock.release(s);
}

// A guard held on this thread: every node retired while it is held, by this
// thread's operations (which nest in it) or by another thread's, on this
// queue or another, stays until the guard goes; then the next operations free
// them.
struct GuardCase {
  const char* name;
  bool otherThread;  // the churn runs on another thread
  bool otherQueue;   // ... on a queue other than the one this thread pushed to
};

const GuardCase kGuardCases[] = {
    {"this thread's own operations", false, false},
    {"another thread, same queue", true, false},
    {"another thread, another queue", true, true},
};

TEST(QueueReclamationTest, AHeldGuardHoldsBackEveryNodeRetiredMeanwhile) {
  for (const GuardCase& k : kGuardCases) {
    SCOPED_TRACE(k.name);
    auto q = NewQueue();
    auto other = NewQueue();
    CountedQueue& target = k.otherQueue ? *other : *q;
    const int before = Counted::live.load();
    {
      collections::ReclamationGuard guard;
      (void)q->Push(Counted(-1));
      EXPECT_EQ(q->Offer().value.v, -1);
      if (k.otherThread) {
        std::thread([&] { Churn(target, 1000); }).join();
      } else {
        Churn(target, 1000);
      }
      EXPECT_EQ(Counted::live.load(), before + 1001) << "nodes freed under a held guard";
    }
    // Free now: this thread's next operations collect them, an exited
    // thread's included.
    Churn(target, 1000);
    Churn(*q, 1000);
    // Each queue keeps the node taken last.
    const int kept = k.otherQueue ? 2 : 1;
    EXPECT_EQ(Counted::live.load(), before + kept) << "nodes still held after the guard went";
  }
}

}  // namespace
}  // namespace keel::queuetest
