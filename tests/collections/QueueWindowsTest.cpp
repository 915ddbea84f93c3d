// The hazards of the ring, forced one at a time: one thread is stopped at a
// pause point between two of its atomic steps (the queue is built with
// KEEL_QUEUE_TEST_HOOKS), another runs a script of operations through the gap,
// and only then does the stopped thread go on. Each scenario checks what both
// threads got, that the second one finished while the first was still stopped
// (nobody waits for a stalled thread), and the ring afterwards. A last
// scenario stops two threads at once.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/internal/QueueTestHooks.hpp"
#include "support/Counted.hpp"
#include "support/QueueTestSupport.hpp"

namespace keel::queuetest {
namespace {

using collections::internal::queueHookSlot;
using collections::internal::queuePoint;

constexpr auto kPatience = std::chrono::seconds(10);

// The pause: a thread that has a gate stops the first time it reaches the
// point its gate is armed at, and waits there until the test releases it.
struct Gate {
  queuePoint point{};
  bool armed = false;
  bool arrived = false;
  bool released = false;
};

std::mutex gMutex;
std::condition_variable gChanged;
Gate gGate;  // the table's stopped thread
thread_local Gate* tGate = nullptr;

void Hook(queuePoint point) {
  Gate* g = tGate;
  if (g == nullptr) return;
  std::unique_lock<std::mutex> lock(gMutex);
  if (!g->armed || point != g->point) return;
  g->armed = false;
  g->arrived = true;
  g->released = false;
  gChanged.notify_all();
  gChanged.wait(lock, [g] { return g->released; });
}

void Arm(Gate& g, queuePoint point) {
  std::lock_guard<std::mutex> lock(gMutex);
  g = {point, true, false, false};
}

bool WaitArrived(Gate& g) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, kPatience, [&g] { return g.arrived; });
}

// Lets the thread go on for good; it stops nowhere else.
void Release(Gate& g) {
  std::lock_guard<std::mutex> lock(gMutex);
  g.armed = false;
  g.released = true;
  gChanged.notify_all();
}

// Lets the thread go on as far as `next`, armed in the same step, so that it
// cannot pass `next` first.
void ReleaseTo(Gate& g, queuePoint next) {
  std::lock_guard<std::mutex> lock(gMutex);
  g = {next, true, false, true};
  gChanged.notify_all();
}

// What the other thread does while the target is stopped.
struct Step {
  enum Kind { kPush, kOffer, kOfferEmpty, kWalk, kRemove, kIterRemoveFirst };
  Kind kind;
  Int value = 0;
  std::vector<Int> walk = {};
};

Step Push(Int v) { return {Step::kPush, v}; }
Step Offer(Int v) { return {Step::kOffer, v}; }
Step OfferEmpty() { return {Step::kOfferEmpty}; }
Step Walk(std::vector<Int> expected) { return {Step::kWalk, 0, std::move(expected)}; }
Step Remove(Int v) { return {Step::kRemove, v}; }
// Walks with a MutableIterator and removes the first element it gives (v).
Step IterRemoveFirst(Int v) { return {Step::kIterRemoveFirst, v}; }

struct Scenario {
  const char* name;
  std::vector<Int> initial;
  std::optional<Int> pausedPush;  // the stopped thread pushes this, or else takes
  queuePoint point;
  std::vector<Step> meanwhile;
  std::optional<Int> pausedTake;  // what the stopped Offer gets (nothing: empty)
  std::vector<Int> final;
};

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

const Scenario kScenarios[] = {
    // Window 1: the only element's next still names S, although a push has
    // claimed the tail behind it. The taker finds the pusher's node through
    // the backward links and links it; the element pushed is not stranded.
    {"window 1: takes pass a pusher stopped between its claim and its forward link",
     {1},
     Int{2},
     queuePoint::pushClaimed,
     {Offer(1), Walk({2}), Offer(2), OfferEmpty()},
     std::nullopt,
     {}},
    {"window 1: walks and pushes pass a pusher stopped before its forward link",
     {1},
     Int{2},
     queuePoint::pushClaimed,
     {Walk({1, 2}), Push(3), Walk({1, 2, 3}), Offer(1)},
     std::nullopt,
     {2, 3}},
    {"window 1: a take stopped on the only element lets a push link behind it",
     {1},
     std::nullopt,
     queuePoint::takeClaimed,
     {Push(2), Walk({2}), Offer(2), OfferEmpty()},
     Int{1},
     {}},
    // Window 2: the take has swung S.prev back to S, S.next still names the
    // taken node. The push moves S.next on itself.
    {"window 2: pushes and takes pass a take stopped between its swing and its forward step",
     {1},
     std::nullopt,
     queuePoint::takeSwung,
     {Push(2), Walk({2}), Push(3), Offer(2)},
     Int{1},
     {3}},
    {"two takers: the second moves S.next past the first one's unlinked node",
     {1, 2},
     std::nullopt,
     queuePoint::takeSwung,
     {Offer(2), OfferEmpty(), Push(3), Walk({3})},
     Int{1},
     {3}},
    // The second taker goes past the node the first one took instead of
    // waiting for it to be unlinked; the Offer that then finds only taken
    // nodes unlinks them both.
    {"two takers: the second passes the node the first one took",
     {1, 2},
     std::nullopt,
     queuePoint::takeClaimed,
     {Walk({2}), Offer(2), OfferEmpty()},
     Int{1},
     {}},
    // The second taker's node is not first, so it leaves the unlinking to the
    // stopped taker of the front, which unlinks both when it goes on: no taken
    // node may be left at the front (checked for every scenario).
    {"two takers: the taker of the front unlinks the node taken behind it",
     {1, 2, 3},
     std::nullopt,
     queuePoint::takeClaimed,
     {Offer(2), Walk({3})},
     Int{1},
     {3}},
    {"two pushers into an empty queue: the second passes the first before S.next is linked",
     {},
     Int{1},
     queuePoint::pushClaimed,
     {Push(2), Walk({1, 2}), Offer(1), Offer(2), OfferEmpty()},
     std::nullopt,
     {}},
    // The pusher read S.next while the queue was empty; a push and a take go
    // by before its claim, which still succeeds (the queue is empty again).
    // Its first try to move S.next fails on the stale value, and it must move
    // S.next from the node taken meanwhile: checked by the ring at the end.
    {"a push whose view of the front went stale before its claim",
     {},
     Int{9},
     queuePoint::pushBeforeClaim,
     {Push(1), Offer(1), Walk({})},
     std::nullopt,
     {9}},
    {"interior removal while a take is stopped on the front",
     {1, 2, 3},
     std::nullopt,
     queuePoint::takeClaimed,
     {Remove(2), Walk({3}), Offer(3), OfferEmpty()},
     Int{1},
     {}},
    {"an iterator removes the front while a pusher is stopped before its forward link",
     {1},
     Int{2},
     queuePoint::pushClaimed,
     {IterRemoveFirst(1), Walk({2}), Offer(2)},
     std::nullopt,
     {}},
};

// Runs the steps; returns the first failure, or nothing.
std::optional<std::string> RunSteps(Queue& q, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto fail = [i](const std::string& what) { return fmt::format("step {}: {}", i, what); };
    switch (s.kind) {
      case Step::kPush:
        if (q.Push(s.value)) return fail("Push failed");
        break;
      case Step::kOffer: {
        auto [v, err] = q.Offer();
        if (err || v != s.value) return fail(fmt::format("Offer gave {} (err {})", v, bool(err)));
        break;
      }
      case Step::kOfferEmpty: {
        auto [v, err] = q.Offer();
        if (!err) return fail(fmt::format("Offer gave {}, expected empty", v));
        break;
      }
      case Step::kWalk: {
        std::vector<Int> seen;
        for (Int v : q) seen.push_back(v);
        if (seen != s.walk)
          return fail("walk gave " + Render(seen) + ", expected " + Render(s.walk));
        break;
      }
      case Step::kRemove:
        if (!q.Remove(s.value)) return fail(fmt::format("Remove({}) found nothing", s.value));
        break;
      case Step::kIterRemoveFirst: {
        auto it = q.MutableIterator();
        auto [v, err] = it->Next();
        if (err || v != s.value) return fail(fmt::format("Next gave {}", v));
        if (it->Remove()) return fail("iterator Remove failed");
        break;
      }
    }
  }
  return std::nullopt;
}

class QueueWindowsTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { queueHookSlot.store(&Hook); }
  void TearDown() override { queueHookSlot.store(nullptr); }
};

TEST_P(QueueWindowsTest, BothThreadsFinishAndNothingIsLost) {
  const Scenario& sc = GetParam();
  auto q = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  for (Int v : sc.initial) (void)q->Push(v);
  Arm(gGate, sc.point);

  std::optional<exceptions::Result<Int>> taken;
  std::thread stopped([&] {
    tGate = &gGate;
    if (sc.pausedPush) {
      EXPECT_EQ(q->Push(*sc.pausedPush), nullptr);
    } else {
      taken = q->Offer();
    }
  });
  if (!WaitArrived(gGate)) {
    Release(gGate);
    stopped.join();
    FAIL() << "the thread never reached the pause point";
  }

  // The other thread, with a deadline: it must not wait for the stopped one.
  std::packaged_task<std::optional<std::string>()> task([&] { return RunSteps(*q, sc.meanwhile); });
  std::future<std::optional<std::string>> done = task.get_future();
  std::thread other(std::move(task));
  bool finished = done.wait_for(kPatience) == std::future_status::ready;
  Release(gGate);
  other.join();
  stopped.join();
  ASSERT_TRUE(finished) << "the other thread waited for the stopped one";
  std::optional<std::string> failure = done.get();
  EXPECT_FALSE(failure.has_value()) << *failure;

  if (!sc.pausedPush) {
    ASSERT_TRUE(taken.has_value());
    if (sc.pausedTake) {
      EXPECT_EQ(taken->err, nullptr);
      EXPECT_EQ(taken->value, *sc.pausedTake);
    } else {
      EXPECT_TRUE(taken->err);
    }
  }
  ExpectRing(*q, sc.final);
  auto nodes = Probe::backwardNodes(*q);
  if (!nodes.empty()) {
    EXPECT_FALSE(Probe::taken(nodes.front())) << "a taken node left at the front";
  }
  // And the queue goes on working.
  for (Int want : sc.final) EXPECT_EQ(q->Offer().value, want);
  EXPECT_TRUE(q->Offer().err);
  ExpectRing(*q, {});
}

INSTANTIATE_TEST_SUITE_P(Scenarios, QueueWindowsTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)))
                               name += *c;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

// Threads stopped at once: each runs one operation, stops at its own gate
// and goes on when the test says so. On the way out every one is let go
// before any is joined, since one may wait for another.
class Crew {
 public:
  class Member {
   public:
    bool Arrived() { return WaitArrived(gate_); }
    void GoOnTo(queuePoint next) { ReleaseTo(gate_, next); }
    // Lets the thread go on for good; whether its operation then finished.
    bool Finished() {
      Release(gate_);
      std::unique_lock<std::mutex> lock(gMutex);
      return gChanged.wait_for(lock, kPatience, [this] { return done_; });
    }

   private:
    friend class Crew;
    Gate gate_;
    bool done_ = false;  // guarded by gMutex
    std::thread thread_;
  };

  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    for (Member& m : members_) Release(m.gate_);
    for (Member& m : members_) m.thread_.join();
  }

  template <class Op>
  Member& Start(queuePoint point, Op op) {
    Member& m = members_.emplace_back();
    Arm(m.gate_, point);
    m.thread_ = std::thread([&m, op = std::move(op)]() mutable {
      tGate = &m.gate_;
      op();
      std::lock_guard<std::mutex> lock(gMutex);
      m.done_ = true;
      gChanged.notify_all();
    });
    return m;
  }

 private:
  std::list<Member> members_;
};

using testsupport::Counted;

// Every node retired is freed with the queue, so whatever is still live
// afterwards was neither retired nor in the ring.
using CountedQueue =
    collections::ConcurrentLinkedQueue<Counted, collections::internal::leakingReclaimer>;
using CountedProbe = collections::internal::queueProbe<CountedQueue>;

class QueueTwoStoppedThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { queueHookSlot.store(&Hook); }
  void TearDown() override { queueHookSlot.store(nullptr); }
};

// Of {1, 2}, the first taker takes 1 and the second, going past it, takes 2.
// The first unlinks 1 and stops before it moves S.next on. The second now
// finds 2 first in the ring while S.next still names 1: 2 may not leave yet,
// since S.next passes only the node it names. Were 2 unlinked, the push of 3
// into the empty ring would move S.next from 1 straight to 3, past 2, which
// then nobody retires.
TEST_F(QueueTwoStoppedThreadsTest, ANodeLeavesOnlyOnceTheFrontNamesIt) {
  const int before = Counted::live.load();
  {
    auto q =
        collections::NewConcurrentLinkedQueue<Counted, collections::internal::leakingReclaimer>();
    (void)q->Push(Counted(1));
    (void)q->Push(Counted(2));
    std::optional<Int> first;
    std::optional<Int> second;
    auto offer = [&q](std::optional<Int>& got) {
      return [&q, &got] {
        auto [c, err] = q->Offer();
        if (!err) got = c.v;
      };
    };
    Crew crew;
    Crew::Member& t1 = crew.Start(queuePoint::takeClaimed, offer(first));
    ASSERT_TRUE(t1.Arrived()) << "the first taker never took";
    Crew::Member& t2 = crew.Start(queuePoint::takeClaimed, offer(second));
    ASSERT_TRUE(t2.Arrived()) << "the second taker never took";
    t1.GoOnTo(queuePoint::takeSwung);
    ASSERT_TRUE(t1.Arrived()) << "the first taker never unlinked its node";
    ASSERT_TRUE(t2.Finished()) << "the second taker waited for the first";
    EXPECT_EQ(q->Push(Counted(3)), nullptr);
    ASSERT_TRUE(t1.Finished());
    EXPECT_EQ(first, Int{1});
    EXPECT_EQ(second, Int{2});

    auto ring = CountedProbe::backwardNodes(*q);
    EXPECT_EQ(CountedProbe::forwardNodes(*q, ring.size() + 2), ring)
        << "forward and backward links disagree";
    std::vector<Int> values;
    for (auto* n : ring) values.push_back(CountedProbe::value(n).v);
    EXPECT_EQ(values, std::vector<Int>{3});
    EXPECT_EQ(q->Offer().value.v, 3);
    EXPECT_TRUE(q->Offer().err);
  }
  EXPECT_EQ(Counted::live.load(), before)
      << "a node left the ring unretired, so it was never freed";
}

}  // namespace
}  // namespace keel::queuetest
