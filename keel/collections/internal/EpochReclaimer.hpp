// -----------------------------------------------------------------------------
// File: keel/collections/internal/EpochReclaimer.hpp
// -----------------------------------------------------------------------------
//
// How ConcurrentLinkedQueue frees its nodes. Not for users.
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
// queue's roots. Retired nodes gather in a per-thread list; every Batch of
// them is sealed with a stamp, the epoch value that the seal's fetch_add
// moved past. A sealed batch is freed once every slot is either idle or holds
// an epoch newer than the stamp:
//
//   A region whose slot holds r > stamp read the epoch after the seal's
//   fetch_add (R3), which comes after every CAS that unlinked the batch's
//   nodes, and it reads the queue only after publishing r (R1): it cannot
//   reach them. A region whose slot the scan (R4) found idle published its
//   epoch after the scan read the slot, so it too reads the queue only after
//   the unlinking. All of R1, R3, R4 and the queue's own CASes are seq_cst,
//   which puts them in one total order.
//
// The rule compares stamps with reservations, not epochs modulo 3, so there
// is no moment at which an early free can slip through, whoever frees: the
// owner of the list or a thread that adopted it.
//
// A thread that exits seals what it retired, frees what it may and pushes
// the rest, still stamped, onto a process-wide orphan list for its node type;
// it never waits. The next thread that seals a batch of that type, or that
// ends an iterator, adopts the orphans and frees each batch once the rule
// allows it. What is held that way is bounded by what the oldest live
// reservation holds back: without a long-lived iterator, each thread keeps
// at most Batch - 1 unsealed nodes per node type and the batches sealed while
// a region was open; a live iterator keeps every node retired since it began.
//
// leakingReclaimer frees nothing before the queue is destroyed (benchmarks
// and tests only).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "keel/collections/internal/QueueTestHooks.hpp"

namespace keel::collections::internal {

// One reservation slot. Slots are never freed: the registry grows to the
// largest number of threads and iterators alive at once, and slots are reused.
//
// The word holds the epoch e its holder's region began in and a state:
// active (a region is open: an operation, or an iterator inside a call),
// parked (an iterator between calls: the scan may revoke it), revoked (a
// parked reservation the scan took back; counts as idle), or idle (0).
struct alignas(64) epochSlot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<bool> held{false};  // owned by a thread or an iterator
  epochSlot* nextSlot = nullptr;  // written before the slot is published

  static constexpr std::uint64_t kParked = 1;
  static constexpr std::uint64_t kRevoked = 2;
  static constexpr std::uint64_t active(std::uint64_t e) noexcept { return e << 2; }
  static constexpr std::uint64_t parked(std::uint64_t e) noexcept { return e << 2 | kParked; }
  // The epoch a word holds back; 0 when it holds nothing (idle or revoked).
  static constexpr std::uint64_t epochOf(std::uint64_t w) noexcept { return w >> 2; }
  static constexpr bool isParked(std::uint64_t w) noexcept { return (w & 3) == kParked; }
};

// epochClock
//
// The process-wide epoch and the registry of slots. Trivially destructible,
// so that thread exits that run after static destruction still find it.
class epochClock {
 public:
  static epochClock& instance() noexcept {
    static epochClock clock;
    return clock;
  }

  // A slot for a new owner: an idle one, or a new one. Lock-free.
  epochSlot* acquire() {
    // (R5) this load synchronizes-with the publishing CAS (R6).
    for (epochSlot* s = slots_.load(std::memory_order_acquire); s != nullptr; s = s->nextSlot) {
      if (!s->held.load(std::memory_order_relaxed) &&
          !s->held.exchange(true, std::memory_order_acquire)) {
        return s;
      }
    }
    auto* s = new epochSlot;
    s->held.store(true, std::memory_order_relaxed);
    epochSlot* head = slots_.load(std::memory_order_relaxed);
    do {
      s->nextSlot = head;
      // (R6) this CAS publishes the slot; it synchronizes-with the loads (R5).
    } while (!slots_.compare_exchange_weak(head, s, std::memory_order_release,
                                           std::memory_order_relaxed));
    return s;
  }

  // Gives an idle slot back for reuse.
  void release(epochSlot* s) noexcept { s->held.store(false, std::memory_order_release); }

  // Opens a region on `s`: publishes the current epoch before any read of
  // the queue that follows.
  // Returns the epoch published.
  std::uint64_t enter(epochSlot* s) noexcept {
    const std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
    // (R1) this store is ordered before the region's reads of the queue and
    //      is read by the scans (R4).
    s->word.store(epochSlot::active(e), std::memory_order_seq_cst);
    return e;
  }

  // Closes the region on `s`. (R2) this store releases the region's reads to
  // the scan (R4) that finds the slot idle and frees what they read.
  void leave(epochSlot* s) noexcept { s->word.store(0, std::memory_order_release); }

  // Ends a call of the iterator whose reservation is active at e on `s`: from
  // now on a scan may revoke it. (R9) this store releases the call's reads
  // to the scan whose CAS (R10) reads it.
  static void park(epochSlot* s, std::uint64_t e) noexcept {
    s->word.store(epochSlot::parked(e), std::memory_order_release);
  }

  // Starts a call on a reservation parked at e on `s`. True: it is active at
  // e again and every node read before is still safe. False: it had been
  // revoked, and is now active at a fresh epoch, stored in `e`.
  bool resume(epochSlot* s, std::uint64_t& e) noexcept {
    std::uint64_t w = epochSlot::parked(e);
    // (R11) the CAS that resumes; it and the revoking CAS (R10) are RMWs of
    //       one word, so exactly one of them succeeds from "parked at e".
    if (s->word.compare_exchange_strong(w, epochSlot::active(e), std::memory_order_seq_cst)) {
      return true;
    }
    e = enter(s);
    return false;
  }

  // Moves the epoch on and gives the stamp for everything its caller retired
  // before: the value the epoch had.
  std::uint64_t seal() noexcept {
    // (R3) sequenced after the CASes that unlinked the sealed nodes.
    return epoch_.fetch_add(1, std::memory_order_seq_cst);
  }

  // The oldest epoch that a region still holds; max when none does. A parked
  // reservation whose epoch is older than `revokeBefore` is revoked on the
  // way and holds nothing from then on; an active one is never revoked.
  std::uint64_t oldest(std::uint64_t revokeBefore = 0) noexcept {
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
    // (R5) synchronizes-with (R6).
    for (epochSlot* s = slots_.load(std::memory_order_acquire); s != nullptr; s = s->nextSlot) {
      // (R4) this load reads (R1), (R2), (R9) or (R11).
      std::uint64_t w = s->word.load(std::memory_order_seq_cst);
      if (epochSlot::isParked(w) && epochSlot::epochOf(w) < revokeBefore) {
        // (R10) the revoking CAS; a failure leaves in w what the owner
        //       stored since (it resumed, or ended), and that counts.
        if (s->word.compare_exchange_strong(w, epochSlot::kRevoked, std::memory_order_seq_cst)) {
          continue;
        }
      }
      const std::uint64_t e = epochSlot::epochOf(w);
      if (e != 0 && e < min) min = e;
    }
    return min;
  }

  // The epoch now (tests and the revocation bound).
  std::uint64_t now() noexcept { return epoch_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<epochSlot*> slots_{nullptr};
};

// The calling thread's slot and how deeply its regions nest.
struct threadEpoch {
  threadEpoch() = default;
  threadEpoch(const threadEpoch&) = delete;
  threadEpoch& operator=(const threadEpoch&) = delete;
  ~threadEpoch() {
    // A region opened by a later thread-local destructor takes a new slot
    // rather than this released one, which another thread may own by then.
    if (slot != nullptr) epochClock::instance().release(std::exchange(slot, nullptr));
  }

  static threadEpoch& mine() noexcept {
    thread_local threadEpoch t;
    return t;
  }

  epochSlot* slot = nullptr;
  unsigned depth = 0;
};

// The calling thread's retired nodes of one type. Node must be deletable with
// `delete`; what its destructor does is up to the node.
template <class Node, std::size_t Batch, std::uint64_t RevokeAfter>
class retireList {
 public:
  retireList(const retireList&) = delete;
  retireList& operator=(const retireList&) = delete;

  static retireList& mine() noexcept {
    thread_local retireList list;
    return list;
  }

  void retire(Node* node) {
    fresh_.push_back(node);
    if (fresh_.size() >= Batch) {
      sealFresh();
      collect();
    }
  }

  // Adopts the orphans and frees every sealed batch that no reservation can
  // reach any more.
  void collect() {
    // (R7) synchronizes-with the CAS (R8) that filed the orphans.
    if (orphans_.load(std::memory_order_relaxed) != nullptr) {
      append(orphans_.exchange(nullptr, std::memory_order_acquire));
    }
    if (sealed_ == nullptr) return;
    KEEL_QUEUE_PAUSE(collectAdopted);
    epochClock& clock = epochClock::instance();
    const std::uint64_t now = clock.now();
    const std::uint64_t oldest = clock.oldest(now > RevokeAfter ? now - RevokeAfter : 0);
    // Nothing to free: leave at once. Without this, a region that retires
    // many batches (a Clear() of a long queue) would walk them all at every
    // seal, which makes it quadratic.
    if (minStamp_ >= oldest) return;
    // Detach first, free after: a node's destructor may retire nodes itself.
    batch* free = nullptr;
    minStamp_ = kNoStamp;
    for (batch** b = &sealed_; *b != nullptr;) {
      if ((*b)->stamp < oldest) {
        batch* done = *b;
        *b = done->next;
        done->next = free;
        free = done;
      } else {
        minStamp_ = std::min(minStamp_, (*b)->stamp);
        b = &(*b)->next;
      }
    }
    while (free != nullptr) {
      batch* done = free;
      free = done->next;
      for (Node* n : done->nodes) delete n;
      delete done;
    }
  }

  // Whether anything waits to be collected, here or among the orphans.
  bool pending() const noexcept {
    return sealed_ != nullptr || orphans_.load(std::memory_order_relaxed) != nullptr;
  }

 private:
  struct batch {
    std::uint64_t stamp;
    std::vector<Node*> nodes;
    batch* next;
  };

  retireList() { fresh_.reserve(Batch); }

  // Never waits: what cannot be freed now becomes orphans, freed later by
  // whoever collects nodes of this type.
  ~retireList() {
    sealFresh();
    collect();
    if (sealed_ == nullptr) return;
    batch* last = sealed_;
    while (last->next != nullptr) last = last->next;
    batch* head = orphans_.load(std::memory_order_relaxed);
    do {
      last->next = head;
      // (R8) this CAS files the orphans; it synchronizes-with the exchange (R7).
    } while (!orphans_.compare_exchange_weak(head, sealed_, std::memory_order_release,
                                             std::memory_order_relaxed));
    sealed_ = nullptr;
    minStamp_ = kNoStamp;
  }

  void sealFresh() {
    if (fresh_.empty()) return;
    std::vector<Node*> nodes;
    nodes.reserve(Batch);
    nodes.swap(fresh_);
    sealed_ = new batch{epochClock::instance().seal(), std::move(nodes), sealed_};
    minStamp_ = std::min(minStamp_, sealed_->stamp);
  }

  void append(batch* list) noexcept {
    if (list == nullptr) return;
    batch* last = list;
    for (;;) {
      minStamp_ = std::min(minStamp_, last->stamp);
      if (last->next == nullptr) break;
      last = last->next;
    }
    last->next = sealed_;
    sealed_ = list;
  }

  static constexpr std::uint64_t kNoStamp = std::numeric_limits<std::uint64_t>::max();

  std::vector<Node*> fresh_;
  batch* sealed_ = nullptr;
  std::uint64_t minStamp_ = kNoStamp;  // the oldest stamp in sealed_
  static inline std::atomic<batch*> orphans_{nullptr};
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
// by default: about 3 MiB of nodes of a word-sized element) plus what each
// thread has not sealed yet. Tests lower it to see revocation early.
template <std::size_t Batch = 64, std::uint64_t RevokeAfter = 1024>
struct epochReclaimer {
  static_assert(Batch >= 1);
  static_assert(RevokeAfter >= 1);

  // No bookkeeping inside the node: retired nodes are listed beside it.
  template <class Node>
  struct nodeBase {};

  // region
  //
  // An epoch region on the calling thread for the object's lifetime: nothing
  // retired after it began is freed before it ends. Regions nest.
  class region {
   public:
    region() : t_(threadEpoch::mine()) {
      if (t_.depth++ == 0) {
        if (t_.slot == nullptr) t_.slot = epochClock::instance().acquire();
        epochClock::instance().enter(t_.slot);
      }
    }
    region(const region&) = delete;
    region& operator=(const region&) = delete;
    ~region() {
      if (--t_.depth == 0) epochClock::instance().leave(t_.slot);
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
    // Active at the current epoch.
    reservation() : slot_(epochClock::instance().acquire()) {
      epoch_ = epochClock::instance().enter(slot_);
    }
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    ~reservation() {
      epochClock::instance().leave(slot_);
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
    void retire(Node* node) { retireList<Node, Batch, RevokeAfter>::mine().retire(node); }

    // Frees what this thread holds (and the orphans) that nobody can reach.
    void collect() {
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
      // (L2) this load synchronizes-with the CAS (L1); it runs after the last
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
      Node* head = graves_.load(std::memory_order_relaxed);
      do {
        node->graveNext = head;
        // (L1) this release-CAS synchronizes-with the load (L2).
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
