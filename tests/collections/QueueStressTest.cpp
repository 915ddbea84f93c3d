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
// holding a window open (support/QueueJitter.hpp).
//
// Sized so that the whole table runs in seconds, under ThreadSanitizer too.
// For a long soak run, KEEL_STRESS_SOAK=<n> with n > 1 multiplies the element
// counts by n; KEEL_STRESS_SOAK=1 (or any other non-empty value) by 50.
#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QueueTestSupport.hpp"
#include "keel/collections/internal/QueueTestHooks.hpp"
#include "support/QueueJitter.hpp"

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
      run_.Fail(fmt::format("{} saw pusher {}'s element {} after {}", who_, pusher, seq, last_[pusher]));
    }
    last_[pusher] = seq;
  }

 private:
  StressRun& run_;
  const char* who_;
  std::vector<Int> last_;
};

// Spins for a random while: up to about `limit` cheap steps.
void Dawdle(std::uint64_t& state, std::uint64_t limit) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  std::atomic<std::uint64_t> sink{0};
  for (std::uint64_t i = 0, n = state % limit; i < n; ++i) sink.fetch_add(1, std::memory_order_relaxed);
}

// In a jittered run the pushers also pace themselves, so that the takers keep
// the queue near empty, where pushes and takes meet on the sentinel.
void Pusher(StressRun& run, int id) {
  run.WaitForGo();
  std::uint64_t state = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15u + 1;
  for (Int seq = 0; seq < run.perPusher && !run.stop.load(); ++seq) {
    (void)run.queue->Push(id * run.perPusher + seq);
    run.pushed.fetch_add(1);
    if (run.mix.jitter) Dawdle(state, 2048);
  }
}

void Taker(StressRun& run) {
  run.WaitForGo();
  OrderCheck order(run, "a taker");
  while (!run.Done()) {
    auto [v, err] = run.queue->Offer();
    if (err) {
      std::this_thread::yield();
      continue;
    }
    order.See(v);
    run.Claimed(v, "a taker");
  }
}

// Walks until everything is taken, alternating the range-for and the
// HasNext/Next contract.
void Walker(StressRun& run) {
  run.WaitForGo();
  for (Int n = 0; !run.Done(); ++n) {
    OrderCheck order(run, "a walk");
    if (n % 2 == 0) {
      for (Int v : *run.queue) order.See(v);
    } else {
      auto it = run.queue->Iterator();
      while (it->HasNext()) {
        auto [v, err] = it->Next();
        if (err) break;  // taken between HasNext and Next: the walk ends
        order.See(v);
      }
    }
    run.walks.fetch_add(1);
  }
}

// Walks and removes: every third element through the iterator, every
// seventh by value.
void Remover(StressRun& run) {
  run.WaitForGo();
  Int k = 0;
  while (!run.Done()) {
    OrderCheck order(run, "a removing walk");
    auto it = run.queue->MutableIterator();
    while (it->HasNext() && !run.Done()) {
      auto [v, err] = it->Next();
      if (err) break;
      order.See(v);
      ++k;
      if (k % 3 == 0) {
        if (!it->Remove()) run.Claimed(v, "an iterator's Remove");
      } else if (k % 7 == 0) {
        if (run.queue->Remove(v)) run.Claimed(v, "Remove(x)");
      }
    }
    run.walks.fetch_add(1);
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
    ScopedJitter jitter(mix.jitter);
    std::vector<std::thread> threads;
    for (int i = 0; i < mix.pushers; ++i) threads.emplace_back(Pusher, std::ref(run), i);
    for (int i = 0; i < mix.takers; ++i) threads.emplace_back(Taker, std::ref(run));
    for (int i = 0; i < mix.walkers; ++i) threads.emplace_back(Walker, std::ref(run));
    for (int i = 0; i < mix.removers; ++i) threads.emplace_back(Remover, std::ref(run));
    std::thread watchdog(Watchdog, std::ref(run));
    run.go.store(true);
    for (auto& t : threads) t.join();
    run.joined.store(true);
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
