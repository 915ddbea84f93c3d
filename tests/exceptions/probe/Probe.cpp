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

}  // extern "C"
