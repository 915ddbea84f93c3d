// Build facts and compiler helpers shared by keel's packages (not for users).
#pragma once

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
