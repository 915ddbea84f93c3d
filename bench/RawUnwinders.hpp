// The raw unwinders the capture benchmarks measure keel against, called the
// way keel's capture calls them: libunwind's unw_backtrace, loaded privately
// as keel loads it, and libgcc's _Unwind_Backtrace.
#pragma once

#include <dlfcn.h>
#include <unwind.h>

namespace keel::bench {

using UnwBacktraceFn = int (*)(void**, int);

// unw_backtrace, or null when libunwind.so.8 cannot be loaded (then keel's
// capture uses libgcc's unwinder too).
inline UnwBacktraceFn LoadUnwBacktrace() {
  static const UnwBacktraceFn fn = [] {
    void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    return lib == nullptr ? nullptr : reinterpret_cast<UnwBacktraceFn>(dlsym(lib, "unw_backtrace"));
  }();
  return fn;
}

// Each stores the return addresses of the calling thread's frames into
// buf[0..size), its own frame first, and returns how many it stored;
// UnwBacktrace returns -1 without libunwind.
[[gnu::noinline]] inline int UnwBacktrace(void** buf, int size) {
  UnwBacktraceFn fn = LoadUnwBacktrace();
  int n = fn == nullptr ? -1 : fn(buf, size);
  asm volatile("" ::: "memory");  // no tail call: the frame stays
  return n;
}

struct LibgccWalk {
  void** buf;
  int size;
  int count;
};

inline _Unwind_Reason_Code LibgccFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<LibgccWalk*>(arg);
  int beforeInsn = 0;
  _Unwind_Ptr ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0 || w->count == w->size) return _URC_END_OF_STACK;
  w->buf[w->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

[[gnu::noinline]] inline int LibgccBacktrace(void** buf, int size) {
  LibgccWalk w{buf, size, 0};
  if (size > 0) _Unwind_Backtrace(LibgccFrame, &w);
  asm volatile("" ::: "memory");
  return w.count;
}

}  // namespace keel::bench
