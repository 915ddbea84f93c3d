// ConcurrentLinkedQueue on one thread (plus one two-pusher race): the ring's
// shape after each kind of step, the iterator's contract, the collection
// operations, and that destroying a queue frees its nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/Collection.hpp"
#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/exceptions/Exception.hpp"
#include "support/Counted.hpp"
#include "support/QueueTestSupport.hpp"

namespace keel::queuetest {
namespace {

using collections::NewConcurrentLinkedQueue;

static_assert(std::ranges::input_range<Queue>);
static_assert(std::input_iterator<Queue::iterator>);
static_assert(std::sentinel_for<std::default_sentinel_t, Queue::iterator>);
static_assert(!std::is_copy_constructible_v<Queue>);

std::shared_ptr<Queue> QueueOf(const std::vector<Int>& values) {
  auto q = NewConcurrentLinkedQueue<Int, TestReclaimer>();
  for (Int v : values) EXPECT_EQ(q->Push(v), nullptr);
  return q;
}

void ExpectEmptyTake(const exceptions::Result<Int>& r) {
  EXPECT_EQ(r.value, 0);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.As<exceptions::IndexOutOfBound>(), nullptr);
  EXPECT_EQ(r.err.Error(), "index out of bound");
  ASSERT_TRUE(r.err.StackTrace().has_value());
  EXPECT_FALSE(r.err.StackTrace()->empty());
}

TEST(ConcurrentLinkedQueueTest, NewQueueIsASentinelAloneAndOfferFails) {
  auto q = QueueOf({});
  auto* S = Probe::sentinel(*q);
  EXPECT_EQ(Probe::prev(S), S);
  EXPECT_EQ(Probe::next(S), S);
  EXPECT_EQ(q->String(), "[]");
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Size(), 0u);

  ExpectEmptyTake(q->Offer());
  EXPECT_EQ(Probe::prev(S), S);
  EXPECT_EQ(Probe::next(S), S);
  EXPECT_EQ(q->String(), "[]");
}

TEST(ConcurrentLinkedQueueTest, OfferTakesInPushOrderUntilEmpty) {
  auto q = QueueOf({1, 2, 3});
  ExpectRing(*q, {1, 2, 3});
  EXPECT_EQ(q->Size(), 3u);
  for (Int want : {1, 2, 3}) {
    auto [v, err] = q->Offer();
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(v, want);
  }
  ExpectEmptyTake(q->Offer());
  ExpectRing(*q, {});
  EXPECT_TRUE(q->IsEmpty());
}

TEST(ConcurrentLinkedQueueTest, PushAfterOfferLinksBehindTheRemainingElements) {
  auto q = QueueOf({1, 2});
  EXPECT_EQ(q->Offer().value, 1);
  EXPECT_EQ(q->Push(3), nullptr);
  EXPECT_EQ(q->String(), "[2, 3]");

  // Backwards from the sentinel: 3, 2, then the sentinel.
  auto* S = Probe::sentinel(*q);
  auto* three = Probe::prev(S);
  ASSERT_NE(three, S);
  EXPECT_EQ(Probe::value(three), 3);
  auto* two = Probe::prev(three);
  ASSERT_NE(two, S);
  EXPECT_EQ(Probe::value(two), 2);
  EXPECT_EQ(Probe::prev(two), S);
  ExpectRing(*q, {2, 3});
}

// An emptied queue differs from a new one only in S.next, which stays on the
// node taken last until the next push moves it on; nothing can see the
// difference through the queue's operations.
TEST(ConcurrentLinkedQueueTest, EmptiedQueueBehavesLikeANewOne) {
  auto q = QueueOf({1});
  EXPECT_EQ(q->Offer().value, 1);
  auto* S = Probe::sentinel(*q);
  EXPECT_EQ(Probe::prev(S), S);
  ExpectRing(*q, {});
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_FALSE(q->Iterator()->HasNext());
  ExpectEmptyTake(q->Offer());

  EXPECT_EQ(q->Push(4), nullptr);
  EXPECT_EQ(q->Push(5), nullptr);
  ExpectRing(*q, {4, 5});
  EXPECT_EQ(Probe::value(Probe::next(S)), 4);
  EXPECT_EQ(q->Offer().value, 4);
  EXPECT_EQ(q->Offer().value, 5);
  ExpectEmptyTake(q->Offer());
  ExpectRing(*q, {});
}

// --- the iterator, as scripts over a queue ------------------------------------

struct IterStep {
  enum Kind {
    kHasNext,
    kNext,
    kNextFails,
    kPush,
    kOffer,
    kRemoveValue,
    kIterRemove,
    kIterRemoveFails
  };
  Kind kind;
  Int value = 0;     // kNext / kOffer: expected; kPush / kRemoveValue: argument
  bool yes = false;  // kHasNext: expected
};

IterStep HasNext(bool yes) { return {IterStep::kHasNext, 0, yes}; }
IterStep Next(Int v) { return {IterStep::kNext, v}; }
IterStep NextFails() { return {IterStep::kNextFails}; }
IterStep Push(Int v) { return {IterStep::kPush, v}; }
IterStep Offer(Int v) { return {IterStep::kOffer, v}; }
IterStep RemoveValue(Int v) { return {IterStep::kRemoveValue, v}; }
IterStep IterRemove() { return {IterStep::kIterRemove}; }
IterStep IterRemoveFails() { return {IterStep::kIterRemoveFails}; }

struct IterScript {
  const char* name;
  std::vector<Int> initial;
  std::vector<IterStep> steps;
  std::vector<Int> final;
};

const IterScript kIterScripts[] = {
    {"walks two elements, fails past the end, then starts again at the front",
     {1, 2},
     {HasNext(true), Next(1), HasNext(true), Next(2), HasNext(false), NextFails(), HasNext(true),
      Next(1)},
     {1, 2}},
    {"an empty queue has nothing, before and after a failed Next",
     {},
     {HasNext(false), NextFails(), HasNext(false)},
     {}},
    {"a push behind the cursor is seen",
     {1},
     {Next(1), HasNext(false), Push(2), HasNext(true), Next(2), HasNext(false)},
     {1, 2}},
    {"a cursor on a taken node goes on to the node after it",
     {1, 2},
     {Next(1), Offer(1), HasNext(true), Next(2), HasNext(false)},
     {2}},
    {"an element taken between HasNext and Next is not given",
     {1},
     {HasNext(true), Offer(1), NextFails(), HasNext(false)},
     {}},
    {"an element removed between HasNext and Next ends the walk; it does not start again",
     {1, 2},
     {Next(1), HasNext(true), RemoveValue(2), NextFails(), HasNext(false), Push(3), HasNext(true),
      Next(3), HasNext(false)},
     {1, 3}},
    {"a cursor on a node taken as the last one ends there",
     {1},
     {Next(1), Offer(1), Push(2), HasNext(false), NextFails(), HasNext(true), Next(2)},
     {2}},
    {"elements removed before the walk reaches them are skipped",
     {1, 2, 3, 4},
     {Next(1), RemoveValue(2), RemoveValue(4), HasNext(true), Next(3), HasNext(false)},
     {1, 3}},
    {"Remove takes the element given last, once",
     {1, 2, 3},
     {IterRemoveFails(), Next(1), IterRemove(), IterRemoveFails(), Next(2), Next(3), IterRemove(),
      HasNext(false)},
     {2}},
    {"Remove fails when an Offer took the element first",
     {1, 2},
     {Next(1), Offer(1), IterRemoveFails(), Next(2)},
     {2}},
    {"Remove of the front element unlinks it; Offer goes on behind it",
     {1, 2},
     {Next(1), IterRemove(), Offer(2), HasNext(false)},
     {}},
};

TEST(ConcurrentLinkedQueueTest, IteratorScripts) {
  for (const IterScript& script : kIterScripts) {
    SCOPED_TRACE(script.name);
    auto q = QueueOf(script.initial);
    {
      auto it = q->MutableIterator();
      for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const IterStep& s = script.steps[i];
        SCOPED_TRACE(fmt::format("step {}", i));
        switch (s.kind) {
          case IterStep::kHasNext:
            EXPECT_EQ(it->HasNext(), s.yes);
            break;
          case IterStep::kNext: {
            auto [v, err] = it->Next();
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(v, s.value);
            break;
          }
          case IterStep::kNextFails:
            ExpectEmptyTake(it->Next());
            break;
          case IterStep::kPush:
            EXPECT_EQ(q->Push(s.value), nullptr);
            break;
          case IterStep::kOffer: {
            auto [v, err] = q->Offer();
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(v, s.value);
            break;
          }
          case IterStep::kRemoveValue:
            EXPECT_TRUE(q->Remove(s.value));
            break;
          case IterStep::kIterRemove:
            EXPECT_EQ(it->Remove(), nullptr);
            break;
          case IterStep::kIterRemoveFails: {
            exceptions::Exception err = it->Remove();
            ASSERT_TRUE(err);
            EXPECT_NE(err.As<exceptions::IndexOutOfBound>(), nullptr);
            break;
          }
        }
      }
    }
    ExpectRing(*q, script.final);
  }
}

TEST(ConcurrentLinkedQueueTest, RangeForWalksFrontToBack) {
  auto q = QueueOf({1, 2, 3});
  std::vector<Int> seen;
  for (Int v : *q) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<Int>{1, 2, 3}));

  (void)q->Offer();
  EXPECT_TRUE(q->Remove(3));
  seen.clear();
  for (Int v : *q) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<Int>{2}));

  auto empty = QueueOf({});
  EXPECT_TRUE(empty->begin() == empty->end());
}

TEST(ConcurrentLinkedQueueTest, EveryWayOfRenderingAndWalkingAgrees) {
  auto q = QueueOf({-5, 0, 7});
  const Queue& byRef = *q;
  const collections::Iterable<Int>& asIterable = *q;
  EXPECT_EQ(q->String(), "[-5, 0, 7]");
  EXPECT_EQ(byRef.String(), q->String());
  EXPECT_EQ(collections::String(asIterable), q->String());

  auto walk = [](collections::Iterator<Int>& it) {
    std::vector<Int> out;
    while (it.HasNext()) out.push_back(it.Next().value);
    return out;
  };
  auto plain = byRef.Iterator();
  auto mutableIt = q->MutableIterator();
  EXPECT_EQ(walk(*plain), walk(*mutableIt));
}

// removeNode: the unlinking step on its own.
TEST(ConcurrentLinkedQueueTest, RemoveNodeUnlinksOnlyATakenFirstNodeThroughItsSuccessorsSlot) {
  auto q = QueueOf({1, 2, 3});
  // The test reads nodes after they were retired: its own epoch region (an
  // iterator's) keeps them from being freed meanwhile.
  auto pin = q->Iterator();
  auto* S = Probe::sentinel(*q);
  auto* one = Probe::next(S);
  auto* two = Probe::next(one);
  auto* three = Probe::next(two);

  // Refused, changing nothing: not taken; a slot that does not name the
  // node; a taken node that is not first.
  EXPECT_FALSE(one->removeNode(nullptr));
  ASSERT_TRUE(Probe::take(one));
  EXPECT_FALSE(one->removeNode(Probe::prevLink(S)));
  EXPECT_FALSE(one->removeNode(Probe::prevLink(three)));
  ASSERT_TRUE(Probe::take(three));
  EXPECT_FALSE(three->removeNode(nullptr));
  EXPECT_EQ(Probe::next(S), one);
  EXPECT_EQ(Probe::prev(two), one);
  EXPECT_EQ(Probe::backwardNodes(*q), (std::vector{one, two, three}));

  // A null slot means the successor's: unlinks, moves S.next on.
  EXPECT_TRUE(one->removeNode(nullptr));
  EXPECT_EQ(Probe::next(S), two);
  EXPECT_EQ(Probe::prev(two), S);
  EXPECT_FALSE(one->removeNode(nullptr));  // once only
  ExpectRing(*q, {2});

  // The explicit slot of a last node is S.prev; S.next stays on it.
  ASSERT_TRUE(Probe::take(two));
  EXPECT_TRUE(two->removeNode(nullptr));  // the taken 3 becomes first
  auto* last = Probe::next(S);
  EXPECT_EQ(last, three);
  EXPECT_TRUE(three->removeNode(Probe::prevLink(S)));
  EXPECT_EQ(Probe::prev(S), S);
  EXPECT_EQ(Probe::next(S), three);
  ExpectRing(*q, {});
}

// Two pushers meet on the tail of an empty queue; whichever claim wins, both
// elements end up in the ring, in claim order both ways.
TEST(ConcurrentLinkedQueueTest, TwoPushersIntoAnEmptyQueueBothLandInClaimOrder) {
  for (int round = 0; round < 200; ++round) {
    auto q = QueueOf({});
    std::atomic<int> ready{0};
    auto pusher = [&](Int v) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      (void)q->Push(v);
    };
    std::thread a(pusher, 1);
    std::thread b(pusher, 2);
    a.join();
    b.join();
    auto ring = Probe::backwardNodes(*q);
    auto order = Probe::elements(ring);
    ASSERT_EQ(order.size(), 2u);
    ASSERT_TRUE((order == std::vector<Int>{1, 2} || order == std::vector<Int>{2, 1}))
        << Render(order);
    ExpectRing(*q, order);
    if (HasFailure()) break;
  }
}

// Bulk pushes from several threads at once, with single pushes among them:
// each chain's elements come out next to each other and in order, whatever
// else was pushed meanwhile, in what one taker gets while they are pushed
// and in what is left after.
struct ContiguityCase {
  const char* name;
  int chainPushers;
  Int chain;   // elements per PushAll
  bool taker;  // a taker drains while they push
};

const ContiguityCase kContiguityCases[] = {
    {"chains of 2 among single pushes", 3, 2, false},
    {"chains of 16 while a taker drains", 3, 16, true},
    {"chains of 64 while a taker drains", 4, 64, true},
};

TEST(ConcurrentLinkedQueueTest, ChainsFromManyPushersStayContiguousAndInOrder) {
  constexpr Int kChainsEach = 150;
  constexpr Int kSingles = 400;
  constexpr Int kPusherSpan = 1'000'000;  // pusher p's values are p * kPusherSpan + i
  for (const ContiguityCase& c : kContiguityCases) {
    SCOPED_TRACE(c.name);
    auto q = QueueOf({});
    const Int total = c.chainPushers * kChainsEach * c.chain + kSingles;
    std::vector<Int> order;
    order.reserve(static_cast<std::size_t>(total));
    std::atomic<int> ready{0};
    const int threads = c.chainPushers + 1 + (c.taker ? 1 : 0);
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
    };
    {
      std::vector<std::thread> workers;
      for (int p = 1; p <= c.chainPushers; ++p) {
        workers.emplace_back([&, p] {
          start();
          std::vector<Int> batch;
          for (Int k = 0; k < kChainsEach; ++k) {
            batch.clear();
            for (Int j = 0; j < c.chain; ++j) batch.push_back(p * kPusherSpan + k * c.chain + j);
            EXPECT_EQ(q->PushAll(batch), nullptr);
          }
        });
      }
      workers.emplace_back([&] {
        start();
        for (Int i = 0; i < kSingles; ++i) (void)q->Push(i);
      });
      if (c.taker) {
        workers.emplace_back([&] {
          start();
          // Half of everything, while the pushers go on.
          while (static_cast<Int>(order.size()) < total / 2) {
            auto [v, err] = q->Offer();
            if (!err) order.push_back(v);
          }
        });
      }
      for (std::thread& t : workers) t.join();
    }
    for (auto r = q->Offer(); !r.err; r = q->Offer()) order.push_back(r.value);
    ASSERT_EQ(static_cast<Int>(order.size()), total);
    std::vector<Int> last(static_cast<std::size_t>(c.chainPushers) + 1, -1);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Int v = order[i];
      const auto p = static_cast<std::size_t>(v / kPusherSpan);
      const Int seq = v % kPusherSpan;
      ASSERT_GT(seq, last[p]) << "pusher " << p << "'s " << seq << " after " << last[p];
      last[p] = seq;
      if (p != 0 && (seq + 1) % c.chain != 0) {
        ASSERT_LT(i + 1, order.size());
        ASSERT_EQ(order[i + 1], v + 1) << "a chain split at " << v;
      }
    }
    ExpectRing(*q, {});
  }
}

// --- the collection operations ---------------------------------------------------

struct OpCase {
  const char* name;
  std::vector<Int> initial;
  std::function<bool(Queue&)> op;
  bool result;
  std::vector<Int> final;
};

std::shared_ptr<Queue> Arg(const std::vector<Int>& values) { return QueueOf(values); }

const OpCase kOpCases[] = {
    {"Contains finds an element",
     {1, 2, 3},
     [](Queue& q) { return q.Contains(2); },
     true,
     {1, 2, 3}},
    {"Contains misses a taken element",
     {1, 2, 3},
     [](Queue& q) { return (void)q.Offer(), q.Contains(1); },
     false,
     {2, 3}},
    {"ContainsAll of a subset",
     {1, 2, 3},
     [](Queue& q) {
       return q.ContainsAll(*Arg({3, 1}));
     },
     true,
     {1, 2, 3}},
    {"ContainsAll with one missing",
     {1, 2, 3},
     [](Queue& q) {
       return q.ContainsAll(*Arg({3, 4}));
     },
     false,
     {1, 2, 3}},
    {"Remove takes the first occurrence only",
     {1, 2, 3, 2},
     [](Queue& q) { return q.Remove(2); },
     true,
     {1, 3, 2}},
    {"Remove of a missing value", {1, 2}, [](Queue& q) { return q.Remove(5); }, false, {1, 2}},
    {"Remove of the front unlinks it", {1, 2}, [](Queue& q) { return q.Remove(1); }, true, {2}},
    {"RemoveAll takes every match",
     {1, 2, 3, 2, 4},
     [](Queue& q) {
       return q.RemoveAll(*Arg({2, 3}));
     },
     true,
     {1, 4}},
    {"RemoveAll with no match",
     {1, 2},
     [](Queue& q) { return q.RemoveAll(*Arg({9})); },
     false,
     {1, 2}},
    {"RetainAll keeps the matches",
     {1, 2, 3, 2, 4},
     [](Queue& q) {
       return q.RetainAll(*Arg({2, 4}));
     },
     true,
     {2, 2, 4}},
    {"RetainAll of an empty collection empties",
     {1, 2},
     [](Queue& q) { return q.RetainAll(*Arg({})); },
     true,
     {}},
    {"RetainAll with everything kept",
     {1, 2},
     [](Queue& q) {
       return q.RetainAll(*Arg({1, 2}));
     },
     false,
     {1, 2}},
    {"AddAll appends in order",
     {1},
     [](Queue& q) {
       return q.AddAll(*Arg({2, 3}));
     },
     true,
     {1, 2, 3}},
    {"AddAll of the queue itself doubles it",
     {1, 2},
     [](Queue& q) { return q.AddAll(q); },
     true,
     {1, 2, 1, 2}},
    {"AddAll of nothing", {1}, [](Queue& q) { return q.AddAll(*Arg({})); }, false, {1}},
    {"Add is Push", {1}, [](Queue& q) { return q.Add(2) == nullptr; }, true, {1, 2}},
    {"PushAll appends in order",
     {1},
     [](Queue& q) {
       return q.PushAll(std::vector<Int>{2, 3, 4}) == nullptr;
     },
     true,
     {1, 2, 3, 4}},
    {"PushAll into an empty queue",
     {},
     [](Queue& q) {
       return q.PushAll(std::vector<Int>{5, 6}) == nullptr;
     },
     true,
     {5, 6}},
    {"PushAll into a queue emptied by Offer",
     {1, 2},
     [](Queue& q) {
       (void)q.Offer();
       (void)q.Offer();
       return q.PushAll(std::vector<Int>{3, 4, 5}) == nullptr;
     },
     true,
     {3, 4, 5}},
    {"PushAll of one element",
     {},
     [](Queue& q) { return q.PushAll(std::vector<Int>{7}) == nullptr; },
     true,
     {7}},
    {"PushAll of an empty range pushes nothing",
     {1},
     [](Queue& q) { return q.PushAll(std::vector<Int>{}) == nullptr; },
     true,
     {1}},
    {"PushAll converts the elements of a list of int",
     {1},
     [](Queue& q) {
       return q.PushAll(std::list<int>{2, 3, 4}) == nullptr;
     },
     true,
     {1, 2, 3, 4}},
    {"PushAll of the queue itself doubles it",
     {1, 2, 3},
     [](Queue& q) { return q.PushAll(q) == nullptr; },
     true,
     {1, 2, 3, 1, 2, 3}},
    {"PushAll twice, with a take between",
     {1},
     [](Queue& q) {
       (void)q.PushAll(std::vector<Int>{2, 3});
       (void)q.Offer();
       return q.PushAll(std::vector<Int>{4, 5}) == nullptr;
     },
     true,
     {2, 3, 4, 5}},
    {"Remove from the middle of a chain",
     {},
     [](Queue& q) {
       (void)q.PushAll(std::vector<Int>{1, 2, 3, 4});
       return q.Remove(3);
     },
     true,
     {1, 2, 4}},
    {"Clear takes everything",
     {1, 2, 3},
     [](Queue& q) { return q.Clear(), q.IsEmpty(); },
     true,
     {}},
    {"IsEmpty is false while an element remains",
     {1, 2},
     [](Queue& q) { return (void)q.Remove(1), q.IsEmpty(); },
     false,
     {2}},
    {"Size counts only elements not taken",
     {1, 2, 3, 4},
     [](Queue& q) { return (void)q.Remove(3), q.Size() == 3; },
     true,
     {1, 2, 4}},
};

TEST(ConcurrentLinkedQueueTest, CollectionOperations) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.name);
    auto q = QueueOf(c.initial);
    EXPECT_EQ(c.op(*q), c.result);
    ExpectRing(*q, c.final);
    EXPECT_EQ(q->Size(), c.final.size());
    EXPECT_EQ(q->IsEmpty(), c.final.empty());
    // Whatever was removed in the middle, Offer gives the rest in order.
    for (Int want : c.final) EXPECT_EQ(q->Offer().value, want);
    EXPECT_TRUE(q->Offer().err);
    ExpectRing(*q, {});
  }
}

// Whatever removals came before, the front holds no long run of taken nodes
// once the removal or the next take is done, so a taking Offer stays cheap:
// each row takes nodes without unlinking them all at once, and the ring may
// then hold only a short run of taken nodes besides the elements.
struct PurgeCase {
  const char* name;
  std::function<void(Queue&)> removals;
  std::vector<Int> left;  // the elements after the removals, front to back
};

constexpr Int kMany = 5000;

std::vector<Int> Range(Int from, Int to) {
  std::vector<Int> v;
  for (Int i = from; i < to; ++i) v.push_back(i);
  return v;
}

const PurgeCase kPurgeCases[] = {
    {"Clear", [](Queue& q) { q.Clear(); }, {}},
    {"RemoveAll of the front part",
     [](Queue& q) { EXPECT_TRUE(q.RemoveAll(*QueueOf(Range(0, kMany - 10)))); },
     Range(kMany - 10, kMany)},
    {"RetainAll of the back part",
     [](Queue& q) { EXPECT_TRUE(q.RetainAll(*QueueOf(Range(kMany - 10, kMany)))); },
     Range(kMany - 10, kMany)},
    {"RemoveAll of the middle, then Offer up to it",
     [](Queue& q) {
       EXPECT_TRUE(q.RemoveAll(*QueueOf(Range(10, kMany - 10))));
       for (Int i = 0; i < 10; ++i) EXPECT_EQ(q.Offer().value, i);
       EXPECT_EQ(q.Offer().value, kMany - 10);
     },
     Range(kMany - 9, kMany)},
    {"takers stopped before unlinking, then IsEmpty",
     [](Queue& q) {
       auto nodes = Probe::backwardNodes(q);
       for (std::size_t i = 0; i + 10 < nodes.size(); ++i) ASSERT_TRUE(Probe::take(nodes[i]));
       EXPECT_FALSE(q.IsEmpty());
     },
     Range(kMany - 10, kMany)},
    {"takers stopped before unlinking, then Offer",
     [](Queue& q) {
       auto nodes = Probe::backwardNodes(q);
       for (std::size_t i = 0; i + 10 < nodes.size(); ++i) ASSERT_TRUE(Probe::take(nodes[i]));
       EXPECT_EQ(q.Offer().value, kMany - 10);
     },
     Range(kMany - 9, kMany)},
    // Nothing left to take: the call that comes back empty-handed unlinks
    // the run it passed (no IsEmpty before it does that for it).
    {"takers stopped before unlinking every node, then Offer",
     [](Queue& q) {
       for (auto* n : Probe::backwardNodes(q)) ASSERT_TRUE(Probe::take(n));
       EXPECT_TRUE(q.Offer().err);
     },
     {}},
    {"takers stopped before unlinking every node, then IsEmpty",
     [](Queue& q) {
       for (auto* n : Probe::backwardNodes(q)) ASSERT_TRUE(Probe::take(n));
       EXPECT_TRUE(q.IsEmpty());
     },
     {}},
};

TEST(ConcurrentLinkedQueueTest, RemovalsLeaveNoRunOfTakenNodesAtTheFront) {
  for (const PurgeCase& c : kPurgeCases) {
    SCOPED_TRACE(c.name);
    auto q = QueueOf(Range(0, kMany));
    c.removals(*q);
    auto ring = Probe::backwardNodes(*q);
    EXPECT_EQ(Probe::elements(ring), c.left);
    EXPECT_LE(ring.size(), c.left.size() + 32) << "taken nodes left linked at the front";
    (void)q->Push(kMany);
    for (Int want : c.left) EXPECT_EQ(q->Offer().value, want);
    EXPECT_EQ(q->Offer().value, kMany);
    ExpectRing(*q, {});
  }
}

// What the queue accepts, told by its constraints rather than by an error
// deep inside the templates.
template <class T, class R = collections::internal::epochReclaimer<>>
concept Queueable = requires {
  typename collections::ConcurrentLinkedQueue<T, R>;
};
template <class Q, class T>
concept Searchable = requires(Q& q, const T& t) {
  q.Contains(t);
};

struct MoveOnly {
  MoveOnly() = default;
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
};
struct NoDefault {
  explicit NoDefault(int) {}
};
struct NoEquality {};
struct NotAnEpochReclaimer {};

static_assert(Queueable<Int>);
static_assert(Queueable<std::string>);
static_assert(Queueable<Int, collections::internal::leakingReclaimer>);
static_assert(!Queueable<MoveOnly>, "walks hand out copies");
static_assert(!Queueable<NoDefault>, "a failure hands out Nil<T>()");
static_assert(!Queueable<const Int>);
static_assert(!Queueable<Int, NotAnEpochReclaimer>, "walks need epoch regions");
static_assert(Queueable<NoEquality>);
static_assert(!Searchable<collections::ConcurrentLinkedQueue<NoEquality>, NoEquality>);
static_assert(Searchable<Queue, Int>);

TEST(ConcurrentLinkedQueueTest, AnElementWithoutEqualityStillQueues) {
  auto q = NewConcurrentLinkedQueue<NoEquality>();
  EXPECT_EQ(q->Push(NoEquality{}), nullptr);
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_EQ(q->Offer().err, nullptr);
  EXPECT_TRUE(q->IsEmpty());
}

// Taken nodes still in the ring (their takers stopped before unlinking them)
// do not count as elements, and the Offer that finds only them unlinks them.
TEST(ConcurrentLinkedQueueTest, QueueOfOnlyTakenNodesIsEmpty) {
  auto q = QueueOf({1, 2, 3});
  auto* S = Probe::sentinel(*q);
  auto nodes = Probe::backwardNodes(*q);
  for (auto* n : nodes) ASSERT_TRUE(Probe::take(n));
  EXPECT_NE(Probe::prev(S), S);  // all three are still in the ring, taken
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(q->String(), "[]");
  ExpectEmptyTake(q->Offer());
  EXPECT_EQ(Probe::prev(S), S);
  ExpectRing(*q, {});
}

// --- destruction ----------------------------------------------------------------------

// Counts its live instances, so that a test sees every node freed. Runs with
// the leaking reclaimer, which frees what it retired when the queue goes: then
// nothing may be alive afterwards. (With the epoch reclaimer, retired nodes
// are freed later by the reclaimer; LSan checks those in the ASan build.)
using testsupport::Counted;

using LeakQueue =
    collections::ConcurrentLinkedQueue<Counted, collections::internal::leakingReclaimer>;

struct DestroyCase {
  const char* name;
  std::function<void(LeakQueue&)> shape;
};

const DestroyCase kDestroyCases[] = {
    {"new", [](LeakQueue&) {}},
    {"pushed",
     [](LeakQueue& q) {
       for (Int i = 0; i < 5; ++i) (void)q.Push(Counted(i));
     }},
    {"partly taken",
     [](LeakQueue& q) {
       for (Int i = 0; i < 5; ++i) (void)q.Push(Counted(i));
       (void)q.Offer();
       (void)q.Offer();
     }},
    {"emptied (S.next on a taken node)",
     [](LeakQueue& q) {
       (void)q.Push(Counted(1));
       (void)q.Offer();
     }},
    {"emptied, then pushed",
     [](LeakQueue& q) {
       (void)q.Push(Counted(1));
       (void)q.Offer();
       (void)q.Push(Counted(2));
     }},
    {"taken in the middle",
     [](LeakQueue& q) {
       for (Int i = 0; i < 5; ++i) (void)q.Push(Counted(i));
       (void)q.Remove(Counted(2));
       (void)q.Remove(Counted(4));
     }},
};

TEST(ConcurrentLinkedQueueTest, DestroyingTheQueueFreesEveryNode) {
  for (const DestroyCase& c : kDestroyCases) {
    SCOPED_TRACE(c.name);
    {
      auto q = NewConcurrentLinkedQueue<Counted, collections::internal::leakingReclaimer>();
      c.shape(*q);
    }
    EXPECT_EQ(Counted::live.load(), 0);
  }
  // An iterator keeps the nodes alive after the last handle on the queue.
  auto q = NewConcurrentLinkedQueue<Counted, collections::internal::leakingReclaimer>();
  (void)q->Push(Counted(7));
  auto it = q->Iterator();
  q.reset();
  EXPECT_GT(Counted::live.load(), 0);
  EXPECT_EQ(it->Next().value.v, 7);
  it.reset();
  EXPECT_EQ(Counted::live.load(), 0);
}

// A thread that exits frees the nodes it retired itself (no other thread
// holds a region here), rather than leaving them to the reclaimer's shared
// lists, from which another thread would free them later.
// Both ways a node is retired: by the push that passes the node taken last
// (one element at a time) and by the taker whose pass moves S.next on (a
// queue of many).
TEST(ConcurrentLinkedQueueTest, AThreadThatExitsHasFreedTheNodesItRetired) {
  constexpr Int kCount = 1000;
  const struct {
    const char* name;
    bool allPushedFirst;
  } cases[] = {{"one element at a time", false}, {"all pushed, then all taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewConcurrentLinkedQueue<Counted>();
    const int before = Counted::live.load();  // the sentinel's value
    std::thread([&q, &c] {
      for (Int i = 0; i < kCount; ++i) {
        (void)q->Push(Counted(i));
        if (!c.allPushedFirst) {
          EXPECT_EQ(q->Offer().value.v, i);
        }
      }
      if (c.allPushedFirst) {
        for (Int i = 0; i < kCount; ++i) EXPECT_EQ(q->Offer().value.v, i);
      }
    }).join();
    // Every node but the one taken last, which S.next still names, is freed.
    EXPECT_EQ(Counted::live.load(), before + 1);
    q.reset();
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

}  // namespace
}  // namespace keel::queuetest
