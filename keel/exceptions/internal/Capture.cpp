#include "keel/exceptions/internal/Capture.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <memory>

#include "keel/internal/Platform.hpp"

// Defined by the ThreadSanitizer runtime only; weak, so that a program
// without it leaves the address null.
extern "C" [[gnu::weak]] void __tsan_init();  // NOLINT(bugprone-reserved-identifier)

namespace keel::exceptions::internal {
namespace {

using unwBacktraceFn = int (*)(void**, int);

// Whether the ThreadSanitizer runtime is in the process: asked when the
// capture is first used, not when keel is compiled, because a TSan program
// may link a keel built without it. The weak reference finds a runtime that
// the program links; the look-up, one that it exports.
bool underThreadSanitizer() {
  return &__tsan_init != nullptr || dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

// libunwind is loaded privately (RTLD_LOCAL) rather than linked: linking it
// would rebind the C++ exception ABI (_Unwind_RaiseException) to libunwind.
unwBacktraceFn loadUnwBacktrace() {
  // A thread that has used unw_backtrace crashes at exit under
  // ThreadSanitizer (libunwind's per-thread cache destructor runs inside its
  // interceptors): such a process takes libgcc's unwinder.
  if (underThreadSanitizer()) return nullptr;
  void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<unwBacktraceFn>(dlsym(lib, "unw_backtrace"));
}

unwBacktraceFn getUnwBacktrace() {
  static const unwBacktraceFn fn = loadUnwBacktrace();
  return fn;
}

struct libgccState {
  void** buf;
  int size;
  int count;
  int skip = 0;
};

_Unwind_Reason_Code libgccFrame(_Unwind_Context* ctx, void* arg) {
  auto* s = static_cast<libgccState*>(arg);
  int beforeInsn = 0;
  _Unwind_Ptr ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0 || s->count == s->size) return _URC_END_OF_STACK;
  if (s->skip > 0) {
    --s->skip;
    return _URC_NO_REASON;
  }
  s->buf[s->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// _Unwind_Backtrace reports its caller, this function, first: skipped, so
// that buf[0] lies in this function's caller, as with unw_backtrace.
[[gnu::noinline]] int libgccFromCaller(void** buf, int size) {
  libgccState s{buf, size, 0, 1};
  if (size > 0) _Unwind_Backtrace(libgccFrame, &s);
  KEEL_KEEP_FRAME();
  return s.count;
}

}  // namespace

unwinderFn loadCaptureFunction() {
  unwBacktraceFn unw = getUnwBacktrace();
  return unw != nullptr ? unwinderFn(unw) : unwinderFn(libgccFromCaller);
}

void appendFrames(Stack& stack, void* const* frames, int n, int skip) {
  if (n > skip) stack.AppendRaw(frames + skip, static_cast<std::size_t>(n - skip));
}

void captureDeep(Stack& stack, int skip) {
  const unwinderFn unwind = captureFunction();
  int size = kCaptureBuffer;
  std::unique_ptr<void*[]> frames;
  int n = size;
  while (n == size) {
    size *= 2;
    frames = std::make_unique<void*[]>(static_cast<std::size_t>(size));
    n = unwind(frames.get(), size);
  }
  // frames[0] lies in this function: the caller's stack begins at frames[1].
  appendFrames(stack, frames.get(), n, skip + 1);
  KEEL_KEEP_FRAME();
}

}  // namespace keel::exceptions::internal
