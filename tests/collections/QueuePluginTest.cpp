// A queue shared with a plugin that was built with hidden visibility and is
// loaded at run time: both sides must reclaim by one epoch clock, or the
// plugin's collections free nodes that the host's walk still reads (under
// AddressSanitizer, a use after free in the walk).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::queuetest {
namespace {

using lang::Int;
using Queue = collections::ConcurrentLinkedQueue<Int, collections::internal::epochReclaimer<1>>;

TEST(QueuePluginTest, AHiddenVisibilityPluginReclaimsByTheHostsClock) {
  void* plugin = dlopen(KEEL_QUEUE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using Clock = const void* (*)();
  using Drain = Int (*)(void*, Int);
  auto clock = reinterpret_cast<Clock>(dlsym(plugin, "keel_queue_plugin_clock"));
  auto drain = reinterpret_cast<Drain>(dlsym(plugin, "keel_queue_plugin_drain"));
  ASSERT_NE(clock, nullptr);
  ASSERT_NE(drain, nullptr);
  EXPECT_EQ(clock(), &collections::internal::epochClock::instance()) << "two epoch clocks";

  auto q = collections::NewConcurrentLinkedQueue<Int, collections::internal::epochReclaimer<1>>();
  for (Int i = 0; i < 10; ++i) (void)q->Push(i);
  auto walk = q->Iterator();
  EXPECT_EQ(walk->Next().value, 0);
  // The plugin retires every node, the one under the walk's cursor included.
  EXPECT_EQ(drain(q.get(), 1000), 10);
  // The walk reads on through them.
  EXPECT_FALSE(walk->HasNext());
  walk.reset();
  q.reset();
  // The plugin's code may still be needed by what it left on its lists.
}

}  // namespace
}  // namespace keel::queuetest
