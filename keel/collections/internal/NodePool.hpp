// -----------------------------------------------------------------------------
// File: keel/collections/internal/NodePool.hpp
// -----------------------------------------------------------------------------
//
// Where ConcurrentLinkedQueue's nodes live. Not for users. Any part may
// change, but an atomic access only with its id (Pn) and its row in
// docs/memory-orders.md (CONTRIBUTING.md).
//
// Glossary
//   cell         the memory of one node: kCell bytes inside a slab.
//   slab         kPoolSlabBytes mapped from the system, aligned to its size: a
//                header line (poolSlab), then kCells cells. A cell finds its
//                slab by masking its address; the slab counts its live cells.
//   bump         carving: the next cell of a slab in address order, by
//                bumping the slab's `carved` (one thread carves a slab at a
//                time, so no atomics).
//   filling      a thread's list of free cells, up to kBundle, that its
//                allocations take from and its frees add to.
//   bundle       kBundle free cells chained through `next`: what threads hand
//                each other, one atomic operation a bundle, on the shared
//                stack (linked through the first cell's `nextBundle`).
//   shelf        the partly carved slabs that threads share (slabShelf).
//   spare        an empty slab kept for reuse instead of unmapped
//                (spareSlabs).
//   give back    a free cell returned to its slab's count; the slab whose
//                count reaches 0 becomes a spare or is unmapped.
//
// A queue allocates a node on the pushing thread and frees it, through the
// reclaimer, on a taking thread: with the general-purpose allocator that is a
// cross-thread free for every element, and glibc keeps 48 bytes for a 32-byte
// node. nodePool recycles node memory instead:
//
//   - Cells of one size are carved from 64 KiB slabs that the pool maps from
//     the system itself, aligned to their size, so that a cell finds its slab
//     by masking its address. A cell costs its size and nothing more (the
//     slab's header is one cache line).
//   - Each thread keeps freed cells in a cache of its own (no atomics on the
//     common path): a list being filled and one full bundle of kBundle cells.
//   - Threads that free more than they allocate (the takers) hand full bundles
//     to a process-wide stack; threads that allocate more than they free (the
//     pushers) take bundles from it. One atomic operation per kBundle cells.
//   - New cells: a thread's first kStarterCells come from partly carved slabs
//     that all threads share, one cell at a time; after that it carves a slab
//     of its own, and when it exits it hands what is left of that slab on.
//     So a thread that pushes a few elements and exits, or pushes and idles,
//     holds no slab, and cells carved after a thread's exit hook come from
//     the shared slabs too. An exiting thread hands its full bundle to the
//     shared stack and gives its other free cells back to their slabs.
//
// What the pool keeps, beyond the cells in use (by a node, or retired and
// not freed yet), is bounded:
//   - per live thread: at most 2 * kBundle free cells, and, once it has carved
//     kStarterCells, the uncarved rest of one slab;
//   - per cell shape: kSharedBundles bundles of kBundle free cells, and
//     kPartialSlabs partly carved slabs;
//   - for all shapes: spareSlabs::kKept empty slabs.
// A slab whose every cell has come back is unmapped (beyond the spares), so a
// queue that drains gives its memory back to the system. But a slab is held
// by any cell of it that is in use or kept: memory returns in slabs, as the
// oldest elements leave, and at worst one long-lived element holds its 64 KiB
// slab. Pages of a slab carved one cell at a time become resident as they
// are reached; a slab that one thread carves is faulted in at once.
//
// Out of memory: allocate() throws std::bad_alloc when no slab can be mapped
// and leaves the pool as it was; built without exceptions, it writes a line
// to standard error and aborts, as the standard library's operator new does
// there. (Mixing translation units built with and without exceptions in one
// program gives the linker two definitions to choose from, as for any inline
// function that throws.)
//
// Address-sanitized builds skip the pool (nodes come from operator new), so
// that a node freed too early is caught by the sanitizer, not recycled.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "keel/internal/Platform.hpp"

namespace keel::collections::internal {

// A free cell. Bundles are chains of cells through `next`; the first cell of a
// bundle links the bundles on the shared stack through `nextBundle`.
struct poolCell {
  poolCell* next;
  poolCell* nextBundle;
};

// The first cache line of a slab.
struct alignas(64) poolSlab {
  // Cells not given back to the slab: carved and still in use or cached, or
  // not carved yet. The slab is unmapped (or kept as a spare) at 0, so a slab
  // that still has cells to carve stays mapped.
  std::atomic<std::uint32_t> live;
  // Cells carved so far, in address order. Written only by the one thread
  // that carves the slab at the time; the shelf of partly carved slabs hands
  // it on with the slab.
  std::uint32_t carved;
};

inline constexpr std::size_t kPoolSlabBytes = std::size_t{64} * 1024;

// Slabs mapped now, spare ones included (for tests and benchmarks). Each copy
// of the pool in a process counts the slabs it maps and unmaps (see nodePool).
inline constinit std::atomic<std::size_t> poolSlabsMapped{0};

// What running out of memory does: throws std::bad_alloc, or, in code built
// without exceptions, writes a line to standard error and aborts (as the
// standard library's operator new does there).
[[noreturn]] inline void poolOutOfMemory() {
#if defined(__cpp_exceptions)
  throw std::bad_alloc();
#else
  static constexpr char kMessage[] =
      "keel: out of memory: the queue's node pool cannot map a slab\n";
  [[maybe_unused]] const auto written = ::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
#endif
}

// The page sizes the slabs can be cut from: a slab is mapped, trimmed to its
// alignment and unmapped in kPoolSlabBytes pieces, so a page may be no larger
// (aarch64 and POWER kernels use 4, 16 or 64 KiB pages; none more).
constexpr bool poolPageFits(long pageBytes) noexcept {
  return pageBytes > 0 && kPoolSlabBytes % static_cast<std::size_t>(pageBytes) == 0;
}

// Aborts, with a line on standard error, on a system whose pages the slabs
// cannot be cut from; checked once, before the first slab is mapped.
inline void checkPoolPageSize(long pageBytes) noexcept {
  if (poolPageFits(pageBytes)) return;
  static constexpr char kMessage[] =
      "keel: the queue's node pool needs pages of at most 64 KiB, and this system's are larger\n";
  [[maybe_unused]] const auto written = ::write(2, kMessage, sizeof kMessage - 1);
  std::abort();
}

// Maps a slab of kPoolSlabBytes, aligned to its size. `populate` faults it
// in at once, for a slab that one thread is about to carve whole; otherwise
// its pages become resident as cells are carved from them.
inline void* mapPoolSlab(bool populate) {
  constexpr std::size_t kBytes = kPoolSlabBytes;
  [[maybe_unused]] static const bool pageChecked =
      (checkPoolPageSize(::sysconf(_SC_PAGESIZE)), true);
  void* p = ::mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) poolOutOfMemory();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kBytes - 1) & ~(std::uintptr_t{kBytes} - 1);
  if (aligned != begin) ::munmap(p, aligned - begin);
  ::munmap(reinterpret_cast<void*>(aligned + kBytes), begin + kBytes - aligned);
#if defined(MADV_POPULATE_WRITE)
  // Faulting the slab in at once costs less than 16 separate page faults
  // (Linux 5.14 and later; older kernels refuse, and the pages fault one by one).
  if (populate) ::madvise(reinterpret_cast<void*>(aligned), kBytes, MADV_POPULATE_WRITE);
#else
  (void)populate;
#endif
  // (P1) a count for tests and benchmarks, ordering nothing.
  poolSlabsMapped.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

// A lock-free stack that holds at most Cap entries, linked through their
// member Link. pop() takes the whole stack by exchange and pushes the rest
// back, which has no ABA problem (popping one entry by CAS would). The count
// is raised before a push, so the stack never holds more than Cap; it may
// briefly refuse an entry while a pop puts the rest back. A cache line of its
// own: every thread that hands bundles or slabs on writes it.
template <class T, T* T::*Link, std::uint32_t Cap>
class alignas(keel::internal::kCacheLineSeparation) cappedStack {
 public:
  // Pushes e, or returns false when the stack is full (e is left to the caller).
  bool tryPush(T* e) noexcept {
    // (P3) the cap: a bound on what the stack keeps, ordering nothing.
    if (count_.fetch_add(1, std::memory_order_relaxed) >= Cap) {
      // (P4) as (P3).
      count_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    pushChain(e, e);
    return true;
  }

  // Takes one entry, or null.
  T* pop() noexcept {
    // (P5) a look first, so that an empty stack's line stays shared.
    if (head_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    // (P6) acquire: pairs with the release (P9) of pushChain, so what the
    //      pusher wrote into the entry comes with it.
    T* all = head_.exchange(nullptr, std::memory_order_acquire);
    if (all == nullptr) return nullptr;
    // (P7) as (P3).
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
    // (P8) the expected value of the CAS (P9), which decides.
    T* head = head_.load(std::memory_order_relaxed);
    do {
      last->*Link = head;
      // (P9) release: the chain's links and contents go with it; pairs with
      //      (P6).
    } while (!head_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  std::atomic<T*> head_{nullptr};
  std::atomic<std::uint32_t> count_{0};
};

// At most Cap partly carved slabs, each in an entry of its own: a thread
// takes one by exchanging its entry with null, so the others still see the
// rest (a stack taken whole would hide them all while its taker is
// preempted, and each thread that looked meanwhile would map a slab).
template <std::uint32_t Cap>
class alignas(keel::internal::kCacheLineSeparation) slabShelf {
 public:
  // Puts the slab on the shelf, or returns false when the shelf is full.
  bool tryPut(poolSlab* slab) noexcept {
    for (auto& e : entries_) {
      poolSlab* expected = nullptr;
      // (P10) a look first, so that full entries' lines stay shared.
      if (e.load(std::memory_order_relaxed) != nullptr) continue;
      // (P11) release: the slab's `carved` goes with it; pairs with (P13).
      if (e.compare_exchange_strong(expected, slab, std::memory_order_release,
                                    std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Takes a slab off the shelf, or null.
  poolSlab* take() noexcept {
    for (auto& e : entries_) {
      // (P12) as (P10).
      if (e.load(std::memory_order_relaxed) == nullptr) continue;
      // (P13) acquire: pairs with (P11).
      if (poolSlab* slab = e.exchange(nullptr, std::memory_order_acquire)) return slab;
    }
    return nullptr;
  }

 private:
  std::atomic<poolSlab*> entries_[Cap]{};
};

// Empty slabs kept for reuse, of any cell shape: unmapping a slab interrupts
// every core that runs the process (the TLB shootdown), so a queue that grows
// and shrinks by a few slabs should not map and unmap them each time.
class spareSlabs {
 public:
  static constexpr std::uint32_t kKept = 8;

  // A spare slab, or a new one (see mapPoolSlab for `populate`).
  static void* take(bool populate) {
    if (spare* s = kept_.pop()) return s;
    return mapPoolSlab(populate);
  }

  static void give(void* slab) noexcept {
    if (kept_.tryPush(static_cast<spare*>(slab))) return;
    ::munmap(slab, kPoolSlabBytes);
    // (P2) as (P1).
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
// Cells of Size bytes aligned to Align. Static: one pool per cell shape, shared
// by every queue whose nodes have that shape. Thread-safe; allocate() and
// release() are lock-free (their slow paths call mmap and munmap).
//
// A program may hold several copies of one pool: a plugin built with hidden
// visibility, or loaded without its host exporting its symbols, has statics
// of its own. A cell allocated by one copy and released by another is still
// sound: a slab describes itself (its header counts its cells, a cell finds
// its slab by its address), so the cell joins the releasing copy's cache or
// goes back to its slab. The copies only keep spare slabs and count
// poolSlabsMapped each for itself (the sum over the copies is the count), and
// each keeps the bounds above for itself. A copy unloaded by dlclose leaves
// what it kept mapped (its spare, shared and partly carved slabs).
template <std::size_t Size, std::size_t Align>
class nodePool {
 public:
  static_assert(Align <= alignof(poolSlab) && (Align & (Align - 1)) == 0);

  static constexpr std::size_t kCell =
      ((Size > sizeof(poolCell) ? Size : sizeof(poolCell)) + Align - 1) / Align * Align;
  static constexpr std::size_t kFirst = sizeof(poolSlab);
  static constexpr std::uint32_t kCells =
      static_cast<std::uint32_t>((kPoolSlabBytes - kFirst) / kCell);
  static_assert(kCells >= 2, "a cell shape the pool is not meant for");
  // Cells per hand-over between threads.
  static constexpr std::uint32_t kBundle = 64;
  // Bundles the shared stack keeps at most: at least what one collection of
  // the queue's default reclaimer frees at once (4096 nodes), so that a
  // taker's burst comes back to the pushers. A burst that overflows the stack
  // gives its excess back to slabs that the cells still in use keep mapped,
  // while the pushers carve new slabs: the slabs mapped would keep growing.
  static constexpr std::uint32_t kSharedBundles = 64;
  // Partly carved slabs kept for the threads that carve next.
  static constexpr std::uint32_t kPartialSlabs = 4;
  // Cells a thread carves from the partly carved slabs, one at a time,
  // before it carves a slab of its own: a thread that pushes a few elements
  // and exits, or idles, holds no slab.
  static constexpr std::uint32_t kStarterCells = kBundle;

  // Throws std::bad_alloc when a slab cannot be mapped (see poolOutOfMemory);
  // the pool is unchanged then.
  static void* allocate() {
    cache& c = mine();
    if (poolCell* s = c.filling) [[likely]] {
      c.filling = s->next;
      --c.count;
      return s;
    }
    return allocateSlow(c);
  }

  static void release(void* p) noexcept {
    auto* s = static_cast<poolCell*>(p);
    cache& c = mine();
    if (c.count < kBundle && c.state == live) [[likely]] {
      s->next = c.filling;
      c.filling = s;
      ++c.count;
      return;
    }
    releaseSlow(c, s);
  }

 private:
  enum : unsigned char { unused = 0, live, exited };

  // One thread's free cells: `filling` (count cells) and one full bundle.
  // Trivial, so that it needs no guard and stays usable in the thread's
  // other thread-local destructors, whatever their order.
  struct cache {
    poolCell* filling;
    poolCell* full;
    poolSlab* own;          // the slab this thread carves, never a fully carved one
    std::uint32_t count;    // cells on `filling`
    std::uint32_t started;  // cells carved from the partly carved slabs, up to kStarterCells
    unsigned char state;
  };

  static cache& mine() noexcept {
    static thread_local constinit cache c{};
    return c;
  }

  // Flushes the thread's cache when the thread exits, and hands its slab on.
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
      if (c.own != nullptr) handOn(c.own);
      c.own = nullptr;
      c.state = exited;
    }
  };

  static void enlist(cache& c) noexcept {
    // Registering the hook allocates nothing that can throw: the runtime
    // reports a failure to register a thread's destructor itself.
    [[maybe_unused]] static thread_local exitHook hook;
    c.state = live;
  }

  static void* allocateSlow(cache& c) {
    if (c.state == unused) enlist(c);
    // After the exit hook, nothing may stay with the thread: a cell comes
    // from the slabs shared by all.
    if (c.state == exited) return carveShared();
    if (c.full != nullptr || (c.full = unshare()) != nullptr) {
      poolCell* s = c.full;
      c.filling = s->next;
      c.count = kBundle - 1;
      c.full = nullptr;
      return s;
    }
    if (c.own == nullptr) {
      if (c.started < kStarterCells) {
        void* s = carveShared();
        ++c.started;
        return s;
      }
      // Carved whole by this thread: a partly carved one first, then a
      // fresh one faulted in at once. Nothing has changed if this throws.
      poolSlab* slab = partial_.take();
      c.own = slab != nullptr ? slab : freshSlab(true);
    }
    void* s = carve(c.own);
    // A fully carved slab lives on in its cells; the thread no longer reads it.
    if (c.own->carved == kCells) c.own = nullptr;
    return s;
  }

  static void releaseSlow(cache& c, poolCell* s) noexcept {
    if (c.state == unused) enlist(c);
    if (c.state == exited) {
      s->next = nullptr;
      giveBack(s);
      return;
    }
    if (c.count < kBundle) {
      s->next = c.filling;
      c.filling = s;
      ++c.count;
      return;
    }
    // `filling` holds a whole bundle: it becomes the full one, and a full
    // bundle already there goes to the threads that allocate.
    if (c.full != nullptr) share(c.full);
    c.full = c.filling;
    s->next = nullptr;
    c.filling = s;
    c.count = 1;
  }

  // A slab with every cell still to carve; throws when none can be mapped.
  static poolSlab* freshSlab(bool populate) {
    auto* slab = ::new (spareSlabs::take(populate)) poolSlab{};
    // (P14) the slab is not shared yet: whatever hands its cells on
    //       publishes it.
    slab->live.store(kCells, std::memory_order_relaxed);
    return slab;
  }

  // The next cell of a slab with cells left to carve.
  static void* carve(poolSlab* slab) noexcept {
    void* s = reinterpret_cast<unsigned char*>(slab) + kFirst + std::size_t{slab->carved} * kCell;
    ++slab->carved;
    return s;
  }

  // One cell from the partly carved slabs (a new one when there is none),
  // whose slab goes back for the next thread. Two atomic operations a cell:
  // for a thread's first cells and those after its exit hook only. A new
  // slab is not faulted in whole: its pages become resident as they are
  // carved.
  static void* carveShared() {
    poolSlab* slab = partial_.take();
    if (slab == nullptr) slab = freshSlab(false);
    void* s = carve(slab);
    if (slab->carved < kCells) handOn(slab);
    return s;
  }

  // Keeps a partly carved slab for the next thread that carves, or gives its
  // uncarved cells back when enough are kept.
  static void handOn(poolSlab* slab) noexcept {
    if (!partial_.tryPut(slab)) drop(slab, kCells - slab->carved);
  }

  // Puts a full bundle on the shared stack, or gives it back when the stack
  // keeps enough.
  static void share(poolCell* bundle) noexcept {
    if (!shared_.tryPush(bundle)) giveBack(bundle);
  }

  // Takes one bundle from the shared stack, or null.
  static poolCell* unshare() noexcept { return shared_.pop(); }

  static poolSlab* slabOf(void* cell) noexcept {
    return reinterpret_cast<poolSlab*>(reinterpret_cast<std::uintptr_t>(cell) &
                                       ~(std::uintptr_t{kPoolSlabBytes} - 1));
  }

  // Gives a chain of cells back to their slabs; unmaps the slabs emptied.
  // One RMW per run of cells of one slab, not per cell: a drain with no
  // pusher to take its bundles gives back every cell it frees, mostly in
  // runs of a slab's consecutive cells. Every link of a run is read before
  // its drop, which may unmap the slab.
  static void giveBack(poolCell* s) noexcept {
    while (s != nullptr) {
      poolSlab* const slab = slabOf(s);
      std::uint32_t cells = 0;
      do {
        s = s->next;
        ++cells;
      } while (s != nullptr && slabOf(s) == slab);
      drop(slab, cells);
    }
  }

  static void drop(poolSlab* slab, std::uint32_t cells) noexcept {
    // (P15) acq_rel: every use of the slab's cells happens before the unmap;
    //       pairs with (P15) of the other cells' givers.
    if (slab->live.fetch_sub(cells, std::memory_order_acq_rel) == cells) spareSlabs::give(slab);
  }

  // Full bundles, linked through their first cell's nextBundle. The cells'
  // links, written by the thread that filled the bundle, go with it.
  static inline constinit cappedStack<poolCell, &poolCell::nextBundle, kSharedBundles> shared_{};

  // Partly carved slabs, carved by no thread while here (their `live` counts
  // the cells still to carve, so they stay mapped).
  static inline constinit slabShelf<kPartialSlabs> partial_{};
};

// nodeMemory
//
// Memory for one node type: the pool when the shape suits it and the build is
// not address-sanitized, operator new otherwise.
template <class Node>
struct nodeMemory {
  // Cells up to 1 KiB, aligned no more than a cache line: a slab holds at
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
