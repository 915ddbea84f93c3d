// A module that the tests load at run time: one call through a frame of its
// own, at a line the caller can check.
#include "Probe.hpp"

#include "keel/internal/Platform.hpp"

extern "C" {

const int keel_probe_call_line = __LINE__ + 3;

[[gnu::noinline]] void keel_probe_call(void (*callback)(void*), void* arg) {
  callback(arg);
  KEEL_KEEP_FRAME();
}

// The lines of the inlined helper's call of `callback` and of its own call.
const int keel_probe_inlined_lines[2] = {__LINE__ + 5, __LINE__ + 9};

}  // extern "C"

[[gnu::always_inline]] inline void CallThrough(void (*callback)(void*), void* arg) {
  callback(arg);
}

extern "C" [[gnu::noinline]] void keel_probe_call_inlined(void (*callback)(void*), void* arg) {
  CallThrough(callback, arg);
  KEEL_KEEP_FRAME();
}
