// -----------------------------------------------------------------------------
// File: keel/collections/internal/EpochReclaimer.hpp
// -----------------------------------------------------------------------------
//
// How ConcurrentLinkedQueue frees its nodes. Not for users. Any part may
// change, but an atomic access only with its id (Rn, Ln) and its row in
// docs/memory-orders.md (CONTRIBUTING.md).
//
// Glossary
//   slot         one word of the process-wide registry (epochSlot): idle (0),
//                active at e, parked at e, or revoked. A slot's holder is a
//                thread (for its regions) or an iterator (its reservation).
//   region       a span in which a thread may read the queue's nodes: its
//                slot is active at the epoch it began in. A thread's regions
//                nest and share its slot (epochReclaimer::region).
//   reservation  a region that belongs to an object, not a thread: an
//                iterator's, with a slot of its own, active inside its calls
//                and parked between them.
//   park, resume the store that ends a call (R9) and the CAS that starts the
//                next one (R11).
//   revoke       the scan's CAS of a parked slot lagging RevokeAfter epochs
//                behind (R10): from then on it holds nothing back.
//   scan         oldest(): the walk over the slots held (R5, R4) that finds
//                the oldest epoch still held, revoking on the way.
//   retire       handing a node that no link of the queue names any more to
//                the retiring thread's list (never allocates).
//   batch        the nodes a thread retired and sealed together (up to
//                Batch of them; merged batches are larger).
//   seal         the epoch's fetch_add (R3) that closes a batch.
//   stamp        the epoch value that a batch's seal moved past: the batch is
//                freed once every slot is idle or holds a newer epoch.
//   collect      freeing the batches whose stamps allow it, at most
//                kFreeLimit nodes a call.
//   orphan       a batch left by a thread that exited, on the process-wide
//                list of its node type (filed by R8).
//   adopt        taking the whole orphan list by one exchange (R7) into the
//                collecting thread's own batches.
//
// epochReclaimer is epoch-based reclamation whose reservations are objects,
// not threads. A reservation is a slot in a process-wide registry that holds
// the epoch in which its holder's region began (0: no region). Each thread
// owns one slot for the short regions of its operations; each iterator owns a
// slot of its own for its whole life, so an iterator can be handed to another
// thread between calls and destroyed there: nothing about it is thread-local.
//
// An iterator's reservation is active inside its calls and parked between
// them. A scan may revoke a parked reservation that lags RevokeAfter epochs
// behind (one CAS from "parked at e" to "revoked", which then counts as
// idle), so an idle iterator holds back a bounded amount, and nothing at all
// of what others retire once it has been revoked. The iterator's next call
// finds the revocation when it resumes (one CAS from "parked at e" to
// "active at e"), publishes a fresh epoch and starts again from the queue's
// roots, dropping every node it kept. Active reservations are never revoked,
// so nothing that a call reads is freed under it.
//
// A node is retired by the thread whose CAS made it unreachable from the
// queue's roots. Retired nodes gather in a per-thread list, linked through
// the nodes themselves, so that retiring never allocates and cannot fail;
// every Batch of them is sealed with a stamp, the epoch value that the seal's
// fetch_add moved past. A sealed batch is freed once every slot is either
// idle or holds an epoch newer than the stamp:
//
//   A region whose slot holds r > stamp read the epoch after the seal's
//   fetch_add (R3), which comes after every CAS that unlinked the batch's
//   nodes, and it reads the queue only after publishing r (R1): it cannot
//   reach them. A region whose slot the scan (R4) found idle, or did not
//   visit because its bit in the registry was clear (R5), published its
//   epoch after the scan read there, so it too reads the queue only after
//   the unlinking. All of R1, R3, R4, R5, R6 and the queue's own CASes are
//   seq_cst, which puts them in one total order.
//
// The rule compares stamps with reservations, not epochs modulo 3, so there
// is no moment at which an early free can slip through, whoever frees: the
// owner of the list or a thread that adopted it. Giving a stamp a later value
// only delays the free, which is what merging two batches does.
//
// Freeing is spread out: a seal inside an operation's region only marks the
// list, the thread collects when the region ends (so it holds nobody back
// while it frees), and each collection frees at most 4 * Batch nodes, so
// that no single operation pays for a backlog that a Clear() left behind.
//
// A thread that exits seals what it retired, frees what it may (again, when
// freed elements retire nodes themselves) and pushes the rest onto a
// process-wide orphan list for its node type; it never waits. From then on
// the thread retires straight onto that list, and a region that a later
// thread-local or static destructor opens takes a slot only for its
// duration. The next thread that collects nodes of that type adopts the
// orphans and frees them once the rule allows it. What is held that way is
// bounded by what the oldest live reservation holds back: without an
// iterator, each thread keeps at most Batch - 1 unsealed nodes per node type
// and the batches sealed while a region was open: with the default batch of
// 1024, about 2 x 1024 nodes per thread and node type (80 KiB of the 40-byte
// nodes of a word-sized element), and a collection frees up to 4096 at once.
//
// The clock and the registry are one per process (epochClock::instance() is
// defined in the compiled library). The orphan lists are inline statics, so a
// module that does not share them with the host has lists of its own; that
// is safe, because the rule depends only on the clock and the slots: a node
// on either side's list is freed only once no reservation anywhere can reach
// it.
//
// After fork(), the child has only the thread that forked: every region or
// iterator call that was open in another thread is revoked in the child (a
// pthread_atfork handler), so that the child frees again. A fork from inside
// an iterator call of the forking thread is not supported.
//
// leakingReclaimer frees nothing before the queue is destroyed (benchmarks
// and tests only).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "keel/Export.hpp"
#include "keel/collections/internal/QueueTestHooks.hpp"
#include "keel/internal/Platform.hpp"

namespace keel::collections::internal {

// One reservation slot.
//
// The word holds the epoch e its holder's region began in and a state:
// active (a region is open: an operation, or an iterator inside a call),
// parked (an iterator between calls: the scan may revoke it), revoked (a
// parked reservation the scan took back; counts as idle), or idle (0).
struct alignas(keel::internal::kCacheLineSeparation) epochSlot {  // one line of its own
  std::atomic<std::uint64_t> word{0};
  std::uint32_t index = 0;  // its place in the registry, set before first use

  static constexpr std::uint64_t kParked = 1;
  static constexpr std::uint64_t kRevoked = 2;
  static constexpr std::uint64_t active(std::uint64_t e) noexcept { return e << 2; }
  static constexpr std::uint64_t parked(std::uint64_t e) noexcept { return e << 2 | kParked; }
  // The epoch a word holds back; 0 when it holds nothing (idle or revoked).
  static constexpr std::uint64_t epochOf(std::uint64_t w) noexcept { return w >> 2; }
  static constexpr bool isParked(std::uint64_t w) noexcept { return (w & 3) == kParked; }
  static constexpr bool isActive(std::uint64_t w) noexcept { return w != 0 && (w & 3) == 0; }
};

// An atomic on a cache line of its own, for a static that many threads poll:
// the orphan lists of every node type would otherwise share lines.
template <class T>
struct alignas(alignof(epochSlot)) lineAtomic : std::atomic<T> {
  using std::atomic<T>::atomic;
};

// epochClock
//
// The process-wide epoch and the registry of slots. Trivially destructible,
// so that thread exits that run after static destruction still find it.
//
// The registry is pages of 64 slots, each with a bitmap of the slots held.
// A scan reads the bitmap of every page ever used and visits the slots held
// only; a slot given back is reused before a new page is made. (No summary
// of the pages in use: a scan that lowers a page's summary bit while another
// scan reads it lets that other scan miss a region open for its whole run.)
class epochClock {
 public:
  // The one clock of the process. It is defined in the compiled library, not
  // in this header: an inline static would be one per module wherever the
  // symbol is not shared (a plugin built with hidden visibility, or loaded by
  // a host linked without exporting its symbols), and a queue shared across
  // that boundary would be freed by one side's scans under the other side's
  // regions. Visible by default even in a static build, so that a module
  // loaded into a host that exports its symbols binds to the host's clock.
  [[gnu::visibility("default")]] KEEL_EXPORT static epochClock& instance() noexcept;

  static constexpr std::size_t kPageSlots = 64;
  static constexpr std::size_t kPages = 4096;  // 262144 slots held at once at most

  constexpr epochClock() noexcept = default;

  // A slot for a new owner: a free one, or one of a new page. Lock-free.
  // Throws std::bad_alloc, having changed nothing, when no page can be had.
  epochSlot* acquire() {
    // (R12) where to start looking: a hint, any value is safe.
    for (std::size_t p = hint_.load(std::memory_order_relaxed); p < kPages; ++p) {
      // (R13) the CAS (R6) decides; this only feeds its expected value.
      std::uint64_t used = used_[p].load(std::memory_order_relaxed);
      while (used != ~std::uint64_t{0}) {
        page* pg = pageAt(p);
        raiseTop(p + 1);
        const auto bit = static_cast<unsigned>(std::countr_one(used));
        // (R6) this CAS takes the slot; a scan that reads the bitmap (R5)
        //      after it visits the slot. seq_cst: a scan that misses the
        //      bit comes before the holder's first region (R1) in the one
        //      total order (acquire and release alone would not order it).
        if (used_[p].compare_exchange_weak(used, used | std::uint64_t{1} << bit,
                                           std::memory_order_seq_cst, std::memory_order_relaxed)) {
          if ((used | std::uint64_t{1} << bit) == ~std::uint64_t{0}) skipFull(p);
          return &pg->slots[bit];
        }
      }
    }
    outOfSlots();
  }

  // Gives a slot back for reuse; its word must be idle (see leave()).
  void release(epochSlot* s) noexcept {
    const std::size_t p = s->index / kPageSlots;
    // (R14) seq_cst, read by the scans (R5): one that finds the bit clear
    //       does not visit the slot, whose last region ended before (R2).
    used_[p].fetch_and(~(std::uint64_t{1} << (s->index % kPageSlots)), std::memory_order_seq_cst);
    // (R15) the hint, lowered to p (R16) unless already at or below it.
    std::size_t h = hint_.load(std::memory_order_relaxed);
    // (R16) a hint only: acquire() checks the bitmap itself.
    while (p < h && !hint_.compare_exchange_weak(h, p, std::memory_order_relaxed)) {
    }
  }

  // Opens a region on `s`: publishes the current epoch before any read of
  // the queue that follows. Returns the epoch published.
  //
  // The announce-then-scan handshake is Dekker's: it needs the store (R1)
  // ordered before the region's first read of the queue, and a store is
  // ordered before a later load of another location only when both are
  // seq_cst. The queue's first read in every region is a seq_cst load, which
  // keeps it after (R1) in the single total order. A caller that read with a
  // weaker order first would need a seq_cst fence here; there is none,
  // because ThreadSanitizer does not model standalone fences and every
  // caller reads seq_cst.
  std::uint64_t enter(epochSlot* s) noexcept {
    // (R17) pairs with the seals (R3): an epoch above a batch's stamp was
    //       read after that batch's seal.
    const std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
    // (R1) this store is ordered before the region's reads of the queue and
    //      is read by the scans (R4).
    s->word.store(epochSlot::active(e), std::memory_order_seq_cst);
    return e;
  }

  // Closes the region on `s`.
  static void leave(epochSlot* s) noexcept {
    // (R2) this store releases the region's reads to the scan (R4) that
    //      finds the slot idle and frees what they read; pairs with (R4).
    s->word.store(0, std::memory_order_release);
  }

  // Ends a call of the iterator whose reservation is active at e on `s`: from
  // now on a scan may revoke it.
  static void park(epochSlot* s, std::uint64_t e) noexcept {
    // (R9) this store releases the call's reads to the scan that reads it
    //      (R4) and revokes it (R10); pairs with (R4) and (R10).
    s->word.store(epochSlot::parked(e), std::memory_order_release);
  }

  // Starts a call on a reservation parked at e on `s`. True: it is active at
  // e again and every node read before is still safe. False: it had been
  // revoked, and is now active at a fresh epoch, stored in `e`.
  bool resume(epochSlot* s, std::uint64_t& e) noexcept {
    std::uint64_t w = epochSlot::parked(e);
    // (R11) the CAS that resumes; it and the revoking CAS (R10) are RMWs of
    //       one word, so exactly one of them succeeds from "parked at e".
    //       It pairs with (R4) and (R10).
    if (s->word.compare_exchange_strong(w, epochSlot::active(e), std::memory_order_seq_cst)) {
      return true;
    }
    e = enter(s);
    return false;
  }

  // Moves the epoch on and gives the stamp for everything its caller retired
  // before: the value the epoch had.
  std::uint64_t seal() noexcept {
    // (R3) sequenced after the CASes that unlinked the sealed nodes; pairs
    //      with (R17) and (R18).
    return epoch_.fetch_add(1, std::memory_order_seq_cst);
  }

  // The epoch now (tests and the revocation bound).
  std::uint64_t now() noexcept {
    // (R18) pairs with the seals (R3).
    return epoch_.load(std::memory_order_seq_cst);
  }

  // The oldest epoch that a region still holds; max when none does. A parked
  // reservation whose epoch is older than `revokeBefore` is revoked on the
  // way and holds nothing from then on; an active one is never revoked.
  std::uint64_t oldest(std::uint64_t revokeBefore = 0) noexcept {
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
    forEachHeld([&](epochSlot* s) {
      // (R4) this load reads (R1), (R2), (R9) or (R11): it pairs with (R1),
      //      (R2), (R9) and (R11).
      std::uint64_t w = s->word.load(std::memory_order_seq_cst);
      if (epochSlot::isParked(w) && epochSlot::epochOf(w) < revokeBefore) {
        // (R10) the revoking CAS; a failure leaves in w what the owner
        //       stored since (it resumed, or ended), and that counts. It
        //       pairs with (R9) and (R11).
        if (s->word.compare_exchange_strong(w, epochSlot::kRevoked, std::memory_order_seq_cst)) {
          return;
        }
      }
      const std::uint64_t e = epochSlot::epochOf(w);
      if (e != 0 && e < min) min = e;
    });
    return min;
  }

  // In a child after fork(): the regions and iterator calls that were open
  // then belong to threads the child does not have; they hold nothing now.
  // Parked iterators are revoked too (a parked reservation may be revoked at
  // any time): their next call, if any, starts again from the front.
  void forgetOpenRegions() noexcept {
    forEachHeld([](epochSlot* s) {
      // (R19) the child has one thread: nothing to order against.
      std::uint64_t w = s->word.load(std::memory_order_relaxed);
      if (epochSlot::isActive(w) || epochSlot::isParked(w)) {
        // (R20) as (R19).
        s->word.store(epochSlot::kRevoked, std::memory_order_relaxed);
      }
    });
  }

  // How many slots are held now (tests).
  std::size_t slotsHeld() noexcept {
    std::size_t n = 0;
    forEachHeld([&](epochSlot*) { ++n; });
    return n;
  }

 private:
  struct page {
    explicit page(std::size_t p) noexcept {
      for (std::size_t i = 0; i < kPageSlots; ++i) {
        slots[i].index = static_cast<std::uint32_t>(p * kPageSlots + i);
      }
    }
    epochSlot slots[kPageSlots];
  };

  // Without exceptions there is no way to report it: the process ends.
  [[noreturn]] static void outOfSlots() {
#if defined(__cpp_exceptions)
    throw std::bad_alloc();
#else
    std::abort();
#endif
  }

  page* pageAt(std::size_t p) {
    // (R21) pairs with the CAS (R22) that published the page.
    page* pg = pages_[p].load(std::memory_order_acquire);
    if (pg != nullptr) return pg;
    auto* fresh = new (std::nothrow) page(p);
    if (fresh == nullptr) outOfSlots();
    // (R22) release: the slots' indexes come with the page (pages are never
    //       freed); acquire on failure: the winner's page comes with it.
    //       It pairs with (R21), (R29) and (R22).
    if (pages_[p].compare_exchange_strong(pg, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      return fresh;
    }
    delete fresh;
    return pg;
  }

  // Page p has no free slot left: later acquires start after it, unless a
  // release came in between.
  void skipFull(std::size_t p) noexcept {
    std::size_t h = p;
    // (R23) a hint only, as (R16).
    if (!hint_.compare_exchange_strong(h, p + 1, std::memory_order_relaxed)) return;
    // (R24) a look whether a release came in between: a hint again.
    if (used_[p].load(std::memory_order_relaxed) != ~std::uint64_t{0}) {
      h = p + 1;
      // (R25) as (R16).
      while (p < h && !hint_.compare_exchange_weak(h, p, std::memory_order_relaxed)) {
      }
    }
  }

  // Scans look at pages below top_ only. It is raised before a slot of a page
  // is taken, both seq_cst: a scan that reads a lower top_ comes before that
  // take, and so before the holder's first region, in the one total order.
  void raiseTop(std::size_t top) noexcept {
    // (R26) the value to raise from; pairs with the raises (R27).
    std::size_t t = top_.load(std::memory_order_seq_cst);
    // (R27) the raise; it pairs with the scans' load (R28) and with (R26).
    while (t < top && !top_.compare_exchange_weak(t, top, std::memory_order_seq_cst)) {
    }
  }

  template <class F>
  void forEachHeld(F&& f) noexcept {
    // (R28) pairs with the raises (R27).
    const std::size_t top = top_.load(std::memory_order_seq_cst);
    for (std::size_t p = 0; p < top; ++p) {
      // (R5) this load reads (R6) and the releases (R14): it pairs with (R6)
      //      and (R14).
      std::uint64_t used = used_[p].load(std::memory_order_seq_cst);
      if (used == 0) continue;
      // (R29) pairs with the CAS (R22) that published the page.
      page* pg = pages_[p].load(std::memory_order_acquire);
      while (used != 0) {
        const auto i = static_cast<unsigned>(std::countr_zero(used));
        used &= used - 1;
        f(&pg->slots[i]);
      }
    }
  }

  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<std::size_t> hint_{0};  // no page before it has a free slot, mostly
  std::atomic<std::size_t> top_{0};   // no page from it on has ever had a slot taken
  std::atomic<std::uint64_t> used_[kPages]{};
  std::atomic<page*> pages_[kPages]{};
};

// A retire list that wants to collect once the thread's region ends.
struct pendingCollect {
  void (*run)(pendingCollect*) noexcept;
  pendingCollect* nextPending = nullptr;
  bool queued = false;
};

enum class threadState : unsigned char { unused, live, exited };

// The calling thread's slot, how deeply its regions nest, and the retire lists
// that collect when the outermost region ends. Trivial, so that it stays
// usable in the thread's other thread-local destructors, whatever their
// order; an exit hook gives the slot back.
struct threadEpoch {
  static threadEpoch& mine() noexcept {
    static thread_local constinit threadEpoch t{};
    return t;
  }

  // Registers the exit hook. Throws std::bad_alloc, changing nothing, when
  // the hook cannot be registered.
  void enlist() {
    [[maybe_unused]] static thread_local exitHook hook;
    state = threadState::live;
  }

  // Runs the lists queued for collection, once, however nested: what a
  // freed element retires comes back to the queue and is run by this loop.
  void runPending() noexcept {
    if (collecting) return;
    collecting = true;
    while (pending != nullptr) {
      pendingCollect* p = pending;
      pending = p->nextPending;
      p->queued = false;
      p->run(p);
    }
    collecting = false;
  }

  void queue(pendingCollect* p) noexcept {
    if (p->queued) return;
    p->queued = true;
    p->nextPending = pending;
    pending = p;
  }

  epochSlot* slot;
  pendingCollect* pending;
  unsigned depth;
  threadState state;
  bool collecting;

 private:
  struct exitHook {
    exitHook() = default;
    exitHook(const exitHook&) = delete;
    exitHook& operator=(const exitHook&) = delete;
    ~exitHook() {
      threadEpoch& t = mine();
      t.runPending();
      // A region that a later thread-local destructor opens takes a slot for
      // its duration only.
      if (t.slot != nullptr && t.depth == 0) {
        epochClock::instance().release(std::exchange(t.slot, nullptr));
      }
      t.state = threadState::exited;
    }
  };
};

// The calling thread's retired nodes of one type, linked through the nodes'
// retiredNext. Node must be deletable with `delete`; what its destructor does
// is up to the node (it may retire nodes itself). Trivial, for the same reason
// as threadEpoch.
template <class Node, std::size_t Batch, std::uint64_t RevokeAfter>
class retireList : private pendingCollect {
 public:
  static retireList& mine() noexcept {
    static thread_local constinit retireList list{};
    return list;
  }

  // Never fails and never allocates.
  void retire(Node* node) noexcept {
    if (state_ == threadState::unused) enlist();
    if (state_ == threadState::exited) {
      node->retiredNext = nullptr;
      const std::uint64_t stamp = epochClock::instance().seal();
      orphan(stamp, node, node);
      return;
    }
    node->retiredNext = freshHead_;
    if (freshHead_ == nullptr) freshTail_ = node;
    freshHead_ = node;
    if (++freshCount_ < Batch) return;
    sealFresh();
    threadEpoch& t = threadEpoch::mine();
    t.queue(this);
    if (t.depth == 0) t.runPending();
  }

  // Adopts the orphans and frees every sealed node that no reservation can
  // reach any more.
  void collect() noexcept { collectUpTo(std::numeric_limits<std::size_t>::max()); }

  // Whether anything waits to be collected, here or among the orphans.
  bool pending() const noexcept {
    // (R30) a hint: the exchange (R7) decides.
    return sealedCount_ != 0 || orphans_.load(std::memory_order_relaxed) != nullptr;
  }

  // Nodes one collection at the end of a region frees at most (as
  // epochReclaimer::kFreeLimit).
  static constexpr std::size_t kFreeLimit = 4 * Batch;

  constexpr retireList() noexcept : pendingCollect{&runPendingCollect} {}

 private:
  struct sealedBatch {
    std::uint64_t stamp;
    Node* head;
    Node* tail;
    std::size_t count;
  };
  // Batches kept apart; one more is merged into the newest (a later stamp
  // only delays the free).
  static constexpr std::size_t kBatches = 8;

  static void runPendingCollect(pendingCollect* p) noexcept {
    static_cast<retireList*>(p)->collectUpTo(kFreeLimit);
  }

  void enlist() noexcept {
    // Registering the exit hook can fail only when memory is exhausted; then
    // the thread retires as if it had exited. (Without exceptions, the
    // runtime ends the process instead.)
#if defined(__cpp_exceptions)
    try {
#endif
      [[maybe_unused]] static thread_local exitHook hook;
      state_ = threadState::live;
#if defined(__cpp_exceptions)
    } catch (...) {
      state_ = threadState::exited;
    }
#endif
  }

  void collectUpTo(std::size_t limit) noexcept {
    // What it adopts is the thread's to free or orphan again when it exits.
    if (state_ == threadState::unused) enlist();
    if (state_ == threadState::exited) return;
    adoptOrphans();
    if (sealedCount_ == 0) return;
    KEEL_QUEUE_PAUSE(collectAdopted);
    epochClock& clock = epochClock::instance();
    const std::uint64_t now = clock.now();
    const std::uint64_t oldest = clock.oldest(now > RevokeAfter ? now - RevokeAfter : 0);
    // Detach first, free after: a node's destructor may retire nodes itself.
    Node* free = nullptr;
    std::size_t budget = limit;
    for (std::size_t i = 0; i < sealedCount_ && budget != 0;) {
      sealedBatch& b = sealed_[i];
      if (b.stamp >= oldest) {
        ++i;
        continue;
      }
      if (b.count <= budget) {
        b.tail->retiredNext = free;
        free = b.head;
        budget -= b.count;
        std::copy(sealed_ + i + 1, sealed_ + sealedCount_, sealed_ + i);
        --sealedCount_;
        continue;
      }
      Node* last = b.head;
      for (std::size_t k = 1; k < budget; ++k) last = last->retiredNext;
      Node* rest = last->retiredNext;
      last->retiredNext = free;
      free = b.head;
      b.head = rest;
      b.count -= budget;
      budget = 0;
    }
    // More is due than one collection frees: the next seal's goes on.
    while (free != nullptr) {
      Node* done = free;
      free = done->retiredNext;
      delete done;
    }
  }

  void sealFresh() noexcept {
    if (freshCount_ == 0) return;
    const std::uint64_t stamp = epochClock::instance().seal();
    file({stamp, freshHead_, freshTail_, freshCount_});
    freshHead_ = freshTail_ = nullptr;
    freshCount_ = 0;
  }

  void file(sealedBatch b) noexcept {
    if (sealedCount_ < kBatches) {
      sealed_[sealedCount_++] = b;
      return;
    }
    sealedBatch& newest = sealed_[kBatches - 1];
    b.tail->retiredNext = newest.head;
    newest.head = b.head;
    newest.stamp = std::max(newest.stamp, b.stamp);
    newest.count += b.count;
  }

  void adoptOrphans() noexcept {
    // (R31) a look first, so that no line moves when there are none.
    if (orphans_.load(std::memory_order_relaxed) == nullptr) return;
    // (R7) pairs with the CAS (R8) that filed the orphans.
    Node* head = orphans_.exchange(nullptr, std::memory_order_acquire);
    if (head == nullptr) return;
    // (R32) at least the stamp of every orphan adopted: each was raised
    //       (R34) before its orphans were filed (R8). Pairs with (R34).
    const std::uint64_t stamp = orphanStamp_.load(std::memory_order_acquire);
    Node* tail = head;
    std::size_t count = 1;
    for (; tail->retiredNext != nullptr; tail = tail->retiredNext) ++count;
    file({stamp, head, tail, count});
  }

  // Files the chain head..tail with `stamp` onto the orphan list.
  static void orphan(std::uint64_t stamp, Node* head, Node* tail) noexcept {
    // (R33) the value to raise from; the CAS (R34) decides.
    std::uint64_t s = orphanStamp_.load(std::memory_order_relaxed);
    // (R34) the raise; pairs with (R32).
    while (s < stamp && !orphanStamp_.compare_exchange_weak(s, stamp, std::memory_order_release,
                                                            std::memory_order_relaxed)) {
    }
    // (R35) the expected value of the CAS (R8), which decides.
    Node* top = orphans_.load(std::memory_order_relaxed);
    do {
      tail->retiredNext = top;
      // (R8) this CAS files the orphans; it pairs with the exchange (R7).
    } while (!orphans_.compare_exchange_weak(top, head, std::memory_order_release,
                                             std::memory_order_relaxed));
  }

  // At thread exit: never waits. What cannot be freed now becomes orphans,
  // freed later by whoever collects nodes of this type.
  void exit() noexcept {
    threadEpoch& t = threadEpoch::mine();
    const bool wasCollecting = std::exchange(t.collecting, true);
    // What freed elements retire comes back here: seal and try again until
    // nothing new comes.
    do {
      sealFresh();
      collect();
    } while (freshCount_ != 0);
    t.collecting = wasCollecting;
    state_ = threadState::exited;
    if (sealedCount_ == 0) return;
    std::uint64_t stamp = 0;
    for (std::size_t i = 0; i + 1 < sealedCount_; ++i) {
      sealed_[i].tail->retiredNext = sealed_[i + 1].head;
      stamp = std::max(stamp, sealed_[i].stamp);
    }
    stamp = std::max(stamp, sealed_[sealedCount_ - 1].stamp);
    orphan(stamp, sealed_[0].head, sealed_[sealedCount_ - 1].tail);
    sealedCount_ = 0;
  }

  struct exitHook {
    exitHook() = default;
    exitHook(const exitHook&) = delete;
    exitHook& operator=(const exitHook&) = delete;
    ~exitHook() { mine().exit(); }
  };

  Node* freshHead_ = nullptr;
  Node* freshTail_ = nullptr;
  std::size_t freshCount_ = 0;
  sealedBatch sealed_[kBatches]{};
  std::size_t sealedCount_ = 0;
  threadState state_ = threadState::unused;
  static inline lineAtomic<Node*> orphans_{nullptr};
  // No orphan filed so far has a later stamp.
  static inline lineAtomic<std::uint64_t> orphanStamp_{0};
};

// epochReclaimer
//
// The queue's reclaimer. Batch is how many retired nodes a thread gathers
// before it seals them and tries to free; tests use 1, so that a node
// retired too early is freed at once and a sanitizer sees the reader.
//
// RevokeAfter bounds what a parked iterator holds back: a scan revokes a
// parked reservation once the epoch has moved RevokeAfter seals past it.
// Every seal moves the epoch by one and seals at most Batch nodes, so a
// parked iterator holds back at most RevokeAfter * Batch sealed nodes (64K
// by default, 64 seals of at most 1024: 2.5 MiB of the 40-byte nodes of a
// word-sized element) plus what each thread has not sealed yet. Tests lower
// it to see revocation early.
//
// The default batch is 1024 rather than 64: a seal is a fetch_add on the
// line that every region entry reads, and a collection scans every slot, so
// sealing less often is faster with one pusher and one taker; the node pool's
// shared stack holds a collection's burst of frees (NodePool.hpp).
template <std::size_t Batch = 1024, std::uint64_t RevokeAfter = 64>
struct epochReclaimer {
  static_assert(Batch >= 1);
  static_assert(RevokeAfter >= 1);

  static constexpr std::size_t kBatch = Batch;
  // Nodes that one collection frees at most: what a taker hands its node
  // pool in one burst.
  static constexpr std::size_t kFreeLimit = 4 * Batch;

  // The link of the retire lists: a retired node is listed through itself,
  // so that retiring needs no memory.
  template <class Node>
  struct nodeBase {
    Node* retiredNext = nullptr;
  };

  // region
  //
  // An epoch region on the calling thread for the object's lifetime: nothing
  // retired after it began is freed before it ends. Regions nest. Throws
  // std::bad_alloc when the thread's first region finds no slot; then the
  // thread is as it was, and a later region tries again.
  class region {
   public:
    region() : t_(threadEpoch::mine()) {
      if (t_.depth == 0) {
        if (t_.slot == nullptr) {
          if (t_.state == threadState::unused) t_.enlist();
          t_.slot = epochClock::instance().acquire();
        }
        epochClock::instance().enter(t_.slot);
      }
      // Raised only now that the region is published.
      ++t_.depth;
    }
    region(const region&) = delete;
    region& operator=(const region&) = delete;
    ~region() {
      if (--t_.depth != 0) return;
      epochClock::leave(t_.slot);
      if (t_.state == threadState::exited) {
        epochClock::instance().release(std::exchange(t_.slot, nullptr));
      }
      if (t_.pending != nullptr) t_.runPending();
    }

   private:
    threadEpoch& t_;
  };

  // reservation
  //
  // A region that belongs to its owner, not to a thread: it may be made on one
  // thread and ended on another (never used by two at once). Its owner parks
  // it between calls and resumes it at the start of each: a parked
  // reservation far behind the epoch may be revoked, an active one never.
  class reservation {
   public:
    // Active at the current epoch. Throws std::bad_alloc when no slot can be
    // had.
    reservation() : slot_(epochClock::instance().acquire()) {
      epoch_ = epochClock::instance().enter(slot_);
    }
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    ~reservation() {
      epochClock::leave(slot_);
      epochClock::instance().release(slot_);
    }

    // End of a call: from now on it may be revoked.
    void park() noexcept { epochClock::park(slot_, epoch_); }

    // Start of a call, on a parked reservation. True: still valid, every
    // node read before is still safe. False: it was revoked and is now active
    // at a fresh epoch; the caller must drop every node it kept and start
    // again from the queue's roots.
    [[nodiscard]] bool resume() noexcept { return epochClock::instance().resume(slot_, epoch_); }

   private:
    epochSlot* slot_;
    std::uint64_t epoch_ = 0;  // the epoch it holds back, active or parked
  };

  // Per-queue state: none; what a queue retires goes to its threads' lists.
  template <class Node>
  class domain {
   public:
    domain() = default;
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;
    // What this thread can free already, it frees with the queue.
    ~domain() { collect(); }

    // Called once per node, by the thread whose CAS made it unreachable.
    // Never fails.
    void retire(Node* node) noexcept { retireList<Node, Batch, RevokeAfter>::mine().retire(node); }

    // Frees what this thread holds (and the orphans) that nobody can reach.
    void collect() noexcept {
      auto& list = retireList<Node, Batch, RevokeAfter>::mine();
      if (list.pending()) list.collect();
    }
  };
};

// leakingReclaimer
//
// A reclaimer for benchmarks and tests only: nodes are never freed while the
// queue lives, so nothing pays for epochs or retire lists. Every node the
// queue retires is kept on a list and freed when the queue is destroyed, so
// memory grows with every element ever pushed.
//
//   auto queue = NewConcurrentLinkedQueue<lang::Int, internal::leakingReclaimer>();
struct leakingReclaimer {
  template <class Node>
  struct nodeBase {
    // The graveyard link: written once by the retiring thread before the CAS
    // (L1) that publishes it, read only by the destructor.
    Node* graveNext = nullptr;
  };

  class region {
   public:
    // User-provided, so that a guard that does nothing is not an unused variable.
    region() noexcept {}
    region(const region&) = delete;
    region& operator=(const region&) = delete;
  };

  class reservation {
   public:
    reservation() noexcept = default;
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    // Nothing is freed while the queue lives, so nothing is ever revoked.
    void park() noexcept {}
    [[nodiscard]] bool resume() noexcept { return true; }
  };

  template <class Node>
  class domain {
   public:
    domain() = default;
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;

    ~domain() {
      // (L2) this load pairs with the CAS (L1); it runs after the last
      //      owner let go of the queue, so no retire is in flight.
      Node* node = graves_.load(std::memory_order_acquire);
      while (node != nullptr) {
        Node* next = node->graveNext;
        delete node;
        node = next;
      }
    }

    // Progress: lock-free. Thread-safe.
    void retire(Node* node) noexcept {
      // (L3) the expected value of the CAS (L1), which decides.
      Node* head = graves_.load(std::memory_order_relaxed);
      do {
        node->graveNext = head;
        // (L1) this release-CAS pairs with the load (L2).
      } while (!graves_.compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    void collect() noexcept {}

   private:
    std::atomic<Node*> graves_{nullptr};
  };
};

// The reclaimers the queue is designed for: walks follow the stale links of
// unlinked nodes, which only an epoch region covers (hazard pointers would not).
template <class R>
inline constexpr bool isQueueReclaimer = false;
template <std::size_t Batch, std::uint64_t RevokeAfter>
inline constexpr bool isQueueReclaimer<epochReclaimer<Batch, RevokeAfter>> = true;
template <>
inline constexpr bool isQueueReclaimer<leakingReclaimer> = true;

}  // namespace keel::collections::internal
