// Two copies of the node pool in one process, the host's and a dlopen'ed
// plugin's (NodePoolPlugin.cpp, hidden visibility): slots allocated by one
// copy and released by the other, on threads that come and go, are never
// handed out twice, stay writable while in use, and their slabs go back to
// the system once all are released.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "keel/collections/internal/NodePool.hpp"

namespace {

using keel::collections::internal::poolSlabsMapped;
using keel::collections::internal::spareSlabs;
using Pool = keel::collections::internal::nodePool<32, 8>;

class Plugin {
 public:
  Plugin() : handle_(dlopen(KEEL_NODE_POOL_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    allocate = reinterpret_cast<void* (*)()>(dlsym(handle_, "keelPluginAllocate"));
    release = reinterpret_cast<void (*)(void*)>(dlsym(handle_, "keelPluginRelease"));
    slabsMapped = reinterpret_cast<std::size_t (*)()>(dlsym(handle_, "keelPluginSlabsMapped"));
    counter = reinterpret_cast<const void* (*)()>(dlsym(handle_, "keelPluginCounter"));
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }

  bool Loaded() const {
    return allocate != nullptr && release != nullptr && slabsMapped != nullptr &&
           counter != nullptr;
  }

  void* (*allocate)() = nullptr;
  void (*release)(void*) = nullptr;
  std::size_t (*slabsMapped)() = nullptr;
  const void* (*counter)() = nullptr;

 private:
  void* handle_;
};

// A slot in use, and which copy allocated it.
struct Held {
  void* slot;
  bool byPlugin;
};

// Each slot holds its own address and a round number while in use.
void Stamp(void* slot, std::uint64_t round) {
  const auto self = reinterpret_cast<std::uint64_t>(slot);
  std::memcpy(slot, &self, sizeof self);
  std::memcpy(static_cast<unsigned char*>(slot) + 8, &round, sizeof round);
}

bool Intact(void* slot, std::uint64_t round) {
  std::uint64_t self = 0;
  std::uint64_t r = 0;
  std::memcpy(&self, slot, sizeof self);
  std::memcpy(&r, static_cast<unsigned char*>(slot) + 8, sizeof r);
  return self == reinterpret_cast<std::uint64_t>(slot) && r == round;
}

TEST(NodePoolAcrossCopies, SlotsReleasedByTheOtherCopyStaySound) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  // Otherwise the test would check one copy against itself.
  ASSERT_NE(plugin.counter(), static_cast<const void*>(&poolSlabsMapped));
  // Each copy counts what it maps and unmaps; the sum is the process's.
  auto mapped = [&] { return poolSlabsMapped.load() + plugin.slabsMapped(); };
  const std::size_t before = mapped();

  std::vector<Held> held;
  std::vector<std::uint64_t> rounds;
  const std::size_t each = std::size_t{Pool::kCells} + 100;
  for (std::uint64_t round = 0; round < 12; ++round) {
    // One thread allocates from both copies...
    std::thread([&] {
      for (std::size_t i = 0; i < each; ++i) {
        for (bool byPlugin : {false, true}) {
          void* p = byPlugin ? plugin.allocate() : Pool::allocate();
          Stamp(p, round);
          held.push_back({p, byPlugin});
          rounds.push_back(round);
        }
      }
    }).join();
    std::set<void*> distinct;
    for (std::size_t i = 0; i < held.size(); ++i) {
      distinct.insert(held[i].slot);
      ASSERT_TRUE(Intact(held[i].slot, rounds[i])) << "round " << round << ", slot " << i;
    }
    ASSERT_EQ(distinct.size(), held.size()) << "a slot handed out twice, round " << round;
    // ...another releases every other slot through the copy that did not
    // allocate it.
    std::thread([&] {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (i % 2 == 1) {
          held[i].byPlugin ? Pool::release(held[i].slot) : plugin.release(held[i].slot);
        } else {
          held[kept] = held[i];
          rounds[kept] = rounds[i];
          ++kept;
        }
      }
      held.resize(kept);
      rounds.resize(kept);
    }).join();
  }
  std::thread([&] {
    for (const Held& h : held) h.byPlugin ? Pool::release(h.slot) : plugin.release(h.slot);
  }).join();
  // What each copy may keep: its spare slabs, the slabs its shared blocks
  // hold, and its partly carved slabs.
  const std::size_t keptBySharedBlocks =
      std::size_t{Pool::kSharedBundles} * Pool::kBundle / Pool::kCells + 2;
  EXPECT_LE(mapped(), before + 2 * (spareSlabs::kKept + keptBySharedBlocks + Pool::kPartialSlabs));
}

}  // namespace
