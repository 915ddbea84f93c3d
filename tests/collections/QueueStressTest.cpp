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
// Each mix runs twice: as is, and jittered. The windows between two atomic
// steps of one operation are a few instructions wide, so without help a run
// hardly ever sees another thread inside one. The jittered runs install a hook
// at the queue's pause points and numbered steps (this test is built with
// KEEL_QUEUE_TEST_HOOKS) that now and then spins, yields or sleeps there,
// holding a window open (support/QueueJitter.hpp). Their pushers pace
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
//
// Sized so that the whole table runs in seconds, under ThreadSanitizer too.
// For a long soak run, KEEL_STRESS_SOAK=<n> with n > 1 multiplies the element
// counts by n; KEEL_STRESS_SOAK=1 (or any other non-empty value) by 50.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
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
#include "support/QueueJitter.hpp"
#include "support/QueueTestSupport.hpp"

namespace keel::queuetest {
namespace {

using Clock = std::chrono::steady_clock;

// Elements per row, shared among its pushers. A jittered row needs fewer: it
// meets a window every few dozen operations.
#ifdef KEEL_QUEUE_TEST_TSAN
constexpr Int kPlainElements = 12'000;
constexpr Int kJitteredElements = 2'000;
#else
constexpr Int kPlainElements = 100'000;
constexpr Int kJitteredElements = 8'000;
#endif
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

struct Mix {
  int pushers;
  int takers;
  int walkers;
  int removers;  // walk with a MutableIterator, removing every third element
  bool jitter;
};

void PrintTo(const Mix& m, std::ostream* os) {
  *os << m.pushers << " pushers, " << m.takers << " takers, " << m.walkers << " walkers, "
      << m.removers << " removers" << (m.jitter ? ", jittered" : "");
}

std::vector<Mix> Mixes() {
  const Mix base[] = {
      {1, 1, 0, 0, false}, {1, 1, 1, 0, false}, {1, 1, 2, 0, false},  //
      {1, 4, 0, 0, false}, {1, 4, 1, 0, false}, {1, 4, 2, 0, false},  //
      {4, 1, 0, 0, false}, {4, 1, 1, 0, false}, {4, 1, 2, 0, false},  //
      {4, 4, 0, 0, false}, {4, 4, 1, 0, false}, {4, 4, 2, 0, false},  //
      {8, 8, 0, 0, false}, {8, 8, 1, 0, false}, {8, 8, 2, 0, false},  //
      {1, 1, 1, 1, false}, {4, 4, 2, 2, false},
  };
  std::vector<Mix> mixes;
  for (bool jitter : {false, true}) {
    for (Mix m : base) {
      m.jitter = jitter;
      mixes.push_back(m);
    }
  }
  return mixes;
}

enum class Role { kPusher, kTaker, kWalker, kRemover };

// One thread of a row, as the conductor sees it (jittered rows only).
struct Worker {
  Worker(std::string n, Role r) : name(std::move(n)), role(r) {}
  const std::string name;  // "pusher 0", "taker 3", ...
  const Role role;
  std::atomic<std::uint64_t> ops{0};        // operations finished
  std::atomic<std::uint64_t> restingIn{0};  // the hold it rests in (see StressRun::hold)
  std::atomic<bool> finished{false};        // out of its loop for good
};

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

  std::mutex mutex;
  std::vector<std::string> failures;

  void Fail(std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }

  bool Done() const { return taken.load() == total || stop.load(); }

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
    if (!mix.jitter) return;
    w.ops.fetch_add(1);
    const std::uint64_t h = hold.load();
    if ((h & 1) == 0 || !(w.role == Role::kPusher || holdAll.load())) return;
    w.restingIn.store(h);
    for (Backoff b; hold.load() == h;) b.Pause();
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

// The park, shared with the hooks, which are plain function pointers. Sites
// 1..31 are the numbered steps, kPointBase + p the pause point p. At most one
// site is armed at a time; the first worker to reach it parks there until the
// conductor releases it.
using collections::internal::queuePoint;
constexpr int kPointBase = 32;
constexpr int kPoints = static_cast<int>(queuePoint::collectAdopted) + 1;  // the last one

struct ParkState {
  std::atomic<int> armed{0};             // 0: none
  std::atomic<Worker*> parked{nullptr};  // set by the parked worker, cleared when it leaves
  std::atomic<bool> release{false};
  std::atomic<std::uint64_t> reached{0};  // one bit per site reached since the last pick
};
ParkState gPark;
thread_local Worker* tWorker = nullptr;

std::string SiteName(int site) {
  if (site < kPointBase) return fmt::format("step {}", site);
  switch (static_cast<queuePoint>(site - kPointBase)) {
    case queuePoint::pushBeforeClaim:
      return "pushBeforeClaim";
    case queuePoint::pushClaimed:
      return "pushClaimed";
    case queuePoint::takeClaimed:
      return "takeClaimed";
    case queuePoint::takeSwung:
      return "takeSwung";
    case queuePoint::collectAdopted:
      return "collectAdopted";
  }
  return fmt::format("pause point {}", site - kPointBase);
}

void ParkAt(int site) {
  Worker* self = tWorker;
  if (self == nullptr) return;
  const std::uint64_t bit = std::uint64_t{1} << site;
  if ((gPark.reached.load(std::memory_order_relaxed) & bit) == 0) {
    gPark.reached.fetch_or(bit, std::memory_order_relaxed);
  }
  int expected = site;
  if (gPark.armed.load(std::memory_order_relaxed) != site ||
      !gPark.armed.compare_exchange_strong(expected, 0)) {
    return;
  }
  gPark.parked.store(self);
  for (Backoff b; !gPark.release.load();) b.Pause();
  gPark.parked.store(nullptr);
}

void HookAtStep(int site) {
  Jitter();
  ParkAt(site);
}

void HookAtPoint(queuePoint point) {
  Jitter();
  ParkAt(kPointBase + static_cast<int>(point));
}

// Installs the jitter and the park at both kinds of hook (or clears them) for
// its lifetime; the hooks are process-wide, so only around one row's threads.
class ScopedHooks {
 public:
  explicit ScopedHooks(bool on) {
    gPark.armed.store(0);
    gPark.parked.store(nullptr);
    gPark.release.store(false);
    gPark.reached.store(0);
    collections::internal::installedPauseHook.store(on ? &HookAtPoint : nullptr);
    collections::internal::installedStepHook.store(on ? &HookAtStep : nullptr);
  }
  ~ScopedHooks() {
    collections::internal::installedPauseHook.store(nullptr);
    collections::internal::installedStepHook.store(nullptr);
  }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// Binds a worker to its thread for the hooks; marks it finished when it leaves.
class Enlisted {
 public:
  explicit Enlisted(Worker& w) : w_(w) { tWorker = &w; }
  ~Enlisted() {
    tWorker = nullptr;
    w_.finished.store(true);
  }
  Enlisted(const Enlisted&) = delete;
  Enlisted& operator=(const Enlisted&) = delete;

 private:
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
  Enlisted enlisted(self);
  run.WaitForGo();
  std::uint64_t state = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15u + 1;
  for (Int seq = 0; seq < run.perPusher && !run.stop.load(); ++seq) {
    (void)run.queue->Push(id * run.perPusher + seq);
    run.pushed.fetch_add(1);
    run.Between(self);
    if (!run.mix.jitter) continue;
    Dawdle(state, 2048);
    const auto until = Clock::now() + kPacing;
    for (Backoff b;
         run.pushed.load() - run.taken.load() > kBacklog * run.mix.takers && Clock::now() < until;)
      b.Pause();
  }
}

void Taker(StressRun& run, Worker& self) {
  Enlisted enlisted(self);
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
  Enlisted enlisted(self);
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
  Enlisted enlisted(self);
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
// run gave out, each pusher's elements must stand in push order, and the
// elements present must be those pushed and not given out.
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
  std::vector<Int> last(static_cast<std::size_t>(run.mix.pushers), -1);
  Int present = 0;
  for (node* n : ring) {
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
  const std::uint64_t reached = gPark.reached.exchange(0);
  const std::uint64_t points = reached & (((std::uint64_t{1} << kPoints) - 1) << kPointBase);
  const std::uint64_t steps = reached & ~points;
  std::uint64_t from = (rng() % 2 == 0 && points != 0) || steps == 0 ? points : steps;
  if (from == 0) return std::nullopt;
  for (auto k = rng() % static_cast<std::uint64_t>(std::popcount(from)); k > 0; --k) {
    from &= from - 1;  // drops the lowest site
  }
  return std::countr_zero(from);
}

// The conductor of a jittered row: kParks parks and kChecks quiescent checks
// in random order, spread over the row by the number of elements taken.
void Conductor(StressRun& run) {
  run.WaitForGo();
  std::mt19937_64 rng(std::random_device{}());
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

class QueueStressTest : public ::testing::TestWithParam<Mix> {};

TEST_P(QueueStressTest, EveryElementTakenOnceInOrderWithoutStalls) {
  const Mix& mix = GetParam();
  Int per = (mix.jitter ? kJitteredElements : kPlainElements) * SoakFactor() / mix.pushers;
  StressRun run(mix, per);
  {
    ScopedHooks hooks(mix.jitter);
    std::vector<std::thread> threads;
    for (int i = 0; i < mix.pushers; ++i) {
      threads.emplace_back(Pusher, std::ref(run),
                           std::ref(run.AddWorker(fmt::format("pusher {}", i), Role::kPusher)), i);
    }
    for (int i = 0; i < mix.takers; ++i) {
      threads.emplace_back(Taker, std::ref(run),
                           std::ref(run.AddWorker(fmt::format("taker {}", i), Role::kTaker)));
    }
    for (int i = 0; i < mix.walkers; ++i) {
      threads.emplace_back(Walker, std::ref(run),
                           std::ref(run.AddWorker(fmt::format("walker {}", i), Role::kWalker)));
    }
    for (int i = 0; i < mix.removers; ++i) {
      threads.emplace_back(Remover, std::ref(run),
                           std::ref(run.AddWorker(fmt::format("remover {}", i), Role::kRemover)));
    }
    std::thread watchdog(Watchdog, std::ref(run));
    std::optional<std::thread> conductor;
    if (mix.jitter) conductor.emplace(Conductor, std::ref(run));
    run.go.store(true);
    for (auto& t : threads) t.join();
    run.joined.store(true);
    if (conductor) conductor->join();
    watchdog.join();
  }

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
}

INSTANTIATE_TEST_SUITE_P(Mixes, QueueStressTest, ::testing::ValuesIn(Mixes()),
                         [](const ::testing::TestParamInfo<Mix>& info) {
                           const Mix& m = info.param;
                           return fmt::format("P{}xT{}_W{}_R{}{}", m.pushers, m.takers, m.walkers,
                                              m.removers, m.jitter ? "_jittered" : "");
                         });

}  // namespace
}  // namespace keel::queuetest
