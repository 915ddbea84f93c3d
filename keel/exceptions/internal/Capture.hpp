// Raw call-stack capture: return addresses only, no symbol lookup.
#pragma once

namespace keel::exceptions::internal {

enum class Unwinder { kLibunwind, kLibgcc };

// The unwinder RawBacktrace uses: libunwind's cached unw_backtrace when
// libunwind.so.8 can be loaded (and the build is no ThreadSanitizer build),
// libgcc's _Unwind_Backtrace otherwise.
Unwinder ActiveUnwinder();

// Each stores the return addresses of the calling thread's frames into
// buf[0..size), beginning with the capturing function's own frame (buf[0] lies
// in RawBacktrace, UnwBacktrace or LibgccBacktrace itself), and returns how
// many it stored. A result equal to `size` means the stack may be deeper.
// UnwBacktrace returns -1 when libunwind is not available.
[[gnu::noinline]] int RawBacktrace(void** buf, int size);
[[gnu::noinline]] int UnwBacktrace(void** buf, int size);
[[gnu::noinline]] int LibgccBacktrace(void** buf, int size);

}  // namespace keel::exceptions::internal
