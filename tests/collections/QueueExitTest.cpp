// The queue used while threads and the process end: from thread-local
// destructors that run after the reclaimer's own exit work, from a static
// destructor at exit, and from elements whose destructors use a queue while
// an exiting thread frees them. Under AddressSanitizer a retire into state
// that is gone is a use after free; elsewhere the counts show what leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"
#include "support/Counted.hpp"

namespace keel::queuetest {
namespace {

using lang::Int;
using testsupport::Counted;

using collections::internal::epochClock;
using Reclaimer = collections::internal::epochReclaimer<1>;
using CountedQueue = collections::ConcurrentLinkedQueue<Counted, Reclaimer>;

// Made on the thread's first touch, before any queue operation of it, so it
// is destroyed after the reclaimer's thread-exit work.
struct LateUser {
  std::shared_ptr<CountedQueue> queue;
  LateUser() = default;
  LateUser(const LateUser&) = delete;
  LateUser& operator=(const LateUser&) = delete;
  ~LateUser() {
    if (queue == nullptr) return;
    for (Int i = 0; i < 100; ++i) {
      (void)queue->Push(Counted(i));
      EXPECT_EQ(queue->Offer().err, nullptr);
    }
    // A walk, too: an iterator's reservation after the thread's exit work.
    auto walk = queue->Iterator();
    while (walk->HasNext()) (void)walk->Next();
  }
};

thread_local LateUser tLateUser;

TEST(QueueExitTest, AThreadLocalMadeBeforeTheFirstRetireUsesTheQueueInItsDestructor) {
  auto q = collections::NewConcurrentLinkedQueue<Counted, Reclaimer>();
  const int before = Counted::live.load();  // the sentinel's value
  const std::size_t slots = epochClock::instance().slotsHeld();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&q] {
      tLateUser.queue = q;  // first: before the thread's first region
      for (Int i = 0; i < 50; ++i) {
        (void)q->Push(Counted(i));
        EXPECT_EQ(q->Offer().err, nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(epochClock::instance().slotsHeld(), slots) << "late regions kept their slots";
  // What the late destructors retired waits on the orphan list; this thread
  // adopts and frees it with the queue.
  q.reset();
  EXPECT_EQ(Counted::live.load(), before - 1) << "nodes retired at thread exit leaked";
}

// Takes one element from the queue of Chained that `queue` points to.
void TakeOne(void* queue);

// Each element of the first queue holds the second one; while gTakeOnDestroy
// is set, its destructor takes one element there, which retires a node of the
// same type.
std::atomic<bool> gTakeOnDestroy{false};

struct Chained {
  Counted c;
  std::shared_ptr<void> next;  // a ConcurrentLinkedQueue<Chained>, or null
  Chained() = default;
  Chained(Int v, std::shared_ptr<void> n) : c(v), next(std::move(n)) {}
  Chained(const Chained&) = default;
  Chained& operator=(const Chained&) = default;
  ~Chained() {
    if (next != nullptr && gTakeOnDestroy.load()) TakeOne(next.get());
  }
};

void TakeOne(void* queue) {
  (void)static_cast<collections::ConcurrentLinkedQueue<Chained>*>(queue)->Offer();
}

TEST(QueueExitTest, NodesRetiredByElementsThatAnExitingThreadFreesAreNotLost) {
  // The default batch, so that what the destructors retire stays unsealed.
  const int before = Counted::live.load();
  {
    auto second = collections::NewConcurrentLinkedQueue<Chained>();
    auto first = collections::NewConcurrentLinkedQueue<Chained>();
    for (Int i = 0; i < 40; ++i) (void)second->Push(Chained(i, nullptr));
    for (Int i = 0; i < 10; ++i) (void)first->Push(Chained(i, second));

    std::mutex m;
    std::condition_variable cv;
    bool taken = false;
    bool go = false;
    // A walk holds back what the thread retires, until the thread is about
    // to exit: its exit work frees the nodes, and their elements' destructors
    // take from the second queue.
    auto walk = first->Iterator();
    ASSERT_TRUE(walk->HasNext());
    std::thread t([&] {
      while (first->Offer().err == nullptr) {
      }
      std::unique_lock<std::mutex> lock(m);
      taken = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
      // From here on, only the thread's exit work frees elements.
      gTakeOnDestroy.store(true);
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return taken; });
      walk.reset();
      go = true;
    }
    cv.notify_all();
    t.join();
    gTakeOnDestroy.store(false);
    EXPECT_LT(second->Size(), 40u) << "the exiting thread did not free its nodes";
  }
  // The exiting thread freed every node it had retired, those that its
  // elements' destructors retired meanwhile included; the queues took the
  // rest with them.
  EXPECT_EQ(Counted::live.load(), before) << "nodes retired during the exit work leaked";
}

// A static whose destructor drains a global queue runs after the main
// thread's thread-local destructors.
struct Drainer {
  std::shared_ptr<collections::ConcurrentLinkedQueue<Int>> queue =
      collections::NewConcurrentLinkedQueue<Int>();
  Drainer() = default;
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() {
    Int n = 0;
    while (queue->Offer().err == nullptr) ++n;
    if (n != 1000) std::abort();
  }
};

TEST(QueueExitTest, AStaticDrainsAGlobalQueueAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Drainer drainer;
        for (Int i = 0; i < 1000; ++i) (void)drainer.queue->Push(i);
        // Some retires first, so that this thread's reclaimer state exists
        // and ends before the static.
        auto other = collections::NewConcurrentLinkedQueue<Int>();
        for (Int i = 0; i < 1000; ++i) {
          (void)other->Push(i);
          (void)other->Offer();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keel::queuetest
