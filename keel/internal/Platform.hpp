// Build facts and compiler helpers shared by keel's packages (not for users).
#pragma once

#include <cstddef>

// Whether this is a ThreadSanitizer build (GCC or clang).
#if defined(__SANITIZE_THREAD__)
#define KEEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEEL_TSAN 1
#endif
#endif

// Whether this is an AddressSanitizer build (GCC or clang).
#if defined(__SANITIZE_ADDRESS__)
#define KEEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEL_ASAN 1
#endif
#endif

// Placed after a call, keeps it from becoming a tail call, which would drop
// the calling function's frame from every stack captured below it.
#define KEEL_KEEP_FRAME() asm volatile("" ::: "memory")

// Written as C++11: modules built with the compiler's default standard include
// this header too.
namespace keel {
namespace internal {

// How far apart two atomics that different threads write must be, so that
// neither write takes the other's cache line (false sharing). Fixed per
// architecture, not std::hardware_destructive_interference_size, which GCC
// warns about in headers because it may change with -mtune, and would change
// the layout of the queue's classes between two units of one program.
//   - x86-64: 64-byte lines. Intel's adjacent-line prefetcher fetches lines in
//     pairs, but the benchmarks (bench/RESULTS.md) were measured with 64 and
//     128 would grow every queue's ring and every reservation slot for it.
//   - aarch64: 128. Apple's cores have 128-byte lines; Neoverse cores have 64
//     and fetch the next line too. A reservation slot then takes 64 bytes
//     more per thread.
//   - POWER (powerpc64): 128-byte lines.
//   - Anything else: 64, the common line size.
#if defined(__aarch64__) || defined(__powerpc64__)
constexpr std::size_t kCacheLineSeparation = 128;
#else
constexpr std::size_t kCacheLineSeparation = 64;
#endif

// The pause counts of a spin (the queue's backoff after a lost take and its
// pause per taken node passed, counted in cpuRelax() calls) were measured on
// x86-64, where one `pause` waits from about ten to over a hundred cycles,
// by model. On aarch64 cpuRelax() is `yield`, which many cores (Neoverse
// among them) treat as a no-op, so the same counts make a much shorter wait
// there. They are left as they are until measured on aarch64 hardware (an
// emulator's timing says nothing about it): a count bounds each spin, not a
// time, so it ends on every architecture.

}  // namespace internal
}  // namespace keel
