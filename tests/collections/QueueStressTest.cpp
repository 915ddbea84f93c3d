// ConcurrentLinkedQueue under load: pushers, takers, walkers and removers on
// one queue at once, one table row per mix.
//
// Checked for every row:
//   - exactly once: each value has its own flag, set by the one thread that
//     took it (Offer, Remove(x) or an iterator's Remove()); a second setter is
//     a duplicate, a flag still clear at the end a lost element;
//   - per-pusher order for each taker, and along every walk (walks also go
//     through nodes taken under their cursor);
//   - progress: a watchdog fails the row when neither a push nor a take has
//     happened for kStall, prints both ends of the ring, and stops the threads;
//   - the queue is empty and its ring consistent afterwards.
//
// Each mix runs three ways. Two are free-running, with real concurrency,
// which alone can show a fault of the memory orders or of the hardware's
// reordering: as is, and jittered. The windows between two atomic
// steps of one operation are a few instructions wide, so without help a run
// hardly ever sees another thread inside one. The jittered runs install a hook
// at the queue's pause points and numbered steps (this test is built with
// KEEL_QUEUE_TEST_HOOKS) that now and then spins, yields or sleeps there,
// holding a window open (support/QueueHooks.hpp). Their pushers pace
// themselves to keep the queue near empty, where pushes and takes meet on the
// sentinel, and a conductor thread, now and then:
//   - parks one thread at a random step or pause point until every other
//     thread still running has finished an operation and come to rest between
//     two; one that cannot waits for the parked thread, and fails the row
//     within kParkDeadline (a correct queue needs milliseconds);
//   - then lets the parked thread finish its operation alone, and checks the
//     ring's links while every thread rests, before another operation could
//     help or repair what that one left behind. Half the parks begin and end
//     with the queue drained (the pushers rest while the takers empty it), so
//     that the parked thread meets the windows at the sentinel;
//   - checks the ring the same way at other moments.
// The third way is scheduled, on a subset of the mixes: the threads run one
// at a time on a seeded schedule (support/Schedule.hpp) that may switch
// threads at every step. The pushers pace down to an empty queue; the park
// is drawn from the seed (a thread held at a step until every other one
// rests, then let go on alone, and the ring checked after it; one that waits
// for it fails the row within kParkSteps steps), and the ring is checked at
// other moments when every thread rests. A scheduled row replays exactly: a
// failure prints its seed, and KEEL_SCHEDULE_SEED=<seed> with that row alone
// (--gtest_filter) runs the same interleaving.
// The free-running rows print their seed too, which fixes the jitter's and
// the conductor's choices but not the interleaving.
//
// Sized so that the whole table runs in seconds, under ThreadSanitizer too.
// For a long soak run, KEEL_STRESS_SOAK=<n> with n > 1 multiplies the element
// counts by n; KEEL_STRESS_SOAK=1 (or any other non-empty value) by 50.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keel/collections/internal/QueueTestHooks.hpp"
#include "support/JoiningThreads.hpp"
#include "support/QueueHooks.hpp"
#include "support/QueueTestSupport.hpp"
#include "support/Schedule.hpp"

namespace keel::queuetest {
namespace {

using Clock = std::chrono::steady_clock;

// Elements per row, shared among its pushers. A jittered row needs fewer: it
// meets a window every few dozen operations.
// A scheduled row hands the turn over at most steps, each a switch of threads.
#ifdef KEEL_QUEUE_TEST_TSAN
constexpr Int kPlainElements = 12'000;
constexpr Int kJitteredElements = 2'000;
constexpr Int kScheduledElements = 200;
#else
constexpr Int kPlainElements = 100'000;
constexpr Int kJitteredElements = 8'000;
constexpr Int kScheduledElements = 600;
#endif
// The seed of row 0 of the table; row r has kBaseSeed + r.
constexpr std::uint64_t kBaseSeed = 0x6B65656C0000;
// A scheduled row checks the ring at one in this many moments at which every
// thread rests between two operations.
constexpr std::uint64_t kScheduledCheckEvery = 4;
// A scheduled row parks a thread at about one step in kParkOneIn, at most
// kScheduledParks times; the other threads have kParkSteps steps to come to
// rest meanwhile (a correct queue needs a few hundred).
constexpr std::uint64_t kParkOneIn = 512;
constexpr int kScheduledParks = 48;
constexpr std::uint64_t kParkSteps = 50'000;
constexpr auto kStall = std::chrono::seconds(10);
// How long the other threads of a jittered row may take to finish an
// operation each and come to rest while one thread is parked; a correct queue
// needs milliseconds. Below kStall, so that a thread that waits for the
// parked one is reported as such, not as a stall.
#ifdef KEEL_QUEUE_TEST_SANITIZED
constexpr auto kParkDeadline = std::chrono::seconds(8);
#else
constexpr auto kParkDeadline = std::chrono::seconds(5);
#endif
// The longest a jittered row's pusher waits for the takers to catch up.
constexpr auto kPacing = std::chrono::microseconds(200);
// The backlog per taker that a jittered row's pusher lets the takers keep.
constexpr Int kBacklog = 4;
// Parks per jittered row, and quiescent checks on their own beside them.
constexpr int kParks = 16;
constexpr int kChecks = 4;

Int SoakFactor() {
  const char* soak = std::getenv("KEEL_STRESS_SOAK");
  if (soak == nullptr || *soak == '\0') return 1;
  long n = std::strtol(soak, nullptr, 10);
  return n > 1 ? n : 50;
}

enum class Mode { kFree, kJittered, kScheduled };

struct Mix {
  int pushers;
  int takers;
  int walkers;
  int removers;   // walk with a MutableIterator, removing every third element
  Int chain = 1;  // elements per push: 1 Push, more a PushAll of that many
  Mode mode = Mode::kFree;
  int row = 0;  // in the table: gives the row's seed

  bool Jittered() const { return mode == Mode::kJittered; }
  bool Scheduled() const { return mode == Mode::kScheduled; }
};

void PrintTo(const Mix& m, std::ostream* os) {
  *os << m.pushers << " pushers, " << m.takers << " takers, " << m.walkers << " walkers, "
      << m.removers << " removers" << (m.chain > 1 ? fmt::format(", chains of {}", m.chain) : "")
      << (m.Jittered()    ? ", jittered"
          : m.Scheduled() ? ", scheduled"
                          : "");
}

std::vector<Mix> Mixes() {
  const Mix base[] = {
      {1, 1, 0, 0},
      {1, 1, 1, 0},
      {1, 1, 2, 0},  //
      {1, 4, 0, 0},
      {1, 4, 1, 0},
      {1, 4, 2, 0},  //
      {4, 1, 0, 0},
      {4, 1, 1, 0},
      {4, 1, 2, 0},  //
      {4, 4, 0, 0},
      {4, 4, 1, 0},
      {4, 4, 2, 0},  //
      {8, 8, 0, 0},
      {8, 8, 1, 0},
      {8, 8, 2, 0},  //
      {1, 1, 1, 1},
      {4, 4, 2, 2},
      // Bulk pushes: chains claimed by one CAS among takes, walks and removals.
      {4, 4, 1, 0, 16},
      {4, 4, 2, 2, 3},
      {8, 8, 1, 0, 64},
  };
  // Scheduled: a thread at a time, so the mixes that differ by their count
  // of threads alone add little.
  const Mix scheduled[] = {
      {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 4, 1, 0}, {4, 1, 1, 0},    {4, 4, 0, 0},    {4, 4, 2, 0},
      {8, 8, 1, 0}, {1, 1, 1, 1}, {4, 4, 2, 2}, {4, 4, 1, 0, 4}, {1, 1, 1, 1, 3},
  };
  std::vector<Mix> mixes;
  auto add = [&mixes](Mix m, Mode mode) {
    m.mode = mode;
    m.row = static_cast<int>(mixes.size());
    mixes.push_back(m);
  };
  for (Mode mode : {Mode::kFree, Mode::kJittered}) {
    for (const Mix& m : base) add(m, mode);
  }
  for (const Mix& m : scheduled) add(m, Mode::kScheduled);
  return mixes;
}

enum class Role { kPusher, kTaker, kWalker, kRemover };

// One thread of a row, as the conductor (jittered rows) or the scheduled
// rest checks see it.
struct Worker {
  Worker(std::string n, Role r) : name(std::move(n)), role(r) {}
  const std::string name;  // "pusher 0", "taker 3", ...
  const Role role;
  std::atomic<std::uint64_t> ops{0};        // operations finished
  std::atomic<std::uint64_t> restingIn{0};  // the hold it rests in (see StressRun::hold)
  std::atomic<bool> finished{false};        // out of its loop for good
  std::atomic<bool> resting{false};         // between two operations (scheduled rows)
};

struct StressRun;
void CheckRing(StressRun& run, const std::string& when);

// Waits politely: yields at first, then sleeps, so that a long wait on a
// loaded machine leaves the cores to the threads that have work.
class Backoff {
 public:
  void Pause() {
    if (++polls_ < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

 private:
  int polls_ = 0;
};

// Everything the threads share. A value is pusher * perPusher + sequence.
struct StressRun {
  StressRun(const Mix& m, Int per) : mix(m), perPusher(per), total(per * m.pushers), flags(total) {}

  const Mix mix;
  const Int perPusher;
  const Int total;
  std::shared_ptr<Queue> queue = collections::NewConcurrentLinkedQueue<Int, TestReclaimer>();
  std::vector<std::atomic<std::uint8_t>> flags;
  std::atomic<Int> pushed{0};
  std::atomic<Int> taken{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> joined{false};
  std::atomic<Int> walks{0};

  // Every worker, added before any thread starts.
  std::vector<std::unique_ptr<Worker>> workers;
  // Odd while the conductor holds the workers still: each one rests at its
  // next operation boundary, recording this value, until it changes. A new
  // value per hold, so that a rest recorded in an earlier hold never passes
  // for one in this hold.
  std::atomic<std::uint64_t> hold{0};
  // Whether a hold covers every worker, or only the pushers so far.
  std::atomic<bool> holdAll{true};

  // The moments of a scheduled row at which every worker rested.
  std::uint64_t quiescent = 0;
  DeterministicSchedule* schedule = nullptr;
  // A scheduled row's park, as the conductor does it in a jittered row, but
  // drawn from the seed: the thread (its number on the schedule, which is
  // its index in workers) held at a site until every other one rests, then
  // let go on alone. Touched only by the thread that has the turn.
  struct {
    int thread = -1;  // none
    int site = 0;
    std::uint64_t since = 0;  // the step it began at, or its solo began at
    bool solo = false;        // the parked thread goes on alone
    std::uint64_t rng = 0;
    int count = 0;
  } park;

  std::mutex mutex;
  std::vector<std::string> failures;

  void Fail(std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }

  bool Done() const {
    return taken.load() == total || stop.load() || (schedule != nullptr && schedule->Exhausted());
  }

  void WaitForGo() const {
    while (!go.load()) std::this_thread::yield();
  }

  Worker& AddWorker(std::string name, Role role) {
    workers.push_back(std::make_unique<Worker>(std::move(name), role));
    return *workers.back();
  }

  bool AllFinished() const {
    for (const auto& w : workers) {
      if (!w->finished.load()) return false;
    }
    return true;
  }

  // Called by a worker between two operations: counts the one just finished,
  // and rests while the conductor holds the queue still.
  void Between(Worker& w) {
    if (mix.Scheduled()) return RestScheduled(w);
    if (!mix.Jittered()) return;
    w.ops.fetch_add(1);
    const std::uint64_t h = hold.load();
    if ((h & 1) == 0 || !(w.role == Role::kPusher || holdAll.load())) return;
    w.restingIn.store(h);
    for (Backoff b; hold.load() == h;) b.Pause();
  }

  // On a schedule only one worker runs: when every other one rests between
  // two operations too, nobody is inside one, and the ring stands as the
  // last operation left it. The turn goes on at every rest. During a park,
  // a worker that comes to rest is held there; the parked one, back at rest
  // after going on alone, has the ring checked as its operation left it.
  void RestScheduled(Worker& w) {
    const int me = DeterministicSchedule::Self();
    w.resting.store(true);
    if (park.thread >= 0) {
      if (park.solo && me == park.thread) {
        Check(fmt::format("after {} went on alone from {}", w.name, SiteName(park.site)));
        EndPark();
      } else if (!park.solo && me != park.thread) {
        schedule->Hold(me);
        MaybeSolo();
      }
    } else {
      bool all = true;
      for (const auto& other : workers) {
        all = all && (other.get() == &w || other->finished.load() || other->resting.load());
      }
      if (all && ++quiescent % kScheduledCheckEvery == 0) {
        Check("with every thread between two operations");
      }
    }
    DeterministicSchedule::Yield();
    w.resting.store(false);
  }

  void Check(const std::string& when) {
    DeterministicSchedule::Unscheduled alone;  // the check's own reads are no steps
    CheckRing(*this, when);
  }

  // At every step of a scheduled row: now and then parks the thread there;
  // fails the row when a park lasts too long.
  void Observe(int thread, int site) {
    if (site <= 0) return;  // the schedule's own sites
    if (park.thread < 0) {
      if (park.count >= kScheduledParks || NextSplitMix(park.rng) % kParkOneIn != 0) return;
      park.thread = thread;
      park.site = site;
      park.since = schedule->Steps();
      ++park.count;
      schedule->Hold(thread);
      MaybeSolo();
      return;
    }
    if (schedule->Steps() - park.since <= kParkSteps) return;
    const std::string& parked = workers[static_cast<std::size_t>(park.thread)]->name;
    if (park.solo) {
      Fail(fmt::format("{}, let go on alone from {}, did not finish its operation", parked,
                       SiteName(park.site)));
    } else {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < workers.size(); ++i) {
        const int t = static_cast<int>(i);
        if (t != park.thread && !workers[i]->finished.load() && !schedule->Held(t)) {
          names.push_back(workers[i]->name);
        }
      }
      Fail(fmt::format("{} waited for {}, parked at {}", fmt::join(names, ", "), parked,
                       SiteName(park.site)));
    }
    stop.store(true);
    EndPark();
  }

  // Lets the parked thread go on alone once every other one rests or has
  // finished.
  void MaybeSolo() {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const int t = static_cast<int>(i);
      if (t != park.thread && !workers[i]->finished.load() && !schedule->Held(t)) return;
    }
    park.solo = true;
    park.since = schedule->Steps();
    schedule->Unhold(park.thread);
    schedule->Solo(park.thread);
  }

  void EndPark() {
    schedule->Solo(-1);
    schedule->UnholdAll();
    park.thread = -1;
    park.solo = false;
  }

  // A worker of a scheduled row leaves its loop for good.
  void Leaving(Worker& w) {
    w.finished.store(true);
    if (!mix.Scheduled() || park.thread < 0) return;
    if (DeterministicSchedule::Self() == park.thread) {
      EndPark();
    } else if (!park.solo) {
      MaybeSolo();
    }
  }

  // Sets v's flag for `who`; a failure when v was never pushed or already taken.
  void Claimed(Int v, const char* who) {
    if (v < 0 || v >= total) return Fail(fmt::format("{} got {}, never pushed", who, v));
    if (flags[static_cast<std::size_t>(v)].exchange(1) != 0) {
      return Fail(fmt::format("{} got {} a second time", who, v));
    }
    taken.fetch_add(1);
  }
};

// Checks one pusher's elements in the order one thread met them.
class OrderCheck {
 public:
  OrderCheck(StressRun& run, const char* who) : run_(run), who_(who), last_(run.mix.pushers, -1) {}
  void See(Int v) {
    if (v < 0 || v >= run_.total) return run_.Fail(fmt::format("{} saw {}, never pushed", who_, v));
    auto pusher = static_cast<std::size_t>(v / run_.perPusher);
    Int seq = v % run_.perPusher;
    if (seq <= last_[pusher]) {
      run_.Fail(
          fmt::format("{} saw pusher {}'s element {} after {}", who_, pusher, seq, last_[pusher]));
    }
    last_[pusher] = seq;
  }

 private:
  StressRun& run_;
  const char* who_;
  std::vector<Int> last_;
};

// The park, shared with the hook, a plain function pointer. Sites are
// numbered as in support/QueueHooks.hpp. At most one site is armed at a
// time; the first worker to reach it parks there until the conductor
// releases it.
struct ParkState {
  std::atomic<int> armed{0};             // 0: none
  std::atomic<Worker*> parked{nullptr};  // set by the parked worker, cleared when it leaves
  std::atomic<bool> release{false};
  std::array<std::atomic<bool>, kSites> reached{};  // since the last pick

  void Reset() {
    armed.store(0);
    parked.store(nullptr);
    release.store(false);
    for (auto& r : reached) r.store(false);
  }
};
ParkState gPark;
thread_local Worker* tWorker = nullptr;

void ParkAt(int site) {
  Worker* self = tWorker;
  if (self == nullptr) return;
  std::atomic<bool>& reached = gPark.reached[static_cast<std::size_t>(site)];
  if (!reached.load(std::memory_order_relaxed)) reached.store(true, std::memory_order_relaxed);
  int expected = site;
  if (gPark.armed.load(std::memory_order_relaxed) != site ||
      !gPark.armed.compare_exchange_strong(expected, 0)) {
    return;
  }
  gPark.parked.store(self);
  for (Backoff b; !gPark.release.load();) b.Pause();
  gPark.parked.store(nullptr);
}

// The jittered rows' hook, at every site.
void JitterAndPark(int site) {
  Jitter();
  ParkAt(site);
}

// Binds a worker to its thread for the hooks; marks it finished when it leaves.
class Enlisted {
 public:
  Enlisted(StressRun& run, Worker& w) : run_(run), w_(w) { tWorker = &w; }
  ~Enlisted() {
    tWorker = nullptr;
    run_.Leaving(w_);
  }
  Enlisted(const Enlisted&) = delete;
  Enlisted& operator=(const Enlisted&) = delete;

 private:
  StressRun& run_;
  Worker& w_;
};

// Spins for a random while: up to about `limit` cheap steps.
void Dawdle(std::uint64_t& state, std::uint64_t limit) {
  std::atomic<std::uint64_t> sink{0};
  for (std::uint64_t i = 0, n = NextXorshift(state) % limit; i < n; ++i) {
    sink.fetch_add(1, std::memory_order_relaxed);
  }
}

// In a jittered run the pushers also pace themselves, so that the takers keep
// the queue near empty, where pushes and takes meet on the sentinel: for a
// random while, then until the takers have nearly caught up, but never long,
// so that a parked taker holds up no pusher.
void Pusher(StressRun& run, Worker& self, int id) {
  Enlisted enlisted(run, self);
  run.WaitForGo();
  std::uint64_t state = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15u + 1;
  std::vector<Int> batch;
  for (Int seq = 0, k = 1; seq < run.perPusher && !run.Done(); seq += k) {
    k = std::min(run.mix.chain, run.perPusher - seq);
    if (run.mix.chain == 1) {
      (void)run.queue->Push(id * run.perPusher + seq);
    } else {
      batch.clear();
      for (Int i = 0; i < k; ++i) batch.push_back(id * run.perPusher + seq + i);
      (void)run.queue->PushAll(batch);
    }
    run.pushed.fetch_add(k);
    run.Between(self);
    if (run.mix.Scheduled()) {
      // As below, without the clock, and down to an empty queue, where
      // pushes and takes meet at the front; at rest, so that a park holds it
      // here too. One round in 8 pushes on regardless: the queue grows now
      // and then.
      if ((NextXorshift(state) & 7) == 0) continue;
      while (run.pushed.load() - run.taken.load() > 0 && !run.Done()) run.Between(self);
      continue;
    }
    if (!run.mix.Jittered()) continue;
    Dawdle(state, 2048);
    const auto until = Clock::now() + kPacing;
    for (Backoff b;
         run.pushed.load() - run.taken.load() > kBacklog * run.mix.takers && Clock::now() < until;)
      b.Pause();
  }
}

void Taker(StressRun& run, Worker& self) {
  Enlisted enlisted(run, self);
  run.WaitForGo();
  OrderCheck order(run, "a taker");
  while (!run.Done()) {
    auto [v, err] = run.queue->Offer();
    if (!err) {
      order.See(v);
      run.Claimed(v, "a taker");
    }
    run.Between(self);
    if (err) std::this_thread::yield();
  }
}

// Walks until everything is taken, alternating the range-for and the
// HasNext/Next contract.
void Walker(StressRun& run, Worker& self) {
  Enlisted enlisted(run, self);
  run.WaitForGo();
  for (Int n = 0; !run.Done(); ++n) {
    OrderCheck order(run, "a walk");
    if (n % 2 == 0) {
      for (Int v : *run.queue) {
        order.See(v);
        run.Between(self);
      }
      run.Between(self);
    } else {
      auto it = run.queue->Iterator();
      for (;;) {
        bool more = it->HasNext();
        run.Between(self);
        if (!more) break;
        auto [v, err] = it->Next();
        run.Between(self);
        if (err) break;  // taken between HasNext and Next: the walk ends
        order.See(v);
      }
    }
    run.walks.fetch_add(1);
  }
}

// Walks and removes: every third element through the iterator, every
// seventh by value.
void Remover(StressRun& run, Worker& self) {
  Enlisted enlisted(run, self);
  run.WaitForGo();
  Int k = 0;
  while (!run.Done()) {
    OrderCheck order(run, "a removing walk");
    auto it = run.queue->MutableIterator();
    for (;;) {
      bool more = it->HasNext();
      run.Between(self);
      if (!more || run.Done()) break;
      auto [v, err] = it->Next();
      run.Between(self);
      if (err) break;
      order.See(v);
      ++k;
      if (k % 3 == 0) {
        if (!it->Remove()) run.Claimed(v, "an iterator's Remove");
        run.Between(self);
      } else if (k % 7 == 0) {
        if (run.queue->Remove(v)) run.Claimed(v, "Remove(x)");
        run.Between(self);
      }
    }
    run.walks.fetch_add(1);
  }
}

// The ring while every worker rests between two operations, as its links
// stand: nothing here helps or repairs (String() or a walk would), so what
// the last operation left behind is what is checked. Which elements are
// present is not known, but each node's taken flag must agree with what the
// run gave out, each pusher's elements must stand in push order (a chain's
// next to each other), and the elements present must be those pushed and not given out.
void CheckRing(StressRun& run, const std::string& when) {
  using node = Probe::node;
  Queue& q = *run.queue;
  node* S = Probe::sentinel(q);
  std::vector<node*> ring = Probe::backwardNodes(q);
  std::vector<node*> forward = Probe::forwardNodes(q, ring.size() + 2);
  std::vector<std::string> faults;
  if (ring.empty()) {
    if (forward.size() > 1) {
      faults.push_back("S.next leads past an empty ring");
    } else if (forward.size() == 1 && (!Probe::taken(forward[0]) || Probe::prev(forward[0]) != S)) {
      faults.push_back("S.next names a node, while the ring is empty, that did not leave it last");
    }
  } else if (forward != ring) {
    auto at = std::find(ring.begin(), ring.end(), Probe::next(S));
    if (at == ring.end()) {
      faults.push_back(
          fmt::format("S.next names a node outside the ring, which holds {} nodes", ring.size()));
    } else if (at != ring.begin()) {
      faults.push_back(fmt::format("S.next names node {} of the {} in the ring",
                                   at - ring.begin() + 1, ring.size()));
    } else {
      faults.push_back("the forward links leave the backward chain");
    }
  }
  // A take unlinks the node it took when that node is first, and otherwise
  // hands the unlinking to whoever unlinks the node before it: with every
  // thread at rest, no taken node is first, unless a purge stopped at its
  // limit, which takes a run of taken nodes longer than the limit. Real
  // threads can make one (a purger stalled while the others take hundreds
  // of nodes); a scheduled row, whose queue stays short and whose park holds
  // the others after one operation each, does not.
  if (run.mix.Scheduled() && !ring.empty() && Probe::taken(ring.front())) {
    faults.push_back("a taken node is first");
  }
  std::vector<Int> last(static_cast<std::size_t>(run.mix.pushers), -1);
  Int present = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    node* n = ring[i];
    Int v = Probe::value(n);
    if (v < 0 || v >= run.total) {
      faults.push_back(fmt::format("a node holds {}, never pushed", v));
      continue;
    }
    const bool takenFlag = Probe::taken(n);
    const bool givenOut = run.flags[static_cast<std::size_t>(v)].load() != 0;
    if (takenFlag != givenOut) {
      faults.push_back(fmt::format("{}'s node is {}taken, but it was {}given out", v,
                                   takenFlag ? "" : "not ", givenOut ? "" : "not "));
    }
    if (!takenFlag) ++present;
    auto pusher = static_cast<std::size_t>(v / run.perPusher);
    Int seq = v % run.perPusher;
    if (seq <= last[pusher]) {
      faults.push_back(
          fmt::format("pusher {}'s element {} stands after {}", pusher, seq, last[pusher]));
    }
    last[pusher] = seq;
    // A chain enters the ring whole and leaves it from the front, one node at
    // a time, so the rest of v's chain follows v right behind it.
    const bool chainGoesOn = (seq + 1) % run.mix.chain != 0 && seq + 1 < run.perPusher;
    if (chainGoesOn && (i + 1 == ring.size() || Probe::value(ring[i + 1]) != v + 1)) {
      faults.push_back(fmt::format("{} is not followed by the rest of its chain", v));
    }
  }
  const Int expected = run.pushed.load() - run.taken.load();
  if (present != expected) {
    faults.push_back(
        fmt::format("{} elements in the ring, but {} pushed and not given out", present, expected));
  }
  if (faults.empty()) return;
  if (faults.size() > 3) faults.resize(3);
  run.Fail(fmt::format("{}: {}; {}", when, fmt::join(faults, "; "), Probe::dump(q)));
  run.stop.store(true);
}

// Polls until `done` holds; false when the deadline passes first.
template <class Pred>
bool WaitUntil(Pred done, Clock::time_point deadline) {
  for (Backoff b; !done(); b.Pause()) {
    if (Clock::now() >= deadline) return done();
  }
  return true;
}

// The names of the workers still running, other than `except`, for which
// `ready` does not hold yet.
template <class Ready>
std::vector<std::string> Lagging(const StressRun& run, const Worker* except, Ready ready) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < run.workers.size(); ++i) {
    const Worker& w = *run.workers[i];
    if (&w != except && !w.finished.load() && !ready(i, w)) names.push_back(w.name);
  }
  return names;
}

// A hold: workers rest at their next operation boundary until Resume(). A
// hold of the pushers only can be widened to everyone (Widen()).
std::uint64_t Hold(StressRun& run, bool all) {
  run.holdAll.store(all);
  return run.hold.fetch_add(1) + 1;
}
void Widen(StressRun& run) { run.holdAll.store(true); }
void Resume(StressRun& run) {
  run.hold.fetch_add(1);
  run.holdAll.store(true);
}

// Waits until every worker still running, other than `parked`, for which
// `covered` holds rests in hold h. One that does not in time either waits for
// the parked worker or, when none is parked, never finishes its operation;
// the run fails either way.
template <class Covered>
bool AwaitRest(StressRun& run, const Worker* parked, std::uint64_t h, Covered covered,
               const std::string& site, Clock::time_point deadline) {
  auto ready = [&](std::size_t, const Worker& w) { return !covered(w) || w.restingIn.load() == h; };
  if (WaitUntil([&] { return Lagging(run, parked, ready).empty(); }, deadline)) return true;
  const std::string names = fmt::format("{}", fmt::join(Lagging(run, parked, ready), ", "));
  run.Fail(parked != nullptr
               ? fmt::format("{} waited for {}, parked at {}", names, parked->name, site)
               : fmt::format("{} did not come to rest between two operations", names));
  run.stop.store(true);
  return false;
}

bool Anyone(const Worker&) { return true; }
bool IsPusher(const Worker& w) { return w.role == Role::kPusher; }

// Lets the takers and removers empty the queue while the pushers rest: down
// to the element a parked taker may hold unreported. Gives up quietly when no
// other one is running, or after a while.
void Drain(StressRun& run, const Worker* parked) {
  bool anyone = false;
  for (const auto& w : run.workers) {
    anyone = anyone || (w.get() != parked && !w->finished.load() &&
                        (w->role == Role::kTaker || w->role == Role::kRemover));
  }
  if (!anyone) return;
  const Int kept = parked != nullptr && !IsPusher(*parked) ? 1 : 0;
  WaitUntil([&] { return run.pushed.load() - run.taken.load() <= kept || run.stop.load(); },
            Clock::now() + std::chrono::milliseconds(20));
}

// Brings every worker to rest between two operations and checks the ring.
void Rest(StressRun& run) {
  const std::uint64_t h = Hold(run, true);
  if (AwaitRest(run, nullptr, h, Anyone, "", Clock::now() + kParkDeadline)) {
    CheckRing(run, "with every thread between two operations");
  }
  Resume(run);
}

// Parks the first worker that reaches `site` and holds it there until every
// other worker still running has finished an operation and come to rest; a
// worker that cannot do so waits for the parked one. Then lets the parked
// worker finish its operation alone and checks the ring as that operation
// left it. With `drain`, the queue is emptied before the park and again
// before the parked worker goes on: the windows at the sentinel open there.
// False when no worker reached the site in time.
bool Park(StressRun& run, int site, bool drain) {
  const std::string name = SiteName(site);
  if (drain) {
    const std::uint64_t h = Hold(run, false);
    if (!AwaitRest(run, nullptr, h, IsPusher, name, Clock::now() + kParkDeadline)) {
      Resume(run);
      return true;
    }
    Drain(run, nullptr);
  }
  gPark.armed.store(site);
  if (drain) Resume(run);
  Worker* parked = nullptr;
  WaitUntil(
      [&] {
        return (parked = gPark.parked.load()) != nullptr || run.AllFinished() || run.stop.load();
      },
      Clock::now() + std::chrono::milliseconds(20));
  if (parked == nullptr) {
    int expected = site;
    if (gPark.armed.compare_exchange_strong(expected, 0)) return false;
    for (Backoff b; (parked = gPark.parked.load()) == nullptr;) b.Pause();  // it is parking now
  }
  const auto deadline = Clock::now() + kParkDeadline;
  std::vector<std::uint64_t> before;
  for (const auto& w : run.workers) before.push_back(w->ops.load());
  auto moved = [&](std::size_t i, const Worker& w) { return w.ops.load() > before[i]; };
  bool ok = WaitUntil([&] { return Lagging(run, parked, moved).empty(); }, deadline);
  if (!ok) {
    run.Fail(fmt::format("{} waited for {}, parked at {}",
                         fmt::join(Lagging(run, parked, moved), ", "), parked->name, name));
    run.stop.store(true);
  }
  const std::uint64_t h = Hold(run, !drain);
  if (ok && drain) {
    ok = AwaitRest(run, parked, h, IsPusher, name, deadline);
    if (ok) Drain(run, parked);
    Widen(run);
  }
  ok = ok && AwaitRest(run, parked, h, Anyone, name, deadline);
  gPark.release.store(true);
  if (ok) {
    if (WaitUntil([&] { return parked->restingIn.load() == h || parked->finished.load(); },
                  Clock::now() + kParkDeadline)) {
      CheckRing(run, fmt::format("after {} went on alone from {}", parked->name, name));
    } else {
      run.Fail(fmt::format("{}, released from {}, did not finish its operation alone", parked->name,
                           name));
      run.stop.store(true);
    }
  }
  for (Backoff b; gPark.parked.load() != nullptr;) b.Pause();
  gPark.release.store(false);
  Resume(run);
  return true;
}

// A site reached since the last call, so likely to be reached again soon (a
// site that only the first push reaches, or a push's sites once the pushers
// are done, drop out): half the time a named pause point (they sit in the
// windows the ring's design names), otherwise a numbered step.
std::optional<int> PickSite(std::mt19937_64& rng) {
  std::vector<int> points;
  std::vector<int> steps;
  for (int site = 0; site < kSites; ++site) {
    if (gPark.reached[static_cast<std::size_t>(site)].exchange(false)) {
      (IsPoint(site) ? points : steps).push_back(site);
    }
  }
  const std::vector<int>& from =
      (rng() % 2 == 0 && !points.empty()) || steps.empty() ? points : steps;
  if (from.empty()) return std::nullopt;
  return from[rng() % from.size()];
}

// The conductor of a jittered row: kParks parks and kChecks quiescent checks
// in random order, spread over the row by the number of elements taken.
void Conductor(StressRun& run, std::uint64_t seed) {
  run.WaitForGo();
  std::mt19937_64 rng(seed);
  std::vector<bool> plan(kParks + kChecks, true);
  std::fill(plan.begin(), plan.begin() + kChecks, false);
  std::shuffle(plan.begin(), plan.end(), rng);
  const Int rounds = static_cast<Int>(plan.size());
  for (Int k = 0; k < rounds; ++k) {
    const Int milestone = run.total * (k + 1) / (rounds + 1);
    for (Backoff b; run.taken.load() < milestone && !run.stop.load() && !run.AllFinished();) {
      b.Pause();
    }
    if (run.stop.load() || run.AllFinished()) return;
    bool parked = false;
    // A site reached lately may still not come round again in time.
    for (int tries = 0; plan[static_cast<std::size_t>(k)] && !parked && tries < 4; ++tries) {
      if (std::optional<int> site = PickSite(rng)) parked = Park(run, *site, rng() % 2 == 0);
    }
    if (!parked) Rest(run);
  }
}

// Fails the run when nothing moves for kStall; if the threads do not stop
// then either (a thread stuck inside the queue), ends the process.
void Watchdog(StressRun& run) {
  Int lastProgress = -1;
  auto lastChange = Clock::now();
  while (!run.joined.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Int progress = run.pushed.load() + run.taken.load();
    auto now = Clock::now();
    if (progress != lastProgress) {
      lastProgress = progress;
      lastChange = now;
      continue;
    }
    if (run.taken.load() == run.total || now - lastChange < kStall) continue;
    std::string state = Probe::dump(*run.queue);
    run.Fail(fmt::format("no progress for {} s: pushed {}, taken {} of {}; {}",
                         std::chrono::duration_cast<std::chrono::seconds>(kStall).count(),
                         run.pushed.load(), run.taken.load(), run.total, state));
    run.stop.store(true);
    auto deadline = Clock::now() + kStall;
    while (!run.joined.load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!run.joined.load()) {
      std::fprintf(stderr, "queue stress: threads did not stop after a stall: %s\n", state.c_str());
      std::abort();
    }
    return;
  }
}

// Starts every worker of the row, through `start`.
template <class Start>
void StartWorkers(StressRun& run, Start start) {
  for (int i = 0; i < run.mix.pushers; ++i) {
    Worker& w = run.AddWorker(fmt::format("pusher {}", i), Role::kPusher);
    start([&run, &w, i] { Pusher(run, w, i); });
  }
  for (int i = 0; i < run.mix.takers; ++i) {
    Worker& w = run.AddWorker(fmt::format("taker {}", i), Role::kTaker);
    start([&run, &w] { Taker(run, w); });
  }
  for (int i = 0; i < run.mix.walkers; ++i) {
    Worker& w = run.AddWorker(fmt::format("walker {}", i), Role::kWalker);
    start([&run, &w] { Walker(run, w); });
  }
  for (int i = 0; i < run.mix.removers; ++i) {
    Worker& w = run.AddWorker(fmt::format("remover {}", i), Role::kRemover);
    start([&run, &w] { Remover(run, w); });
  }
}

// Real threads at once, with the watchdog, and the jitter and the conductor
// in a jittered row.
void RunFree(StressRun& run, std::uint64_t seed) {
  gPark.Reset();
  gJitterSeed.store(seed);
  ScopedHooks hooks(run.mix.Jittered() ? &JitterAndPark : nullptr);
  JoiningThreads threads;
  StartWorkers(run, [&threads](auto body) { threads.Start(std::move(body)); });
  std::thread watchdog(Watchdog, std::ref(run));
  std::optional<std::thread> conductor;
  if (run.mix.Jittered()) conductor.emplace(Conductor, std::ref(run), seed);
  run.go.store(true);
  threads.Join();
  run.joined.store(true);
  if (conductor) conductor->join();
  watchdog.join();
}

// A scheduled row's budget: far more steps than a correct run takes (walks
// read every node they pass), so that only a livelock reaches it.
std::uint64_t StepBudget(const StressRun& run) {
  return static_cast<std::uint64_t>(run.total) * 2000 *
         static_cast<std::uint64_t>(1 + run.mix.walkers + run.mix.removers);
}

class QueueStressTest : public ::testing::TestWithParam<Mix> {};

TEST_P(QueueStressTest, EveryElementTakenOnceInOrderWithoutStalls) {
  const Mix& mix = GetParam();
  const Int elements = mix.Scheduled()  ? kScheduledElements
                       : mix.Jittered() ? kJitteredElements
                                        : kPlainElements;
  StressRun run(mix, elements * SoakFactor() / mix.pushers);
  std::uint64_t seed = kBaseSeed + static_cast<std::uint64_t>(mix.row);
  std::optional<DeterministicSchedule> schedule;
  std::string replay;
  if (mix.Scheduled()) {
    seed = SeedFromEnvironment().value_or(seed);
    schedule.emplace(seed, StepBudget(run));
    run.schedule = &*schedule;
    run.park.rng = seed ^ 0x5041524B;
    schedule->Observe([&run](int thread, int site) { run.Observe(thread, site); });
    StartWorkers(run, [&schedule](auto body) { schedule->Spawn(std::move(body)); });
    run.go.store(true);
    schedule->Run();
    replay = schedule->Replay();
    if (schedule->Exhausted()) run.Fail("the step budget ran out: a thread waits for another");
  } else {
    RunFree(run, seed);
    replay =
        fmt::format("seed {} (the jitter's and conductor's choices, not the interleaving)", seed);
  }
  SCOPED_TRACE(replay);
  RecordProperty("schedule", replay);

  for (const std::string& f : run.failures) ADD_FAILURE() << f;
  ASSERT_TRUE(run.failures.empty());
  std::vector<Int> lost;
  for (Int v = 0; v < run.total; ++v) {
    if (run.flags[static_cast<std::size_t>(v)].load() == 0 && lost.size() < 10) lost.push_back(v);
  }
  EXPECT_TRUE(lost.empty()) << "never taken, e.g. " << Render(lost);
  EXPECT_EQ(run.taken.load(), run.total);
  EXPECT_TRUE(run.queue->IsEmpty());
  EXPECT_TRUE(run.queue->Offer().err);
  ExpectRing(*run.queue, {});
  RecordProperty("walks", static_cast<int>(run.walks.load()));
  if (schedule) RecordProperty("steps", static_cast<int>(schedule->Steps()));
}

INSTANTIATE_TEST_SUITE_P(Mixes, QueueStressTest, ::testing::ValuesIn(Mixes()),
                         [](const ::testing::TestParamInfo<Mix>& info) {
                           const Mix& m = info.param;
                           return fmt::format("P{}xT{}_W{}_R{}{}{}", m.pushers, m.takers, m.walkers,
                                              m.removers,
                                              m.chain > 1 ? fmt::format("_C{}", m.chain) : "",
                                              m.Jittered()    ? "_jittered"
                                              : m.Scheduled() ? "_scheduled"
                                                              : "");
                         });

}  // namespace
}  // namespace keel::queuetest
