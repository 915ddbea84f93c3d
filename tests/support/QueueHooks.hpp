// The queue's pause points and numbered steps as the concurrent tests use
// them (built with KEEL_QUEUE_TEST_HOOKS): one numbering of both kinds of
// site, one hook installed for both, the schedule jitter, and a gate that
// stops one thread at a site until the test lets it go on.
#pragma once

#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "keel/collections/internal/QueueTestHooks.hpp"

namespace keel::queuetest {

using collections::internal::queuePoint;

// --- Sites ------------------------------------------------------------------

// One number per site: the numbered steps keep their numbers (1 and up, as in
// the model of the ring), the pause points follow from kPointBase on, in the
// order of the queue's list of points.
inline constexpr int kPointBase = 64;
inline constexpr std::string_view kPointNames[] = {
#define KEEL_QUEUE_POINT_NAME(name, what) #name,
    KEEL_QUEUE_POINTS(KEEL_QUEUE_POINT_NAME)
#undef KEEL_QUEUE_POINT_NAME
};
inline constexpr int kPoints = static_cast<int>(std::size(kPointNames));
inline constexpr int kSites = kPointBase + kPoints;

constexpr int PointSite(queuePoint p) { return kPointBase + static_cast<int>(p); }
constexpr bool IsPoint(int site) { return site >= kPointBase && site < kSites; }
static_assert(PointSite(queuePoint::pushBeforeClaim) == kPointBase);
static_assert(IsPoint(kSites - 1) && !IsPoint(kSites));

inline std::string SiteName(int site) {
  if (IsPoint(site)) return std::string(kPointNames[site - kPointBase]);
  return fmt::format("step {}", site);
}

// --- Hooks ------------------------------------------------------------------

using SiteHook = void (*)(int site);

// The hook that both of the queue's hooks forward to.
inline std::atomic<SiteHook> gSiteHook{nullptr};

inline void ForwardPoint(queuePoint p) {
  if (SiteHook h = gSiteHook.load(std::memory_order_acquire)) h(PointSite(p));
}

inline void ForwardStep(int site) {
  // A step numbered into the points' range would pass for a point: every
  // table keyed by site would then mix the two up without a word.
  if (site <= 0 || site >= kPointBase) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) ADD_FAILURE() << "a step numbered " << site << " is out of range";
  }
  if (SiteHook h = gSiteHook.load(std::memory_order_acquire)) h(site);
}

// ScopedHooks
//
// Installs `hook` at every pause point and numbered step (nothing, when null)
// for its lifetime. The hooks are process-wide: create it before starting the
// threads and let it go after joining them.
class ScopedHooks {
 public:
  explicit ScopedHooks(SiteHook hook) {
    gSiteHook.store(hook, std::memory_order_release);
    collections::internal::installedPauseHook.store(hook != nullptr ? &ForwardPoint : nullptr);
    collections::internal::installedStepHook.store(hook != nullptr ? &ForwardStep : nullptr);
  }
  ~ScopedHooks() {
    collections::internal::installedPauseHook.store(nullptr);
    collections::internal::installedStepHook.store(nullptr);
    gSiteHook.store(nullptr, std::memory_order_release);
  }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// --- Jitter -----------------------------------------------------------------

// The next value of a xorshift64 generator (state must not be 0): cheap
// randomness for schedules, not statistics.
inline std::uint64_t NextXorshift(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Mixed into every thread's jitter state; a test sets it per run, so that the
// choices (not the real interleaving) are the same from run to run.
inline std::atomic<std::uint64_t> gJitterSeed{0};

// Jitter
//
// Per thread, a cheap random choice: mostly nothing; one call in 8 spins for
// up to 511 steps, one in 128 yields, one in 1024 sleeps for 50 µs. Each
// thread's state comes from the seed and a count of the threads that jittered
// so far (thread ids are reused by threads started one after another).
inline void Jitter() {
  static std::atomic<std::uint64_t> threads{0};
  thread_local std::uint64_t state =
      (gJitterSeed.load(std::memory_order_relaxed) ^
       (threads.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15u) |
      1u;
  thread_local std::atomic<std::uint64_t> sink{0};
  NextXorshift(state);
  if ((state & 7) == 0) {
    for (std::uint64_t i = 0, n = (state >> 55); i < n; ++i)
      sink.fetch_add(1, std::memory_order_relaxed);
  } else if ((state & 127) == 1) {
    std::this_thread::yield();
  } else if ((state & 1023) == 2) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

inline void JitterAt(int) { Jitter(); }

// --- Gate -------------------------------------------------------------------

// How long a test waits for a thread to reach a site or finish.
inline constexpr auto kPatience = std::chrono::seconds(10);

// Gate
//
// Stops the thread that owns it (tGate) the first time it reaches the site
// the gate is armed at, until the test releases it. Install StopAtGate as
// the hook. Waiters can also wait on state of their own, changed through
// Update(), under the gate's lock.
class Gate {
 public:
  void Arm(int site) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.store(site, std::memory_order_relaxed);
    arrived_ = false;
    released_ = false;
  }

  // Called by the owning thread at every site.
  void At(int site) {
    if (armed_.load(std::memory_order_relaxed) != site) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_.load(std::memory_order_relaxed) != site) return;
    armed_.store(0, std::memory_order_relaxed);
    arrived_ = true;
    released_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  bool WaitArrived() {
    return WaitFor([this] { return arrived_; });
  }

  // Lets the thread go on for good; it stops nowhere else.
  void Release() { ReleaseTo(0); }

  // Lets the thread go on as far as `next`, armed in the same step, so that
  // it cannot pass `next` first.
  void ReleaseTo(int next) {
    Update([&] {
      armed_.store(next, std::memory_order_relaxed);
      arrived_ = false;
      released_ = true;
    });
  }

  template <class F>
  void Update(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }

  // Waits, under the gate's lock, until `done` holds; false after kPatience.
  template <class Pred>
  bool WaitFor(Pred done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> armed_{0};  // 0: nowhere
  bool arrived_ = false;
  bool released_ = false;
};

// The calling thread's gate; null: it stops nowhere.
inline thread_local Gate* tGate = nullptr;

inline void StopAtGate(int site) {
  if (Gate* g = tGate) g->At(site);
}

}  // namespace keel::queuetest
