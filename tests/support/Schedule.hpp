// A seeded, deterministic schedule for the queue's concurrent tests (built
// with KEEL_QUEUE_TEST_HOOKS), after folly's DeterministicSchedule.
//
// Threads spawned on a schedule run one at a time. At every numbered step and
// pause point of the queue, and wherever a test loop calls Yield(), the
// running thread may hand control to a thread drawn from the seed (itself
// included), and then waits for its turn to come back. A hand-over costs two
// context switches, so a schedule draws at one step in SwitchOneIn() of them,
// on average: 1 (every step, as folly does), 2, 4 or 8, which the seed picks
// too, for long runs of one thread and short ones. The threads all run on the
// CPU the schedule started on, where a hand-over is a plain context switch.
// Thread start and end are steps too: a thread begins only when drawn, and a
// thread that has ended is joined (its thread_local destructors, the
// reclaimer's orphans, run) before any other thread goes on. So a seed fixes
// the whole interleaving of the queue's atomic accesses, and running again
// with the same seed gives the same sequence of (thread, site) steps; Hash()
// and Trace() record it.
//
// Nothing in the queue, the reclaimer or the pool waits for another thread
// between two steps: their retry loops (a lost CAS, the pause after a lost
// take, the passer's pause at a taken front node) end on their own once the
// thread runs alone. A test loop that waits for another thread must call
// Yield(), or it spins for ever with no step in it. A run that goes on for
// more than maxSteps steps, a livelock, is marked Exhausted() for the test's
// loops to end on.
//
// A serialized schedule finds interleavings, not memory-order faults: every
// hand-over is a lock, so every access is ordered. The free-running rows
// (real concurrency) stay beside the scheduled ones for those.
#pragma once

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/QueueHooks.hpp"

namespace keel::queuetest {

// The next value of a splitmix64 generator.
inline std::uint64_t NextSplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The seed that KEEL_SCHEDULE_SEED=<n> asks for, if any.
inline std::optional<std::uint64_t> SeedFromEnvironment() {
  const char* s = std::getenv("KEEL_SCHEDULE_SEED");
  if (s == nullptr || *s == '\0') return std::nullopt;
  return std::strtoull(s, nullptr, 0);
}

struct ScheduleStep {
  int thread;
  int site;
  bool operator==(const ScheduleStep&) const = default;
};

class DeterministicSchedule {
 public:
  // Sites of the schedule's own, beside the queue's.
  static constexpr int kStart = -1;  // a thread's first turn
  static constexpr int kEnd = -2;    // its body has returned
  static constexpr int kYield = -3;  // a test loop waiting for another thread

  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  explicit DeterministicSchedule(std::uint64_t seed, std::uint64_t maxSteps = kNoLimit,
                                 bool keepTrace = false)
      : seed_(seed), rng_(seed), maxSteps_(maxSteps), keepTrace_(keepTrace) {
    switchOneIn_ = std::uint64_t{1} << (NextSplitMix(rng_) % 4);
  }
  DeterministicSchedule(const DeterministicSchedule&) = delete;
  DeterministicSchedule& operator=(const DeterministicSchedule&) = delete;
  // Threads spawned and never run (a test that returned early) run now, so
  // that none is left joinable.
  ~DeterministicSchedule() {
    if (!ran_) Run();
  }

  // Adds a thread, which starts only when the schedule draws it (in Run()).
  void Spawn(std::function<void()> body) {
    // Under the lock: the threads spawned before look themselves up in
    // members_, which may grow here.
    std::lock_guard<std::mutex> lock(mutex_);
    const int me = static_cast<int>(members_.size());
    auto& m = *members_.emplace_back(std::make_unique<Member>());
    runnable_.push_back(me);
    held_.push_back(false);
    m.thread = std::thread([this, me, body = std::move(body)] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        members_[static_cast<std::size_t>(me)]->turn.wait(lock, [&] { return current_ == me; });
        PinTo(cpu_);
        Record(me, kStart);
      }
      tSchedule = this;
      tThread = me;
      body();
      tSchedule = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      Record(me, kEnd);
      std::erase(runnable_, me);
      ended_ = me;
      current_ = kController;
      controllerTurn_.notify_one();
    });
  }

  // Runs every thread spawned to its end, with the queue's hooks installed.
  void Run() {
    ran_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cpu_ = sched_getcpu();
    }
    ScopedHooks hooks(&AtSite);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!runnable_.empty()) {
      Hand(Draw());
      controllerTurn_.wait(lock, [this] { return current_ == kController; });
      // Only an ending thread gives the turn back here.
      std::thread& t = members_[static_cast<std::size_t>(ended_)]->thread;
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  // A step for a test loop that waits for another thread; nothing on a
  // thread that is not on a schedule.
  static void Yield() { AtSite(kYield); }

  // Whether the calling thread runs on a schedule.
  static bool Managed() { return tSchedule != nullptr; }

  // Takes the calling thread off its schedule for a while: it keeps the turn,
  // and the queue's sites it passes (a check that reads the ring) hand
  // nothing over and are not recorded.
  class Unscheduled {
   public:
    Unscheduled() : saved_(std::exchange(tSchedule, nullptr)) {}
    ~Unscheduled() { tSchedule = saved_; }
    Unscheduled(const Unscheduled&) = delete;
    Unscheduled& operator=(const Unscheduled&) = delete;

   private:
    DeterministicSchedule* saved_;
  };

  // Called at every step, one at a time, with the thread and the site.
  void Observe(std::function<void(int thread, int site)> observer) {
    observer_ = std::move(observer);
  }

  // Holds a thread still: it is drawn no more, and leaves the turn at its
  // next step, until Unhold(). Solo(t) draws only t (-1: everyone not held
  // again). For the running thread and the observer only: they have the
  // turn, and nobody else reads these. A draw with nobody left to draw falls
  // back on every thread still running, so a hold never deadlocks a run.
  void Hold(int thread) { held_[static_cast<std::size_t>(thread)] = true; }
  void Unhold(int thread) { held_[static_cast<std::size_t>(thread)] = false; }
  void UnholdAll() { std::fill(held_.begin(), held_.end(), false); }
  bool Held(int thread) const { return held_[static_cast<std::size_t>(thread)]; }
  void Solo(int thread) { solo_ = thread; }

  // The calling thread's number on its schedule (spawn order), or -1.
  static int Self() { return tSchedule != nullptr ? tThread : -1; }

  std::uint64_t Seed() const { return seed_; }
  std::uint64_t SwitchOneIn() const { return switchOneIn_; }
  // Read these after Run(), or from the running thread.
  std::uint64_t Steps() const { return steps_.load(std::memory_order_relaxed); }
  std::uint64_t Hash() const { return hash_; }
  bool Exhausted() const { return Steps() > maxSteps_; }
  const std::vector<ScheduleStep>& Trace() const { return trace_; }

  // What a failure prints: the seed, and how to run the same schedule again.
  std::string Replay() const {
    return fmt::format("schedule seed {} ({} steps, hash {:016x}); replay: KEEL_SCHEDULE_SEED={}",
                       seed_, Steps(), hash_, seed_);
  }

 private:
  static constexpr int kController = -100;  // the turn of the thread in Run()

  struct Member {
    std::thread thread;
    std::condition_variable turn;
  };

  // Runs the calling thread on `cpu` only. One thread runs at a time, so
  // they all fit on one CPU, and a hand-over on one CPU is a plain context
  // switch: across CPUs it is a wake-up, several times slower.
  static void PinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }

  static void AtSite(int site) {
    if (DeterministicSchedule* s = tSchedule) s->StepAt(tThread, site);
  }

  void StepAt(int me, int site) {
    std::unique_lock<std::mutex> lock(mutex_);
    Record(me, site);
    if (Eligible(me) && NextSplitMix(rng_) % switchOneIn_ != 0) return;
    const int next = Draw();
    if (next == me) return;
    Hand(next);
    members_[static_cast<std::size_t>(me)]->turn.wait(lock, [&] { return current_ == me; });
  }

  bool Eligible(int thread) const {
    return solo_ >= 0 ? thread == solo_ : !held_[static_cast<std::size_t>(thread)];
  }

  int Draw() {
    std::size_t n = 0;
    for (int t : runnable_) n += Eligible(t) ? 1 : 0;
    const std::uint64_t r = NextSplitMix(rng_);
    if (n == 0) return runnable_[static_cast<std::size_t>(r % runnable_.size())];
    std::size_t k = static_cast<std::size_t>(r % n);
    for (int t : runnable_) {
      if (Eligible(t) && k-- == 0) return t;
    }
    return runnable_.front();  // not reached
  }

  void Hand(int next) {
    current_ = next;
    members_[static_cast<std::size_t>(next)]->turn.notify_one();
  }

  void Record(int thread, int site) {
    steps_.store(steps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::uint64_t word =
        (static_cast<std::uint64_t>(thread) << 32) | static_cast<std::uint32_t>(site);
    std::uint64_t mix = hash_ ^ word;
    hash_ = NextSplitMix(mix);
    if (keepTrace_) trace_.push_back({thread, site});
    if (observer_) observer_(thread, site);
  }

  static inline thread_local DeterministicSchedule* tSchedule = nullptr;
  static inline thread_local int tThread = -1;

  const std::uint64_t seed_;
  std::uint64_t rng_;
  const std::uint64_t maxSteps_;
  const bool keepTrace_;
  std::uint64_t switchOneIn_ = 1;
  bool ran_ = false;

  std::mutex mutex_;
  std::condition_variable controllerTurn_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<int> runnable_;  // spawn order, the ended left out
  std::vector<bool> held_;     // per thread
  int solo_ = -1;
  int current_ = kController;
  int ended_ = -1;
  int cpu_ = -1;  // where the threads run
  std::atomic<std::uint64_t> steps_{0};
  std::uint64_t hash_ = 0;
  std::vector<ScheduleStep> trace_;
  std::function<void(int, int)> observer_;
};

}  // namespace keel::queuetest
