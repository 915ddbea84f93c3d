#include "keel/exceptions/internal/Blocks.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "keel/internal/Platform.hpp"

namespace keel::exceptions::internal {
namespace {

// The heap underneath, through std::allocator, which frees with the size
// where the compiler has sized deallocation. Every block is begun as a
// byte array, which implicitly creates the caller's objects in it, also in
// a block that held others before.
void* heapAllocate(std::size_t bytes) {
  return ::new (std::allocator<std::byte>().allocate(bytes)) std::byte[bytes];
}
void heapFree(void* block, std::size_t bytes) noexcept {
  std::allocator<std::byte>().deallocate(static_cast<std::byte*>(block), bytes);
}

#if !defined(KEEL_ASAN)

// The sizes kept: a record's message text (its string and the shared
// count, 48 bytes with libstdc++); a shared IndexOutOfBound (the
// collections' record, 264 bytes) or the room of a stack of 17 to 32 frames,
// with room to spare; the room of 33 to 64 frames. Every block of a class is
// allocated at the class's size, so that a kept block serves any request of
// its class.
constexpr std::size_t kClassBytes[] = {64, 320, 512};
constexpr int kClasses = 3;
// Enough for a thread that drops each record before it makes the next, or
// holds a few at once; what a thread frees beyond this goes to the heap.
constexpr int kKept = 4;

int classOf(std::size_t bytes) {
  for (int c = 0; c < kClasses; ++c) {
    if (bytes <= kClassBytes[c]) return c;
  }
  return -1;
}

// Trivially destructible and constant-initialized, so that it is usable at
// any point of the thread's life (no guard, no destructor of its own).
struct threadBlocks {
  void* kept[kClasses][kKept];
  int count[kClasses];
  bool releaseRegistered;
  bool released;  // the thread is ending: blocks go straight back to the heap
  // Set while this thread changes the kept blocks: a signal handler that
  // interrupts it then finds the lists halfway changed, and uses the heap.
  bool busy;
};
constinit thread_local threadBlocks blocksOfThread{};

// Marks the thread's lists busy for the scope. The fences keep the compiler
// from moving the lists' loads and stores out of it: a handler runs on this
// thread, so no hardware ordering is needed.
class busyScope {
 public:
  explicit busyScope(threadBlocks& t) noexcept : t_(t) {
    t_.busy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~busyScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_.busy = false;
  }
  busyScope(const busyScope&) = delete;
  busyScope& operator=(const busyScope&) = delete;

 private:
  threadBlocks& t_;
};

// Frees what the thread keeps when it ends (registered with its first kept
// block); a block freed after that goes to the heap.
struct releaseAtExit {
  ~releaseAtExit() {
    threadBlocks& t = blocksOfThread;
    busyScope scope(t);
    t.released = true;
    for (int c = 0; c < kClasses; ++c) {
      while (t.count[c] > 0) heapFree(t.kept[c][--t.count[c]], kClassBytes[c]);
    }
  }
};
thread_local releaseAtExit exitRelease;

#endif

}  // namespace

#if defined(KEEL_ASAN)

// No kept blocks: AddressSanitizer reports a use of a freed record's memory
// only while the heap has not handed that memory out again.
void* allocateBlock(std::size_t bytes) { return heapAllocate(bytes); }
void freeBlock(void* block, std::size_t bytes) noexcept { heapFree(block, bytes); }

#else

void* allocateBlock(std::size_t bytes) {
  const int c = classOf(bytes);
  if (c < 0) return heapAllocate(bytes);
  // The lists are read only inside the scope: a handler may change them
  // until it begins.
  if (threadBlocks& t = blocksOfThread; !t.busy) {
    busyScope scope(t);
    if (t.count[c] > 0) return ::new (t.kept[c][--t.count[c]]) std::byte[kClassBytes[c]];
  }
  return heapAllocate(kClassBytes[c]);
}

void freeBlock(void* block, std::size_t bytes) noexcept {
  const int c = classOf(bytes);
  if (c < 0) {
    heapFree(block, bytes);
    return;
  }
  if (threadBlocks& t = blocksOfThread; !t.busy) {
    busyScope scope(t);
    if (!t.released && t.count[c] < kKept) {
      if (!t.releaseRegistered) {
        t.releaseRegistered = true;
        static_cast<void>(&exitRelease);  // the first use registers its destructor
      }
      t.kept[c][t.count[c]++] = block;
      return;
    }
  }
  heapFree(block, kClassBytes[c]);
}

#endif

}  // namespace keel::exceptions::internal
