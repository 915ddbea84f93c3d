// A plugin with a copy of the node pool of its own: built with hidden
// visibility, so the pool's inline statics (its shared stacks, spare slabs,
// thread caches and counter) are not the host's. It exports four functions
// for the host to reach that copy.
#include <cstddef>

#include "keel/collections/internal/NodePool.hpp"

namespace {
// The shape of a queue node holding an 8-byte element, as in the host.
using Pool = keel::collections::internal::nodePool<32, 8>;
}  // namespace

#define KEEL_PLUGIN_API extern "C" __attribute__((visibility("default")))

KEEL_PLUGIN_API void* keelPluginAllocate() { return Pool::allocate(); }

KEEL_PLUGIN_API void keelPluginRelease(void* p) { Pool::release(p); }

KEEL_PLUGIN_API std::size_t keelPluginSlabsMapped() {
  return keel::collections::internal::poolSlabsMapped.load();
}

KEEL_PLUGIN_API const void* keelPluginCounter() {
  return &keel::collections::internal::poolSlabsMapped;
}
