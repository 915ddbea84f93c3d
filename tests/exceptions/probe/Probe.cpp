// A module that the tests load at run time: one call through a frame of its
// own, at a line the caller can check.
#include "Probe.hpp"

#define KEEP_FRAME() asm volatile("" ::: "memory")

extern "C" {

const int keel_probe_call_line = __LINE__ + 3;

[[gnu::noinline]] void keel_probe_call(void (*callback)(void*), void* arg) {
  callback(arg);
  KEEP_FRAME();
}

}  // extern "C"
