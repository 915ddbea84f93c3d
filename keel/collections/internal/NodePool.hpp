// -----------------------------------------------------------------------------
// File: keel/collections/internal/NodePool.hpp
// -----------------------------------------------------------------------------
//
// Where ConcurrentLinkedQueue's nodes live. Not for users.
//
// A queue allocates a node on the pushing thread and frees it, through the
// reclaimer, on a taking thread: with the general-purpose allocator that is a
// cross-thread free for every element, and glibc keeps 48 bytes for a 32-byte
// node. nodePool recycles node memory instead:
//
//   - Slots of one size are carved from 64 KiB slabs that the pool maps from
//     the system itself, aligned to their size, so that a slot finds its slab
//     by masking its address. A slot costs its size and nothing more (the
//     slab's header is one cache line).
//   - Each thread keeps freed slots in a cache of its own (no atomics on the
//     common path): a list being filled and one full block of kBlock slots.
//   - Threads that free more than they allocate (the takers) hand full blocks
//     to a process-wide stack; threads that allocate more than they free (the
//     pushers) take blocks from it. One atomic operation per kBlock slots.
//
// What the pool keeps is bounded: each thread at most 2 * kBlock free slots,
// the shared stack at most kSharedBlocks blocks. A slot freed beyond that goes
// back to its slab, and a slab whose every slot has come back is unmapped
// (beyond the few kept for reuse), so a queue that drains gives its memory
// back to the system. A slab is held by
// any slot of it that is still in use or kept by a cache, so memory returns
// in slabs, as the oldest elements leave. A thread that exits hands its full
// block to the stack and gives the rest back.
//
// Address-sanitized builds skip the pool (nodes come from operator new), so
// that a node freed too early is caught by the sanitizer, not recycled.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "keel/internal/Platform.hpp"

namespace keel::collections::internal {

// A free slot. Blocks are chains of slots through `next`; the first slot of a
// block links the blocks on the shared stack through `nextBlock`.
struct poolSlot {
  poolSlot* next;
  poolSlot* nextBlock;
};

// The first cache line of a slab.
struct alignas(64) poolSlab {
  // Slots not given back to the slab: bumped and still in use or cached, or
  // not bumped yet by the thread that maps it. The slab is unmapped at 0.
  std::atomic<std::uint32_t> live;
};

inline constexpr std::size_t kPoolSlabBytes = std::size_t{64} * 1024;

// Slabs mapped now, spare ones included (for tests and benchmarks).
inline constinit std::atomic<std::size_t> poolSlabsMapped{0};

// Maps a slab of kPoolSlabBytes, aligned to its size.
inline void* mapPoolSlab() {
  constexpr std::size_t kBytes = kPoolSlabBytes;
  void* p = ::mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kBytes - 1) & ~(std::uintptr_t{kBytes} - 1);
  if (aligned != begin) ::munmap(p, aligned - begin);
  ::munmap(reinterpret_cast<void*>(aligned + kBytes), begin + kBytes - aligned);
#if defined(MADV_POPULATE_WRITE)
  // Faulting the slab in at once costs less than 16 separate page faults
  // (Linux 5.14 and later; older kernels refuse, and the pages fault one by one).
  ::madvise(reinterpret_cast<void*>(aligned), kBytes, MADV_POPULATE_WRITE);
#endif
  poolSlabsMapped.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

// A lock-free stack that holds at most Cap entries, linked through their
// member Link. pop() takes the whole stack by exchange and pushes the rest
// back, which has no ABA problem (popping one entry by CAS would). The count
// is raised before a push, so the stack never holds more than Cap; it may
// briefly refuse an entry while a pop puts the rest back.
template <class T, T* T::*Link, std::uint32_t Cap>
class cappedStack {
 public:
  // Pushes e, or returns false when the stack is full (e is left to the caller).
  bool tryPush(T* e) noexcept {
    if (count_.fetch_add(1, std::memory_order_relaxed) >= Cap) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    pushChain(e, e);
    return true;
  }

  // Takes one entry, or null.
  T* pop() noexcept {
    if (head_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    // Acquire: pairs with the release of pushChain, so what the pusher wrote
    // into the entry comes with it.
    T* all = head_.exchange(nullptr, std::memory_order_acquire);
    if (all == nullptr) return nullptr;
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (T* rest = all->*Link) {
      T* last = rest;
      while (last->*Link != nullptr) last = last->*Link;
      pushChain(rest, last);
    }
    return all;
  }

 private:
  // Pushes the chain first..last, already linked through Link.
  void pushChain(T* first, T* last) noexcept {
    T* head = head_.load(std::memory_order_relaxed);
    do {
      last->*Link = head;
    } while (!head_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  std::atomic<T*> head_{nullptr};
  std::atomic<std::uint32_t> count_{0};
};

// Empty slabs kept for reuse, of any slot shape: unmapping a slab interrupts
// every core that runs the process (the TLB shootdown), so a queue that grows
// and shrinks by a few slabs should not map and unmap them each time.
class spareSlabs {
 public:
  static constexpr std::uint32_t kKept = 8;

  static void* take() {
    if (spare* s = kept_.pop()) return s;
    return mapPoolSlab();
  }

  static void give(void* slab) noexcept {
    if (kept_.tryPush(static_cast<spare*>(slab))) return;
    ::munmap(slab, kPoolSlabBytes);
    poolSlabsMapped.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  struct spare {
    spare* next;
  };

  static inline constinit cappedStack<spare, &spare::next, kKept> kept_{};
};

// nodePool
//
// Slots of Size bytes aligned to Align. Static: one pool per slot shape, shared
// by every queue whose nodes have that shape. Thread-safe; allocate() and
// release() are lock-free (their slow paths call mmap and munmap).
template <std::size_t Size, std::size_t Align>
class nodePool {
 public:
  static_assert(Align <= alignof(poolSlab) && (Align & (Align - 1)) == 0);

  static constexpr std::size_t kSlot =
      ((Size > sizeof(poolSlot) ? Size : sizeof(poolSlot)) + Align - 1) / Align * Align;
  static constexpr std::size_t kFirst = sizeof(poolSlab);
  static constexpr std::uint32_t kSlots =
      static_cast<std::uint32_t>((kPoolSlabBytes - kFirst) / kSlot);
  static_assert(kSlots >= 2, "a slot shape the pool is not meant for");
  // Slots per hand-over between threads.
  static constexpr std::uint32_t kBlock = 64;
  // Blocks the shared stack keeps at most.
  static constexpr std::uint32_t kSharedBlocks = 32;

  static void* allocate() {
    cache& c = mine();
    if (poolSlot* s = c.filling) [[likely]] {
      c.filling = s->next;
      --c.count;
      return s;
    }
    return allocateSlow(c);
  }

  static void release(void* p) noexcept {
    auto* s = static_cast<poolSlot*>(p);
    cache& c = mine();
    if (c.count < kBlock && c.state == live) [[likely]] {
      s->next = c.filling;
      c.filling = s;
      ++c.count;
      return;
    }
    releaseSlow(c, s);
  }

 private:
  enum : unsigned char { unused = 0, live, exited };

  // One thread's free slots: `filling` (count slots) and one full block.
  // Trivial, so that it needs no guard and stays usable in the thread's
  // other thread-local destructors, whatever their order.
  struct cache {
    poolSlot* filling;
    poolSlot* full;
    poolSlab* bump;        // the slab this thread carves fresh slots from
    std::uint32_t count;   // slots on `filling`
    std::uint32_t bumped;  // slots of `bump` handed out
    unsigned char state;
  };

  static cache& mine() noexcept {
    static thread_local constinit cache c{};
    return c;
  }

  // Flushes the thread's cache when the thread exits.
  struct exitHook {
    exitHook() = default;
    exitHook(const exitHook&) = delete;
    exitHook& operator=(const exitHook&) = delete;
    ~exitHook() {
      cache& c = mine();
      giveBack(c.filling);
      c.filling = nullptr;
      c.count = 0;
      if (c.full != nullptr) share(c.full);
      c.full = nullptr;
      abandonBump(c);
      c.state = exited;
    }
  };

  static void enlist(cache& c) {
    [[maybe_unused]] static thread_local exitHook hook;
    c.state = live;
  }

  static void* allocateSlow(cache& c) {
    if (c.state == unused) enlist(c);
    if (c.state == live) {
      if (c.full != nullptr || (c.full = unshare()) != nullptr) {
        poolSlot* s = c.full;
        c.filling = s->next;
        c.count = kBlock - 1;
        c.full = nullptr;
        return s;
      }
    }
    if (c.bump == nullptr || c.bumped == kSlots) {
      // The old slab's slots are all handed out; it lives on in them.
      c.bump = ::new (spareSlabs::take()) poolSlab{};
      c.bump->live.store(kSlots, std::memory_order_relaxed);
      c.bumped = 0;
    }
    void* s = reinterpret_cast<unsigned char*>(c.bump) + kFirst + std::size_t{c.bumped} * kSlot;
    ++c.bumped;
    // After exit, nothing will carve from this slab again.
    if (c.state == exited) abandonBump(c);
    return s;
  }

  static void releaseSlow(cache& c, poolSlot* s) noexcept {
    if (c.state == unused) {
      // Registering the exit hook can fail only when memory is exhausted;
      // then the slot goes straight back to its slab.
      try {
        enlist(c);
      } catch (...) {
        s->next = nullptr;
        giveBack(s);
        return;
      }
    }
    if (c.state == exited) {
      s->next = nullptr;
      giveBack(s);
      return;
    }
    if (c.count < kBlock) {
      s->next = c.filling;
      c.filling = s;
      ++c.count;
      return;
    }
    // `filling` holds a whole block: it becomes the full one, and a full
    // block already there goes to the threads that allocate.
    if (c.full != nullptr) share(c.full);
    c.full = c.filling;
    s->next = nullptr;
    c.filling = s;
    c.count = 1;
  }

  // Puts a full block on the shared stack, or gives it back when the stack
  // keeps enough.
  static void share(poolSlot* block) noexcept {
    if (!shared_.tryPush(block)) giveBack(block);
  }

  // Takes one block from the shared stack, or null.
  static poolSlot* unshare() noexcept { return shared_.pop(); }

  static poolSlab* slabOf(void* slot) noexcept {
    return reinterpret_cast<poolSlab*>(reinterpret_cast<std::uintptr_t>(slot) &
                                       ~(std::uintptr_t{kPoolSlabBytes} - 1));
  }

  // Gives a chain of slots back to their slabs; unmaps the slabs emptied.
  static void giveBack(poolSlot* s) noexcept {
    while (s != nullptr) {
      poolSlot* next = s->next;
      drop(slabOf(s), 1);
      s = next;
    }
  }

  static void drop(poolSlab* slab, std::uint32_t slots) noexcept {
    // acq_rel: every use of the slab's slots happens before the unmap.
    if (slab->live.fetch_sub(slots, std::memory_order_acq_rel) == slots) spareSlabs::give(slab);
  }

  // Gives back the slots of the thread's slab that it never handed out.
  static void abandonBump(cache& c) noexcept {
    if (c.bump != nullptr && c.bumped < kSlots) drop(c.bump, kSlots - c.bumped);
    c.bump = nullptr;
    c.bumped = 0;
  }

  // Full blocks, linked through their first slot's nextBlock. The slots'
  // links, written by the thread that filled the block, go with it.
  static inline constinit cappedStack<poolSlot, &poolSlot::nextBlock, kSharedBlocks> shared_{};
};

// nodeMemory
//
// Memory for one node type: the pool when the shape suits it and the build is
// not address-sanitized, operator new otherwise.
template <class Node>
struct nodeMemory {
  // Slots up to 1 KiB, aligned no more than a cache line: a slab holds at
  // least 63 of them.
  static constexpr bool fitsPool() {
    if (alignof(Node) > alignof(poolSlab)) return false;
    return sizeof(Node) <= 1024;
  }
#if defined(KEEL_ASAN)
  static constexpr bool kPooled = false;
#else
  static constexpr bool kPooled = fitsPool();
#endif
  using pool = nodePool<sizeof(Node), alignof(Node)>;

  static void* allocate(std::size_t size) {
    if constexpr (kPooled) {
      if (size == sizeof(Node)) return pool::allocate();
    }
    return ::operator new (size, std::align_val_t{alignof(Node)});
  }

  static void release(void* p, [[maybe_unused]] std::size_t size) noexcept {
    if constexpr (kPooled) {
      if (size == sizeof(Node)) return pool::release(p);
    }
    ::operator delete (p, std::align_val_t{alignof(Node)});
  }
};

}  // namespace keel::collections::internal
