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
struct alignas(64) epochSlot {
  std::atomic<std::uint64_t> epoch{0};  // the epoch its region began in; 0: none
  std::atomic<bool> held{false};        // owned by a thread or an iterator
  epochSlot* nextSlot = nullptr;        // written before the slot is published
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
  void enter(epochSlot* s) noexcept {
    // (R1) this store is ordered before the region's reads of the queue and
    //      is read by the scans (R4).
    s->epoch.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }

  // Closes the region on `s`. (R2) this store releases the region's reads to
  // the scan (R4) that finds the slot idle and frees what they read.
  void leave(epochSlot* s) noexcept { s->epoch.store(0, std::memory_order_release); }

  // Moves the epoch on and gives the stamp for everything its caller retired
  // before: the value the epoch had.
  std::uint64_t seal() noexcept {
    // (R3) sequenced after the CASes that unlinked the sealed nodes.
    return epoch_.fetch_add(1, std::memory_order_seq_cst);
  }

  // The oldest epoch that a region still holds; max when none does.
  std::uint64_t oldest() noexcept {
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
    // (R5) synchronizes-with (R6).
    for (epochSlot* s = slots_.load(std::memory_order_acquire); s != nullptr; s = s->nextSlot) {
      // (R4) this load reads (R1) or (R2).
      std::uint64_t e = s->epoch.load(std::memory_order_seq_cst);
      if (e != 0 && e < min) min = e;
    }
    return min;
  }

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
template <class Node, std::size_t Batch>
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
    const std::uint64_t oldest = epochClock::instance().oldest();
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
template <std::size_t Batch = 64>
struct epochReclaimer {
  static_assert(Batch >= 1);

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
  // thread and ended on another (never used by two at once).
  class reservation {
   public:
    reservation() : slot_(epochClock::instance().acquire()) { epochClock::instance().enter(slot_); }
    reservation(const reservation&) = delete;
    reservation& operator=(const reservation&) = delete;
    ~reservation() {
      epochClock::instance().leave(slot_);
      epochClock::instance().release(slot_);
    }

   private:
    epochSlot* slot_;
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
    void retire(Node* node) { retireList<Node, Batch>::mine().retire(node); }

    // Frees what this thread holds (and the orphans) that nobody can reach.
    void collect() {
      auto& list = retireList<Node, Batch>::mine();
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
template <std::size_t Batch>
inline constexpr bool isQueueReclaimer<epochReclaimer<Batch>> = true;
template <>
inline constexpr bool isQueueReclaimer<leakingReclaimer> = true;

}  // namespace keel::collections::internal
