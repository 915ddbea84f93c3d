// Built without debug information: its frame has no file or line, so it is
// named by the module's own path.
#include "Probe.hpp"
#include "keel/internal/Platform.hpp"

extern "C" [[gnu::noinline]] void keel_probe_call_no_debug(void (*callback)(void*), void* arg) {
  callback(arg);
  KEEL_KEEP_FRAME();
}
