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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/internal/QueueTestHooks.hpp"
#include "support/Counted.hpp"
#include "support/JoiningThreads.hpp"
#include "support/QueueHooks.hpp"
#include "support/QueueTestSupport.hpp"

namespace keel::queuetest {
namespace {

// The table's stopped thread stops at its gate (support/QueueHooks.hpp).
Gate gGate;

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
  ScopedHooks hooks_{&StopAtGate};
};

TEST_P(QueueWindowsTest, BothThreadsFinishAndNothingIsLost) {
  const Scenario& sc = GetParam();
  auto q = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  for (Int v : sc.initial) (void)q->Push(v);
  gGate.Arm(PointSite(sc.point));

  std::optional<exceptions::Result<Int>> taken;
  JoiningThreads threads([] { gGate.Release(); });
  threads.Start([&] {
    tGate = &gGate;
    if (sc.pausedPush) {
      EXPECT_EQ(q->Push(*sc.pausedPush), nullptr);
    } else {
      taken = q->Offer();
    }
    tGate = nullptr;
  });
  ASSERT_TRUE(gGate.WaitArrived()) << "the thread never reached the pause point";

  // The other thread, with a deadline: it must not wait for the stopped one.
  std::packaged_task<std::optional<std::string>()> task([&] { return RunSteps(*q, sc.meanwhile); });
  std::future<std::optional<std::string>> done = task.get_future();
  threads.Start(std::move(task));
  bool finished = done.wait_for(kPatience) == std::future_status::ready;
  threads.Join();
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
    bool Arrived() { return gate_.WaitArrived(); }
    void GoOnTo(queuePoint next) { gate_.ReleaseTo(PointSite(next)); }
    // Lets the thread go on for good; whether its operation then finished.
    bool Finished() {
      gate_.Release();
      return gate_.WaitFor([this] { return done_; });
    }

   private:
    friend class Crew;
    Gate gate_;
    bool done_ = false;  // guarded by gate_'s lock
    std::thread thread_;
  };

  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    for (Member& m : members_) m.gate_.Release();
    for (Member& m : members_) m.thread_.join();
  }

  template <class Op>
  Member& Start(queuePoint point, Op op) {
    Member& m = members_.emplace_back();
    m.gate_.Arm(PointSite(point));
    m.thread_ = std::thread([&m, op = std::move(op)]() mutable {
      tGate = &m.gate_;
      op();
      tGate = nullptr;
      m.gate_.Update([&m] { m.done_ = true; });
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
  ScopedHooks hooks_{&StopAtGate};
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

// Revocation. A walk parked between two calls holds back every queue's
// nodes until the reclaimer revokes its reservation; its next call then
// starts again from the front and must skip what it gave already. With a
// bound of 1, a few seals anywhere revoke a parked walk.
using RevokingReclaimer = collections::internal::epochReclaimer<1, 1>;
using RevokingQueue = collections::ConcurrentLinkedQueue<Counted, RevokingReclaimer>;

// An element that counts its live copies of the value 1: the canary below.
struct Canary {
  static inline std::atomic<int> firstLive{0};
  Int v = 0;
  Canary() = default;
  explicit Canary(Int value) : v(value) { Count(1); }
  Canary(const Canary& o) : v(o.v) { Count(1); }
  Canary& operator=(const Canary&) = delete;
  ~Canary() { Count(-1); }
  void Count(int d) const {
    if (v == 1) firstLive.fetch_add(d);
  }
};

// Seals enough batches, on a queue of another element type, to revoke every
// parked reservation; shows that it did by a node retired meanwhile on a
// third queue being freed (a reservation that held it would keep it).
void RevokeParkedWalks() {
  auto canary = collections::NewConcurrentLinkedQueue<Canary, RevokingReclaimer>();
  (void)canary->Push(Canary(1));
  (void)canary->Offer();
  (void)canary->Push(Canary(2));  // passes 1's node, retiring it
  auto other = collections::NewConcurrentLinkedQueue<Int, RevokingReclaimer>();
  for (Int i = 0; i < 8; ++i) {
    (void)other->Push(i);
    (void)other->Offer();
  }
  (void)canary->Offer();
  (void)canary->Push(Canary(3));  // retires 2's node: a seal that frees what it may
  EXPECT_EQ(Canary::firstLive.load(), 0) << "the parked walk was not revoked";
}

struct RevokeCase {
  const char* name;
  std::vector<Int> initial;
  int given;               // Next() calls before the walk parks
  bool promised;           // and then a HasNext()
  int takenMeanwhile;      // Offers on the walk's queue while it is parked
  Int pushedMeanwhile;     // then this pushed (0: none)
  bool removeFirst;        // the first call after the revocation is Remove()
  bool removeTakes;        // and it takes what the last Next() gave
  std::vector<Int> rest;   // what the walk gives after the revocation
  std::vector<Int> final;  // the queue at the end
};

void PrintTo(const RevokeCase& c, std::ostream* os) { *os << c.name; }

const RevokeCase kRevokeCases[] = {
    {"given elements still present are skipped",
     {1, 2, 3, 4},
     2,
     false,
     0,
     0,
     false,
     false,
     {3, 4},
     {1, 2, 3, 4}},
    {"the cursor's node freed while parked",
     {1, 2, 3, 4},
     2,
     false,
     2,
     5,
     false,
     false,
     {3, 4, 5},
     {3, 4, 5}},
    {"a promise made before the revocation holds",
     {1, 2, 3},
     1,
     true,
     0,
     0,
     false,
     false,
     {2, 3},
     {1, 2, 3}},
    {"the promised element taken while parked", {1, 2, 3}, 1, true, 2, 0, false, false, {3}, {3}},
    {"Remove() finds the element given last again",
     {1, 2, 3},
     2,
     false,
     0,
     0,
     true,
     true,
     {3},
     {1, 3}},
    {"Remove() of an element taken while parked fails",
     {1, 2, 3},
     2,
     false,
     2,
     0,
     true,
     false,
     {3},
     {3}},
};

class QueueRevocationTest : public ::testing::TestWithParam<RevokeCase> {};

TEST_P(QueueRevocationTest, TheWalkGoesOnWithoutRepeatsOrGaps) {
  const RevokeCase& c = GetParam();
  auto q = collections::NewConcurrentLinkedQueue<Counted, RevokingReclaimer>();
  for (Int v : c.initial) (void)q->Push(Counted(v));
  auto it = q->MutableIterator();
  for (int i = 0; i < c.given; ++i) {
    auto [e, err] = it->Next();
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(e.v, c.initial[static_cast<std::size_t>(i)]);
  }
  if (c.promised) {
    ASSERT_TRUE(it->HasNext());
  }
  for (int i = 0; i < c.takenMeanwhile; ++i) ASSERT_EQ(q->Offer().err, nullptr);
  if (c.pushedMeanwhile != 0) (void)q->Push(Counted(c.pushedMeanwhile));
  RevokeParkedWalks();

  if (c.removeFirst) {
    EXPECT_EQ(it->Remove() == nullptr, c.removeTakes);
  }
  std::vector<Int> rest;
  while (it->HasNext()) {
    auto [e, err] = it->Next();
    ASSERT_EQ(err, nullptr);
    rest.push_back(e.v);
  }
  EXPECT_EQ(rest, c.rest);
  std::vector<Int> final;
  for (const Counted& e : *q) final.push_back(e.v);
  EXPECT_EQ(final, c.final);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueRevocationTest, ::testing::ValuesIn(kRevokeCases),
                         [](const ::testing::TestParamInfo<RevokeCase>& info) {
                           std::string name;
                           for (const char* ch = info.param.name; *ch != '\0'; ++ch) {
                             if (std::isalnum(static_cast<unsigned char>(*ch)))
                               name += *ch;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

// A walk revoked again and again, once per element, over a queue that
// changes at both ends meanwhile: every element present throughout is given,
// once, in push order.
TEST(QueueRevocationTest, AWalkRevokedAtEveryStepGivesEachElementOnce) {
  auto q = collections::NewConcurrentLinkedQueue<Counted, RevokingReclaimer>();
  for (Int v = 1; v <= 20; ++v) (void)q->Push(Counted(v));
  auto it = q->Iterator();
  std::vector<Int> seen;
  Int next = 21;
  // Bounded: a walk that starts over without skipping would never end.
  while (seen.size() < 100 && it->HasNext()) {
    auto [e, err] = it->Next();
    if (err) break;
    seen.push_back(e.v);
    // Elements 1..5 leave while the walk runs; 21.. arrive.
    if (next <= 25) {
      (void)q->Offer();
      (void)q->Push(Counted(next++));
    }
    RevokeParkedWalks();
  }
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LT(seen[i - 1], seen[i]) << "repeat or disorder";
  for (Int v = 6; v <= 25; ++v) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), v), seen.end()) << v << " was present throughout";
  }
}

// A push behind S takes its number only once it is needed, from the node
// that left the ring last. Here the pusher read the front while the queue was
// empty and stopped before its claim; meanwhile 1 is pushed, given by the
// walk and taken, so that the claim lands right behind 1. After a revocation
// the walk must still give 9: its number comes after 1's.
TEST(QueueRevocationTest, APushBehindAStaleFrontIsNumberedAfterTheNodeTakenMeanwhile) {
  auto q = collections::NewConcurrentLinkedQueue<Counted, RevokingReclaimer>();
  auto it = q->Iterator();
  {
    ScopedHooks hooks(&StopAtGate);
    Gate gate;
    gate.Arm(PointSite(queuePoint::pushBeforeClaim));
    JoiningThreads pusher([&gate] { gate.Release(); });
    pusher.Start([&q, &gate] {
      tGate = &gate;
      (void)q->Push(Counted(9));
      tGate = nullptr;
    });
    ASSERT_TRUE(gate.WaitArrived()) << "the pusher never reached its claim";
    (void)q->Push(Counted(1));
    EXPECT_EQ(it->Next().value.v, 1);
    EXPECT_EQ(q->Offer().value.v, 1);
  }
  RevokeParkedWalks();
  auto [e, err] = it->Next();
  EXPECT_EQ(err, nullptr) << "9 was skipped as if given";
  EXPECT_EQ(e.v, 9);
}

// A chain pushed behind S numbers its nodes only when they are needed,
// counting on from its first node; a node whose predecessor left was
// numbered by that predecessor's unlinker, before its swing. Rows: how many
// elements the walk gives, then how many are taken, while it is parked; after
// a revocation it must give exactly the rest.
struct ChainRevokeCase {
  const char* name;
  int given;
  int taken;
  std::vector<Int> rest;
  std::vector<Int> final;
};

// Walks c.given elements, takes c.taken while the walk is parked, revokes it:
// the walk must then give exactly c.rest, and the queue hold c.final.
void ExpectRestAfterRevocation(RevokingQueue& q, const ChainRevokeCase& c) {
  auto it = q.Iterator();
  for (int i = 0; i < c.given; ++i) ASSERT_EQ(it->Next().value.v, i + 1);
  for (int i = 0; i < c.taken; ++i) ASSERT_EQ(q.Offer().value.v, i + 1);
  RevokeParkedWalks();
  std::vector<Int> rest;
  while (it->HasNext()) rest.push_back(it->Next().value.v);
  EXPECT_EQ(rest, c.rest);
  std::vector<Int> final;
  for (const Counted& e : q) final.push_back(e.v);
  EXPECT_EQ(final, c.final);
}

const ChainRevokeCase kChainRevokeCases[] = {
    {"the first given and taken", 1, 1, {2, 3, 4}, {2, 3, 4}},
    {"two given, the first taken", 2, 1, {3, 4}, {2, 3, 4}},
    {"two given and taken", 2, 2, {3, 4}, {3, 4}},
    {"one given, two taken", 1, 2, {3, 4}, {3, 4}},
    {"one given, nothing taken", 1, 0, {2, 3, 4}, {1, 2, 3, 4}},
};

TEST(QueueRevocationTest, AChainBehindTheSentinelIsNumberedInPushOrder) {
  for (const ChainRevokeCase& c : kChainRevokeCases) {
    SCOPED_TRACE(c.name);
    auto q = collections::NewConcurrentLinkedQueue<Counted, RevokingReclaimer>();
    // Emptied by Offer, so that the chain is claimed behind S after a node
    // that left the ring with a number.
    (void)q->Push(Counted(0));
    (void)q->Offer();
    ASSERT_EQ(q->PushAll(std::vector<Counted>{Counted(1), Counted(2), Counted(3), Counted(4)}),
              nullptr);
    ExpectRestAfterRevocation(*q, c);
  }
}

// A pusher that lost a tail claim claims again without a number, and so do
// its next pushes (they start hot); seqOf(), the unlinker and Offer's take
// number such nodes later. Here 4's push read S.prev == 2 and stopped before
// its claim; 3 is pushed meanwhile, so 4 is claimed behind 3 on a retry, and
// 5 and 6 follow hot. With `bulk`, 4, 5, 6 are one PushAll, whose retry
// claims the chain without the numbers its first attempt gave it.
using RevokingProbe = collections::internal::queueProbe<RevokingQueue>;

std::shared_ptr<RevokingQueue> QueueWithUnnumberedPushes(bool bulk) {
  auto q = collections::NewConcurrentLinkedQueue<Counted, RevokingReclaimer>();
  (void)q->Push(Counted(1));
  (void)q->Push(Counted(2));
  ScopedHooks hooks(&StopAtGate);
  Gate gate;
  gate.Arm(PointSite(queuePoint::pushBeforeClaim));
  JoiningThreads pusher([&gate] { gate.Release(); });
  pusher.Start([&q, &gate, bulk] {
    tGate = &gate;
    if (bulk) {
      EXPECT_EQ(q->PushAll(std::vector<Counted>{Counted(4), Counted(5), Counted(6)}), nullptr);
      tGate = nullptr;
      return;
    }
    (void)q->Push(Counted(4));
    tGate = nullptr;
    (void)q->Push(Counted(5));
    (void)q->Push(Counted(6));
  });
  EXPECT_TRUE(gate.WaitArrived()) << "the pusher never reached its claim";
  (void)q->Push(Counted(3));
  pusher.Join();
  return q;
}

// Rows: how many elements the walk gives, then how many are taken, while it
// is parked; after a revocation it must give exactly the rest.
const ChainRevokeCase kUnnumberedRevokeCases[] = {
    {"three given, nothing taken", 3, 0, {4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    {"three given and taken", 3, 3, {4, 5, 6}, {4, 5, 6}},
    {"four given and taken", 4, 4, {5, 6}, {5, 6}},
    {"one given, four taken", 1, 4, {5, 6}, {5, 6}},
    {"five given, two taken", 5, 2, {6}, {3, 4, 5, 6}},
};

TEST(QueueRevocationTest, NodesClaimedWithoutANumberAreNumberedInPushOrder) {
  for (const bool bulk : {false, true})
    for (const ChainRevokeCase& c : kUnnumberedRevokeCases) {
      SCOPED_TRACE(std::string(c.name) + (bulk ? ", one PushAll" : ", single pushes"));
      auto q = QueueWithUnnumberedPushes(bulk);
      std::vector<Int> order;
      std::vector<std::uint64_t> numbers;
      for (auto* n : RevokingProbe::backwardNodes(*q)) {
        order.push_back(RevokingProbe::value(n).v);
        numbers.push_back(RevokingProbe::number(n));
      }
      ASSERT_EQ(order, (std::vector<Int>{1, 2, 3, 4, 5, 6}));
      EXPECT_EQ(numbers[3] + numbers[4] + numbers[5], 0U)
          << "4, 5, 6 were claimed without a number";
      ExpectRestAfterRevocation(*q, c);
    }
}

// Starts a taker whose Offer takes 4 and stands still right after its take,
// before unlinking it: 4 stays in the ring, taken and numbered.
void StartTakerStoppedOn4(RevokingQueue& q, Gate& gate, JoiningThreads& taker) {
  gate.Arm(PointSite(queuePoint::takeClaimed));
  taker.Start([&q, &gate] {
    tGate = &gate;
    EXPECT_EQ(q.Offer().value.v, 4);
    tGate = nullptr;
  });
  ASSERT_TRUE(gate.WaitArrived()) << "the taker never took 4";
}

// Offer's take of a node without a number whose predecessor is taken but
// still in the ring (its taker stands still before unlinking it): the take
// counts on from the predecessor, not from lastSeq_, and the node after it
// is numbered from there. A walk that gave 4 and is revoked must still give 6.
TEST(QueueRevocationTest, ATakeBehindATakenNodeCountsOnFromIt) {
  auto q = QueueWithUnnumberedPushes(false);
  auto it = q->Iterator();
  for (Int v = 1; v <= 4; ++v) ASSERT_EQ(it->Next().value.v, v);
  for (Int v = 1; v <= 3; ++v) ASSERT_EQ(q->Offer().value.v, v);
  {
    ScopedHooks hooks(&StopAtGate);
    Gate gate;
    JoiningThreads taker([&gate] { gate.Release(); });
    ASSERT_NO_FATAL_FAILURE(StartTakerStoppedOn4(*q, gate, taker));
    auto nodes = RevokingProbe::backwardNodes(*q);
    ASSERT_EQ(nodes.size(), 3U);
    EXPECT_EQ(RevokingProbe::number(nodes[1]), 0U) << "5 had no number before its take";
    EXPECT_EQ(q->Offer().value.v, 5);
  }
  RevokeParkedWalks();
  auto [e, err] = it->Next();
  EXPECT_EQ(err, nullptr) << "6 was skipped as if given";
  EXPECT_EQ(e.v, 6);
  EXPECT_FALSE(it->HasNext());
}

// The sentinel is never a dead end. A walk whose cursor is the sentinel (a
// new one, or one after a failed Next) stops just before it reads the taken
// flag of the front node; meanwhile that node is taken, leaves the ring as
// the last one, and a push arrives behind S. The walk then finds the node
// it stood on gone with nothing after it: that walk ends, but a later call
// must start again from the front and see the new element.
// Site 2 is the load of a taken flag: the walk's first one is the front's.
constexpr int kTakenFlagLoad = 2;

struct BlindCase {
  const char* name;
  bool afterFailedNext;  // the walk has given an element and failed a Next before
};

class QueueSentinelTest : public ::testing::TestWithParam<BlindCase> {
 protected:
  ScopedHooks hooks_{&StopAtGate};
};

TEST_P(QueueSentinelTest, AWalkFromTheSentinelIsNeverBlindForGood) {
  auto q = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  auto it = q->Iterator();
  if (GetParam().afterFailedNext) {
    (void)q->Push(0);
    ASSERT_EQ(it->Next().value, 0);
    ASSERT_EQ(q->Offer().value, 0);
    ASSERT_TRUE(it->Next().err);  // the cursor goes back to the sentinel
  }
  (void)q->Push(1);
  bool found = true;
  {
    Gate gate;
    gate.Arm(kTakenFlagLoad);
    JoiningThreads walker([&gate] { gate.Release(); });
    walker.Start([&] {
      tGate = &gate;
      found = it->HasNext();
      tGate = nullptr;
    });
    ASSERT_TRUE(gate.WaitArrived()) << "the walk never read the front node's flag";
    EXPECT_EQ(q->Offer().value, 1);
    (void)q->Push(2);
  }
  EXPECT_FALSE(found) << "the forced schedule no longer reaches the dead end";
  // The walk that found nothing has ended; the next call starts from the front.
  ASSERT_TRUE(it->HasNext()) << "the walk went blind for good";
  EXPECT_EQ(it->Next().value, 2);
  EXPECT_FALSE(it->HasNext());
  (void)q->Push(3);
  EXPECT_EQ(it->Next().value, 3);
}

const BlindCase kBlindCases[] = {{"a new walk", false}, {"after a failed Next", true}};

INSTANTIATE_TEST_SUITE_P(Cases, QueueSentinelTest, ::testing::ValuesIn(kBlindCases),
                         [](const ::testing::TestParamInfo<BlindCase>& info) {
                           return std::string(info.param.afterFailedNext ? "AfterFailedNext"
                                                                         : "NewWalk");
                         });

// --- The locked instructions of one thread's Offer --------------------------

// Every RMW of the ring (docs/memory-orders.md): on x86-64 each is a locked
// instruction, the cost of a take that nobody contends with.
constexpr int kRingRmwSites[] = {1, 10, 12, 14, 17, 18, 19, 30, 31, 34, 36, 37, 42, 43, 45, 48};

// Per thread: only the thread whose Offer is counted records.
thread_local std::vector<int>* gRmwSeen = nullptr;

void RecordRmw(int site) {
  if (gRmwSeen != nullptr && std::find(std::begin(kRingRmwSites), std::end(kRingRmwSites), site) !=
                                 std::end(kRingRmwSites)) {
    gRmwSeen->push_back(site);
  }
}

struct RmwCase {
  const char* name;
  std::vector<Int> before;  // run before the Offer counted: v > 0 pushes v, 0 is an Offer
  std::optional<Int> took;  // what the Offer counted gets
  std::size_t budget;       // the RMWs it may make
};

void PrintTo(const RmwCase& c, std::ostream* os) { *os << c.name; }

class QueueOfferRmwTest : public ::testing::TestWithParam<RmwCase> {};

// One thread, nobody else: the Offer takes the element with its take, unlinks
// it with its swing and, when another node follows, moves the front past it
// with its pass. A node pushed behind S gets its number from the take, so
// the unlink of the last node only raises lastSeq_ in place of fixing the
// number first.
TEST_P(QueueOfferRmwTest, MakesNoRmwBeyondItsBudget) {
  const RmwCase& c = GetParam();
  auto q = collections::NewConcurrentLinkedQueue<Int>();
  for (Int v : c.before) {
    if (v > 0) {
      ASSERT_EQ(q->Push(v), nullptr);
    } else {
      ASSERT_EQ(q->Offer().err, nullptr);
    }
  }
  std::vector<int> seen;
  std::optional<Int> got;
  {
    ScopedHooks hooks(&RecordRmw);
    gRmwSeen = &seen;
    auto [value, err] = q->Offer();
    gRmwSeen = nullptr;
    if (err == nullptr) got = value;
  }
  EXPECT_EQ(got, c.took);
  std::string sites;
  for (int s : seen) sites += " (" + std::to_string(s) + ")";
  EXPECT_LE(seen.size(), c.budget) << "RMWs:" << sites;
}

// take, raise, swing for the last node; take, swing, pass for one with a successor
const RmwCase kRmwCases[] = {
    {"the first element ever", {7}, Int{7}, 3},
    {"the only element, pushed behind S after a take", {1, 0, 7}, Int{7}, 3},
    {"the only element, pushed behind S after many", {1, 2, 3, 0, 0, 0, 7}, Int{7}, 3},
    {"the last element, numbered by its push", {1, 7, 0}, Int{7}, 3},
    {"the first of three", {7, 8, 9}, Int{7}, 3},
    {"the second of three", {6, 7, 8, 0}, Int{7}, 3},
    {"an empty queue", {1, 0}, std::nullopt, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, QueueOfferRmwTest, ::testing::ValuesIn(kRmwCases),
                         [](const ::testing::TestParamInfo<RmwCase>& info) {
                           std::string name;
                           for (const char* ch = info.param.name; *ch != '\0'; ++ch) {
                             if (std::isalnum(static_cast<unsigned char>(*ch)))
                               name += *ch;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

void StopAtGateAndRecordRmw(int site) {
  StopAtGate(site);
  RecordRmw(site);
}

// A node pushed hot, without a number, behind a node that is taken, numbered
// and still in the ring (its taker stands still before unlinking it): the
// take counts the number on from there and fixes it with the flag, in one
// RMW, instead of fixing it first and then failing the take on it once.
TEST_F(QueueOfferRmwTest, ATakeBehindATakenNodeFixesTheNumberInItsOneRmw) {
  auto q = QueueWithUnnumberedPushes(false);
  for (Int v = 1; v <= 3; ++v) ASSERT_EQ(q->Offer().value.v, v);
  ScopedHooks hooks(&StopAtGateAndRecordRmw);
  Gate gate;
  JoiningThreads taker([&gate] { gate.Release(); });
  ASSERT_NO_FATAL_FAILURE(StartTakerStoppedOn4(*q, gate, taker));
  auto nodes = RevokingProbe::backwardNodes(*q);
  ASSERT_EQ(nodes.size(), 3U);
  const std::uint64_t four = RevokingProbe::number(nodes[0]);
  ASSERT_NE(four, 0U) << "4 was numbered before its take";
  ASSERT_EQ(RevokingProbe::number(nodes[1]), 0U) << "5 had no number before its take";
  std::vector<int> seen;
  gRmwSeen = &seen;
  auto [e, err] = q->Offer();
  gRmwSeen = nullptr;
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(e.v, 5);
  EXPECT_EQ(RevokingProbe::number(nodes[1]), four + 1) << "5 counted on from 4";
  std::string sites;
  for (int s : seen) sites += " (" + std::to_string(s) + ")";
  EXPECT_EQ(seen, std::vector<int>{37}) << "RMWs:" << sites;
}

}  // namespace
}  // namespace keel::queuetest
