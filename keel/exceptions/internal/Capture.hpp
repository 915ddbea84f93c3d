// Raw call-stack capture: return addresses only, no symbol lookup.
#pragma once

#include "keel/exceptions/StackTrace.hpp"

namespace keel::exceptions::internal {

// The capture GetStackTrace calls directly (no helper frame between them):
// unw_backtrace itself, or a libgcc-based function that leaves out its own
// frame. Either stores frames beginning with the function that calls it.
using unwinderFn = int (*)(void** buf, int size);
unwinderFn loadCaptureFunction();
// Inline, so that a capture pays a test of the static's guard, not a call.
inline unwinderFn captureFunction() {
  static const unwinderFn fn = loadCaptureFunction();
  return fn;
}

// Appends frames[skip..n) to `stack`.
void appendFrames(Stack& stack, void* const* frames, int n, int skip);

// The stack of captureDeep's caller, whatever its depth (heap buffers,
// doubling until the whole stack fits), without its first `skip` frames.
[[gnu::noinline]] void captureDeep(Stack& stack, int skip);

// The frames a capture on the stack asks the unwinder for, and the slack
// after them that lets captureStore copy whole chunks from any skip.
inline constexpr int kCaptureBuffer = 128;
inline constexpr int kCaptureSlack = static_cast<int>(stackTraceMax);

struct captureStore {
  // Stores frames[skip..n) of a buffer of kCaptureBuffer + kCaptureSlack
  // entries into an empty `stack`. Inline: the capture's one copy.
  static void store(Stack& stack, void* const* frames, int n, int skip) {
    if (n > skip) stack.StoreCapture(frames + skip, static_cast<std::size_t>(n - skip));
  }
};

}  // namespace keel::exceptions::internal

// Captures the calling function's stack into `stack` (an empty Stack),
// beginning with the calling function itself, without its first `skip`
// frames. A macro so that no helper frame stands between the caller and the
// unwinder: every frame walked costs, and the caller's own frame is the one
// a record wants first. A stack deeper than the buffer on the stack is
// captured again by captureDeep.
#define KEEL_INTERNAL_CAPTURE_STACK(stack, skip)                                                 \
  do {                                                                                           \
    void* keel_frames_[::keel::exceptions::internal::kCaptureBuffer +                            \
                       ::keel::exceptions::internal::kCaptureSlack];                             \
    const int keel_n_ = ::keel::exceptions::internal::captureFunction()(                         \
        keel_frames_, ::keel::exceptions::internal::kCaptureBuffer);                             \
    if (keel_n_ < ::keel::exceptions::internal::kCaptureBuffer) {                                \
      ::keel::exceptions::internal::captureStore::store((stack), keel_frames_, keel_n_, (skip)); \
    } else {                                                                                     \
      ::keel::exceptions::internal::captureDeep((stack), (skip));                                \
    }                                                                                            \
  } while (false)
