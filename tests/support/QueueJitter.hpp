// Schedule jitter for the queue's concurrent tests (built with
// KEEL_QUEUE_TEST_HOOKS). The windows between two atomic steps of one queue
// operation are a few instructions wide, so without help a run hardly ever
// sees another thread inside one. Installed at the named pause points and at
// every numbered step, the jitter now and then spins, yields or sleeps there,
// holding a window open while other threads run through it.
#pragma once

#ifndef KEEL_QUEUE_TEST_HOOKS
#error "build this test with KEEL_QUEUE_TEST_HOOKS"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "keel/collections/internal/QueueTestHooks.hpp"

namespace keel::queuetest {

// The next value of a xorshift64 generator (state must not be 0): cheap
// randomness for schedules, not statistics.
inline std::uint64_t NextXorshift(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Jitter
//
// Per thread, a cheap random choice: mostly nothing; one call in 8 spins for
// up to 511 steps, one in 128 yields, one in 1024 sleeps for 50 µs. Seeded per
// thread from a shared counter as well as the thread id, since ids (and so
// their hashes) are reused by threads started one after another.
inline void Jitter() {
  static std::atomic<std::uint64_t> threads{0};
  thread_local std::uint64_t state =
      (std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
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

inline void JitterAtPoint(collections::internal::queuePoint) { Jitter(); }
inline void JitterAtStep(int) { Jitter(); }

// ScopedJitter
//
// Installs Jitter at both kinds of hook (or clears them, when `on` is false)
// for its lifetime. Create it before starting the threads and let it go after
// joining them: the hooks are process-wide.
class ScopedJitter {
 public:
  explicit ScopedJitter(bool on = true) {
    collections::internal::installedPauseHook.store(on ? &JitterAtPoint : nullptr);
    collections::internal::installedStepHook.store(on ? &JitterAtStep : nullptr);
  }
  ~ScopedJitter() {
    collections::internal::installedPauseHook.store(nullptr);
    collections::internal::installedStepHook.store(nullptr);
  }
  ScopedJitter(const ScopedJitter&) = delete;
  ScopedJitter& operator=(const ScopedJitter&) = delete;
};

}  // namespace keel::queuetest
