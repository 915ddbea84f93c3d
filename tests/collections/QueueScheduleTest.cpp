// The deterministic schedule the queue's concurrent tests run on
// (support/Schedule.hpp), and the joining guard beside it: a fault planted in
// one interleaving is found under some seed, the failure names the seed, and
// that seed gives the same interleaving, step for step, every time.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/JoiningThreads.hpp"
#include "support/QueueHooks.hpp"
#include "support/QueueTestSupport.hpp"
#include "support/Schedule.hpp"

namespace keel::queuetest {
namespace {

// What one scheduled run did.
struct Outcome {
  std::vector<ScheduleStep> trace;
  std::uint64_t hash = 0;
  std::vector<Int> taken;              // what the taker got, in order (-1: empty)
  std::optional<std::uint64_t> fault;  // the step at which the planted fault fired
  std::string replay;                  // what a failure prints
};

// Two pushers and a taker on a queue holding one element. The planted fault:
// a take claims a node while a push stands between its claim of the tail and
// its forward link (window 1), which the queue allows, but which the check
// below treats as a failure. Whether it fires depends only on the
// interleaving.
Outcome RunPlanted(std::uint64_t seed) {
  auto q = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  (void)q->Push(1);
  Outcome out;
  DeterministicSchedule s(seed, DeterministicSchedule::kNoLimit, true);
  std::vector<bool> inWindow(3, false);
  s.Observe([&](int thread, int site) {
    auto t = static_cast<std::size_t>(thread);
    if (site == PointSite(queuePoint::pushClaimed)) inWindow[t] = true;
    if (site == 18) inWindow[t] = false;  // the forward link
    if (site == PointSite(queuePoint::takeClaimed) && !out.fault) {
      for (std::size_t other = 0; other < inWindow.size(); ++other) {
        if (other != t && inWindow[other]) out.fault = s.Steps();
      }
    }
  });
  s.Spawn([&] {
    (void)q->Push(2);
    (void)q->Push(3);
  });
  s.Spawn([&] { (void)q->Push(4); });
  s.Spawn([&] {
    for (int i = 0; i < 3; ++i) {
      auto [v, err] = q->Offer();
      out.taken.push_back(err ? -1 : v);
    }
  });
  s.Run();
  out.trace = s.Trace();
  out.hash = s.Hash();
  out.replay = s.Replay();
  return out;
}

void ReportPlanted(std::uint64_t seed) {
  Outcome out = RunPlanted(seed);
  if (out.fault) ADD_FAILURE() << "planted fault at step " << *out.fault << "; " << out.replay;
}

TEST(DeterministicScheduleTest, APlantedFaultIsReplayedFromTheSeedItPrints) {
  std::optional<std::uint64_t> found;
  Outcome first;
  for (std::uint64_t seed = 1; seed <= 2000 && !found; ++seed) {
    first = RunPlanted(seed);
    if (first.fault) found = seed;
  }
  ASSERT_TRUE(found) << "no seed up to 2000 opens window 1 under a take";
  const std::uint64_t seed = *found;
  EXPECT_NONFATAL_FAILURE(ReportPlanted(seed), fmt::format("KEEL_SCHEDULE_SEED={}", seed));

  for (int replay = 0; replay < 3; ++replay) {
    Outcome again = RunPlanted(seed);
    ASSERT_EQ(again.trace.size(), first.trace.size()) << "replay " << replay;
    EXPECT_TRUE(again.trace == first.trace) << "replay " << replay << " took other steps";
    EXPECT_EQ(again.hash, first.hash);
    EXPECT_EQ(again.fault, first.fault);
    EXPECT_EQ(again.taken, first.taken);
  }
  // Some seed does not fire it: the fault belongs to the interleaving.
  bool anyClean = false;
  for (std::uint64_t other = seed + 1; other <= seed + 200 && !anyClean; ++other) {
    anyClean = !RunPlanted(other).fault.has_value();
  }
  EXPECT_TRUE(anyClean) << "the fault fires whatever the schedule";
}

// Every seed gives its own interleaving; each thread's steps begin with its
// start and end with its end, once each, and the one trace hashes to the
// hash.
TEST(DeterministicScheduleTest, SeedsGiveDistinctSchedulesOfWholeThreads) {
  std::set<std::uint64_t> hashes;
  std::set<std::vector<Int>> results;
  constexpr std::uint64_t kSeeds = 16;
  for (std::uint64_t seed = 100; seed < 100 + kSeeds; ++seed) {
    Outcome out = RunPlanted(seed);
    hashes.insert(out.hash);
    results.insert(out.taken);
    std::vector<int> starts(3, 0);
    std::vector<int> ends(3, 0);
    for (std::size_t i = 0; i < out.trace.size(); ++i) {
      const ScheduleStep& st = out.trace[i];
      ASSERT_GE(st.thread, 0);
      ASSERT_LT(st.thread, 3);
      auto t = static_cast<std::size_t>(st.thread);
      EXPECT_EQ(starts[t], 1 - (st.site == DeterministicSchedule::kStart ? 1 : 0))
          << "seed " << seed << ": thread " << t << " ran before its start, or started twice";
      EXPECT_EQ(ends[t], 0) << "seed " << seed << ": thread " << t << " ran after its end";
      if (st.site == DeterministicSchedule::kStart) ++starts[t];
      if (st.site == DeterministicSchedule::kEnd) ++ends[t];
    }
    EXPECT_EQ(ends, std::vector<int>(3, 1)) << "seed " << seed;
  }
  EXPECT_EQ(hashes.size(), kSeeds);
  EXPECT_GT(results.size(), 1u) << "every schedule gave the taker the same elements";
}

// A loop that waits for another thread gets through only by yielding its
// turn; a run past its step budget is marked exhausted for such loops to end.
TEST(DeterministicScheduleTest, WaitingLoopsYieldAndALivelockEndsOnTheBudget) {
  std::atomic<bool> flag{false};
  DeterministicSchedule waits(7);
  waits.Spawn([&] {
    while (!flag.load()) DeterministicSchedule::Yield();
  });
  waits.Spawn([&] { flag.store(true); });
  waits.Run();
  EXPECT_TRUE(flag.load());

  DeterministicSchedule spins(7, 1000);
  spins.Spawn([&] {
    while (!spins.Exhausted()) DeterministicSchedule::Yield();
  });
  spins.Run();
  EXPECT_EQ(spins.Steps(), 1002u);  // start, 1000 yields and one more, end
}

struct EnvCase {
  const char* value;  // null: unset
  std::optional<std::uint64_t> seed;
};

TEST(DeterministicScheduleTest, TheSeedComesFromTheEnvironmentWhenGiven) {
  const char* saved = std::getenv("KEEL_SCHEDULE_SEED");
  const std::string keep = saved != nullptr ? saved : "";
  const EnvCase cases[] = {{nullptr, std::nullopt},
                           {"", std::nullopt},
                           {"12345", 12345},
                           {"0x10", 16},
                           {"18446744073709551615", UINT64_MAX}};
  for (const EnvCase& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KEEL_SCHEDULE_SEED");
    } else {
      setenv("KEEL_SCHEDULE_SEED", c.value, 1);
    }
    EXPECT_EQ(SeedFromEnvironment(), c.seed) << (c.value != nullptr ? c.value : "unset");
  }
  if (saved != nullptr) {
    setenv("KEEL_SCHEDULE_SEED", keep.c_str(), 1);
  } else {
    unsetenv("KEEL_SCHEDULE_SEED");
  }
}

// A failed ASSERT with a thread stopped at a gate: the guard lets it go and
// joins it, and the failure is reported; a plain std::thread would end the
// process in its destructor.
void FailWithAThreadStopped() {
  Gate gate;
  gate.Arm(PointSite(queuePoint::pushClaimed));
  auto q = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  ScopedHooks hooks(&StopAtGate);
  JoiningThreads threads([&gate] { gate.Release(); });
  threads.Start([&] {
    tGate = &gate;
    (void)q->Push(1);
    tGate = nullptr;
  });
  ASSERT_TRUE(gate.WaitArrived());
  ASSERT_TRUE(false) << "planted failure";
}

TEST(JoiningThreadsTest, AFailedAssertJoinsTheThreadsFirst) {
  EXPECT_FATAL_FAILURE(FailWithAThreadStopped(), "planted failure");
}

}  // namespace
}  // namespace keel::queuetest
