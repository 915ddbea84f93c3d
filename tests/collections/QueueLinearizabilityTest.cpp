// ConcurrentLinkedQueue against a sequential FIFO queue: many short runs of a
// few threads, each doing a random handful of Push, Offer, IsEmpty and
// Remove(x) on a fresh queue, every call stamped at invocation and response
// from one shared clock; each run's history must be linearizable. Each
// profile runs two ways (this test is built with KEEL_QUEUE_TEST_HOOKS):
//   - free-running: real threads at once, with jitter at the queue's pause
//     points and numbered steps, so that calls overlap inside their windows
//     and the hardware's own reordering has its chance;
//   - scheduled: one thread at a time on a seeded schedule
//     (support/Schedule.hpp) that switches threads at every step, so that
//     the windows are met at every access; a failing run prints its seed,
//     and KEEL_SCHEDULE_SEED=<seed> runs just that run again, plan and
//     interleaving alike.
//
// First, the checker itself on histories whose verdict is known, so that a
// checker that accepts everything cannot pass the runs silently.
//
// For a longer run, KEEL_LIN_SOAK=<n> multiplies the number of runs by n.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"
#include "support/JoiningThreads.hpp"
#include "support/Linearizability.hpp"
#include "support/QueueHooks.hpp"
#include "support/Schedule.hpp"

namespace keel::queuetest {
namespace {

#if defined(__SANITIZE_THREAD__)
#define KEEL_LIN_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define KEEL_LIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEEL_LIN_TSAN 1
#elif __has_feature(address_sanitizer)
#define KEEL_LIN_ASAN 1
#endif
#endif

using Int = lang::Int;
using Model = lincheck::FifoQueueModel<Int>;
using Op = lincheck::Operation<Model>;
using History = std::vector<Op>;

Op At(int thread, std::uint64_t invoked, std::uint64_t responded, Model::Call call,
      Model::Ret ret = Model::Done()) {
  return {thread, invoked, responded, call, ret};
}

// --- The checker ------------------------------------------------------------

struct CheckerCase {
  const char* name;
  History history;
  bool linearizable;
};

void PrintTo(const CheckerCase& c, std::ostream* os) { *os << c.name; }

std::vector<CheckerCase> CheckerCases() {
  const Model m;
  return {
      {"SequentialPushesAndOffers",
       {At(0, 0, 1, m.Push(1)), At(0, 2, 3, m.Push(2)), At(1, 4, 5, m.Offer(), m.Value(1)),
        At(1, 6, 7, m.Offer(), m.Value(2)), At(1, 8, 9, m.Offer(), m.Empty())},
       true},
      {"OfferOverlappingItsPush",
       {At(0, 0, 3, m.Push(1)), At(1, 1, 2, m.Offer(), m.Value(1))},
       true},
      {"EmptyOfferOverlappingAPush",
       {At(0, 0, 3, m.Push(1)), At(1, 1, 2, m.Offer(), m.Empty()),
        At(1, 4, 5, m.Offer(), m.Value(1))},
       true},
      // The first order tried (Push(1) first) fails: only backtracking finds it.
      {"OverlappingPushesTakenInTheLaterOrder",
       {At(0, 0, 3, m.Push(1)), At(1, 1, 2, m.Push(2)), At(2, 4, 5, m.Offer(), m.Value(2)),
        At(2, 6, 7, m.Offer(), m.Value(1))},
       true},
      {"RemoveMissingWhatAnOverlappingOfferTook",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 5, m.Remove(1), m.Answer(false)),
        At(2, 3, 4, m.Offer(), m.Value(1))},
       true},
      {"RemoveFromTheMiddle",
       {At(0, 0, 1, m.Push(1)), At(0, 2, 3, m.Push(2)), At(0, 4, 5, m.Push(3)),
        At(1, 6, 7, m.Remove(2), m.Answer(true)), At(1, 8, 9, m.Offer(), m.Value(1)),
        At(1, 10, 11, m.Offer(), m.Value(3))},
       true},
      {"IsEmptyBetweenATakeAndAPush",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 7, m.IsEmpty(), m.Answer(true)),
        At(2, 3, 4, m.Offer(), m.Value(1)), At(0, 5, 6, m.Push(2))},
       true},
      {"TwoOffersGiveOneValue",
       {At(0, 0, 1, m.Push(1)), At(0, 2, 3, m.Push(2)), At(1, 4, 7, m.Offer(), m.Value(1)),
        At(2, 5, 6, m.Offer(), m.Value(1))},
       false},
      {"EmptyOfferWhileAnElementIsPresent",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 3, m.Offer(), m.Empty()),
        At(2, 4, 5, m.Offer(), m.Value(1))},
       false},
      {"OnePushersOrderReversed",
       {At(0, 0, 1, m.Push(1)), At(0, 2, 3, m.Push(2)), At(1, 4, 5, m.Offer(), m.Value(2)),
        At(1, 6, 7, m.Offer(), m.Value(1))},
       false},
      {"OfferBeforeThePushBegan",
       {At(1, 0, 1, m.Offer(), m.Value(1)), At(0, 2, 3, m.Push(1))},
       false},
      {"OfferOfAValueNeverPushed",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 3, m.Offer(), m.Value(7))},
       false},
      // The queue holds 1, then 1 and 2, then 2: never empty during IsEmpty.
      {"IsEmptyWhileTheQueueIsNeverEmpty",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 7, m.IsEmpty(), m.Answer(true)), At(0, 3, 4, m.Push(2)),
        At(2, 5, 6, m.Offer(), m.Value(1))},
       false},
      {"NotEmptyAfterEverythingWasTaken",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 3, m.Offer(), m.Value(1)),
        At(1, 4, 5, m.IsEmpty(), m.Answer(false))},
       false},
      {"RemoveAndOfferTakeOneValue",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 5, m.Remove(1), m.Answer(true)),
        At(2, 3, 4, m.Offer(), m.Value(1))},
       false},
      {"RemoveMissesAnElementPresentThroughout",
       {At(0, 0, 1, m.Push(1)), At(1, 2, 3, m.Remove(1), m.Answer(false)),
        At(1, 4, 5, m.Offer(), m.Value(1))},
       false},
      {"ResponseBeforeInvocation", {At(0, 3, 2, m.Push(1))}, false},
      // A push that overlaps a bulk push lands before or after all of it.
      {"PushOverlappingABulkPushTakenAfterIt",
       {At(0, 0, 5, m.PushAll({1, 2})), At(1, 1, 2, m.Push(3)), At(2, 6, 7, m.Offer(), m.Value(1)),
        At(2, 8, 9, m.Offer(), m.Value(2)), At(2, 10, 11, m.Offer(), m.Value(3))},
       true},
      {"PushBetweenTheElementsOfABulkPush",
       {At(0, 0, 5, m.PushAll({1, 2})), At(1, 1, 2, m.Push(3)), At(2, 6, 7, m.Offer(), m.Value(1)),
        At(2, 8, 9, m.Offer(), m.Value(3)), At(2, 10, 11, m.Offer(), m.Value(2))},
       false},
      {"BulkPushTakenOutOfOrder",
       {At(0, 0, 1, m.PushAll({1, 2})), At(1, 2, 3, m.Offer(), m.Value(2))},
       false},
      {"OfferOverlappingABulkPushSeesAllOrNothing",
       {At(0, 0, 3, m.PushAll({1, 2})), At(1, 1, 2, m.IsEmpty(), m.Answer(true)),
        At(1, 4, 5, m.Offer(), m.Value(1))},
       true},
  };
}

class LinearizabilityCheckerTest : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(LinearizabilityCheckerTest, KnownVerdict) {
  const CheckerCase& c = GetParam();
  lincheck::Verdict v = lincheck::Check(Model{}, c.history);
  EXPECT_EQ(v.linearizable, c.linearizable) << v.report;
  EXPECT_EQ(v.report.empty(), v.linearizable) << v.report;
}

INSTANTIATE_TEST_SUITE_P(Histories, LinearizabilityCheckerTest, ::testing::ValuesIn(CheckerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing history is reported by invocation, whatever order it was
// recorded in, with each call's stamps and result.
TEST(LinearizabilityCheckerReportTest, ListsOperationsByInvocationWithStampsAndResults) {
  const Model m;
  History h = {At(2, 5, 6, m.Offer(), m.Value(1)), At(0, 0, 1, m.Push(1)),
               At(1, 4, 7, m.Offer(), m.Value(1))};
  lincheck::Verdict v = lincheck::Check(m, h);
  ASSERT_FALSE(v.linearizable);
  auto push = v.report.find("[   0,    1]  Push(1)");
  auto first = v.report.find("[   4,    7]  Offer() -> 1");
  auto second = v.report.find("[   5,    6]  Offer() -> 1");
  ASSERT_NE(push, std::string::npos) << v.report;
  ASSERT_NE(first, std::string::npos) << v.report;
  ASSERT_NE(second, std::string::npos) << v.report;
  EXPECT_LT(push, first) << v.report;
  EXPECT_LT(first, second) << v.report;
  EXPECT_NE(v.report.find("state after it: []"), std::string::npos) << v.report;
}

// --- The queue --------------------------------------------------------------

// Runs per profile. Each run starts fresh threads, which is most of its cost.
#if defined(KEEL_LIN_TSAN)
constexpr int kRuns = 600;
constexpr int kScheduledRuns = 200;
#elif defined(KEEL_LIN_ASAN)
constexpr int kRuns = 1000;
constexpr int kScheduledRuns = 300;
#else
constexpr int kRuns = 1500;
constexpr int kScheduledRuns = 400;
#endif

int SoakFactor() {
  const char* soak = std::getenv("KEEL_LIN_SOAK");
  long n = soak == nullptr ? 1 : std::strtol(soak, nullptr, 10);
  return n > 1 ? static_cast<int>(n) : 1;
}

// How often each kind of call is drawn.
struct Profile {
  const char* name;
  int push, offer, isEmpty, remove;
  int pushAll = 0;  // a PushAll of two or three values
};

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

const Profile kProfiles[] = {
    {"Mixed", 4, 3, 2, 2},
    {"HandOff", 1, 1, 0, 0},          // pushes and takes meeting near empty
    {"EmptinessProbes", 2, 2, 3, 0},  // IsEmpty while pushes and takes go by
    {"Removals", 3, 1, 1, 3},
    {"BulkPushes", 2, 3, 1, 1, 3},  // chains among single pushes, takes and removals
};

// The seed of a profile's first run; run r has seed + r. Far apart, so that
// no two runs of the table share a seed.
std::uint64_t BaseSeed(const Profile& p) {
  return 1'000'000 * static_cast<std::uint64_t>(&p - kProfiles + 1);
}

// A run's calls, per thread. Values are unique within the run; Remove aims at
// any value of the run, pushed already or about to be.
std::vector<std::vector<Model::Call>> Plan(const Profile& p, std::mt19937_64& rng) {
  const int threads = std::uniform_int_distribution<int>(3, 4)(rng);
  std::discrete_distribution<int> kind(
      {double(p.push), double(p.offer), double(p.isEmpty), double(p.remove), double(p.pushAll)});
  std::uniform_int_distribution<int> chain(2, 3);
  std::uniform_int_distribution<int> length(3, 6);
  std::vector<std::vector<Model::Call>> plan(static_cast<std::size_t>(threads));
  std::vector<Int> values;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0, n = length(rng); i < n; ++i) {
      Model::Call c;
      c.kind = static_cast<Model::Kind>(kind(rng));
      if (c.kind == Model::Kind::kPush) {
        c.arg = t * 100 + i + 1;
        values.push_back(c.arg);
      } else if (c.kind == Model::Kind::kPushAll) {
        for (int j = 0, k = chain(rng); j < k; ++j) {
          c.all.push_back(t * 100 + 50 + i * 4 + j);
          values.push_back(c.all.back());
        }
      }
      plan[static_cast<std::size_t>(t)].push_back(c);
    }
  }
  for (auto& calls : plan) {
    for (Model::Call& c : calls) {
      if (c.kind != Model::Kind::kRemove) continue;
      if (values.empty()) {
        c.kind = Model::Kind::kOffer;
      } else {
        c.arg = values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
      }
    }
  }
  return plan;
}

struct Trial {
  std::shared_ptr<collections::ConcurrentLinkedQueue<Int>> queue =
      collections::NewConcurrentLinkedQueue<Int>();
  std::atomic<std::uint64_t> clock{0};
  std::atomic<int> ready{0};  // the threads start together, once all are running

  // Makes the call `c` on the queue, stamped just before and just after.
  Op Call(int thread, const Model::Call& c) {
    Op op{thread, 0, 0, c, Model::Done()};
    op.invoked = clock.fetch_add(1);
    switch (c.kind) {
      case Model::Kind::kPush:
        (void)queue->Push(c.arg);
        break;
      case Model::Kind::kPushAll:
        (void)queue->PushAll(c.all);
        break;
      case Model::Kind::kOffer: {
        auto [v, err] = queue->Offer();
        op.ret = err ? Model::Empty() : Model::Value(v);
        break;
      }
      case Model::Kind::kIsEmpty:
        op.ret = Model::Answer(queue->IsEmpty());
        break;
      case Model::Kind::kRemove:
        op.ret = Model::Answer(queue->Remove(c.arg));
        break;
    }
    op.responded = clock.fetch_add(1);
    return op;
  }
};

// The threads' histories of one run, followed by the test thread's drain:
// after the threads, it takes what is left, so that an element lost or
// duplicated by the run shows in the history too.
History Complete(Trial& run, const std::vector<History>& recorded) {
  History history;
  std::size_t pushes = 0;
  for (const History& h : recorded) {
    for (const Op& op : h) {
      history.push_back(op);
      if (op.call.kind == Model::Kind::kPush) ++pushes;
      if (op.call.kind == Model::Kind::kPushAll) pushes += op.call.all.size();
    }
  }
  const int drain = static_cast<int>(recorded.size());
  for (std::size_t i = 0; i <= pushes; ++i) {
    history.push_back(run.Call(drain, Model::Offer()));
    if (!history.back().ret.ok) break;
  }
  return history;
}

class QueueLinearizabilityTest : public ::testing::TestWithParam<Profile> {};

TEST_P(QueueLinearizabilityTest, ShortJitteredRunsAreLinearizable) {
  const Profile& profile = GetParam();
  const int runs = kRuns * SoakFactor();
  const std::uint64_t seed = BaseSeed(profile);
  ScopedHooks hooks(&JitterAt);
  int failed = 0;
  for (int r = 0; r < runs; ++r) {
    gJitterSeed.store(seed + static_cast<std::uint64_t>(r));
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(r));
    auto plan = Plan(profile, rng);
    const int threads = static_cast<int>(plan.size());
    Trial run;
    std::vector<History> recorded(plan.size());
    JoiningThreads workers;
    for (int t = 0; t < threads; ++t) {
      workers.Start([&, t] {
        run.ready.fetch_add(1);
        while (run.ready.load() < threads) std::this_thread::yield();
        for (const Model::Call& c : plan[static_cast<std::size_t>(t)]) {
          Jitter();
          recorded[static_cast<std::size_t>(t)].push_back(run.Call(t, c));
        }
      });
    }
    workers.Join();

    lincheck::Verdict v = lincheck::Check(Model{}, Complete(run, recorded));
    if (!v.linearizable && ++failed <= 3) {
      ADD_FAILURE() << "run " << r << " (thread " << threads << " is the drain):\n" << v.report;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs not linearizable";
}

// The plan and the interleaving both come from the run's seed.
TEST_P(QueueLinearizabilityTest, ScheduledRunsAreLinearizable) {
  const Profile& profile = GetParam();
  const std::optional<std::uint64_t> only = SeedFromEnvironment();
  const int runs = only ? 1 : kScheduledRuns * SoakFactor();
  int failed = 0;
  for (int r = 0; r < runs; ++r) {
    const std::uint64_t seed = only ? *only : BaseSeed(profile) + static_cast<std::uint64_t>(r);
    std::mt19937_64 rng(seed);
    auto plan = Plan(profile, rng);
    const int threads = static_cast<int>(plan.size());
    Trial run;
    std::vector<History> recorded(plan.size());
    DeterministicSchedule schedule(seed);
    for (int t = 0; t < threads; ++t) {
      schedule.Spawn([&, t] {
        for (const Model::Call& c : plan[static_cast<std::size_t>(t)]) {
          recorded[static_cast<std::size_t>(t)].push_back(run.Call(t, c));
        }
      });
    }
    schedule.Run();

    lincheck::Verdict v = lincheck::Check(Model{}, Complete(run, recorded));
    if (!v.linearizable && ++failed <= 3) {
      ADD_FAILURE() << schedule.Replay() << " (thread " << threads << " is the drain):\n"
                    << v.report;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs not linearizable";
}

INSTANTIATE_TEST_SUITE_P(Profiles, QueueLinearizabilityTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keel::queuetest
