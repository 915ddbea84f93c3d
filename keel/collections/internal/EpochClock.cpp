// The process's one epoch clock, and what a child of fork() does with the
// regions of the threads it does not have.
// Only the clock's definition lives here; its protocol is in EpochReclaimer.hpp.
#include <pthread.h>

#include "keel/collections/internal/EpochReclaimer.hpp"

namespace keel::collections::internal {
namespace {

constinit epochClock gClock;

void forgetOtherThreads() noexcept { gClock.forgetOpenRegions(); }

// Registered when the library is loaded; fails only when memory is exhausted,
// and then a child of fork() keeps what other threads held.
[[maybe_unused]] const int gAtFork = pthread_atfork(nullptr, nullptr, &forgetOtherThreads);

}  // namespace

epochClock& epochClock::instance() noexcept { return gClock; }

}  // namespace keel::collections::internal
