// -----------------------------------------------------------------------------
// File: keel/collections/internal/QueueReclaimer.hpp
// -----------------------------------------------------------------------------
//
// How ConcurrentLinkedQueue talks to its node reclaimer. Not for users.
//
// The queue needs four things from a reclaimer:
//
//   nodeBase<Node>   a base class for its nodes (the reclaimer's bookkeeping);
//   region           an object whose lifetime is an epoch region on the calling
//                    thread: no node retired after the region began is freed
//                    before it ends;
//   domain::retire   hand over a node that no thread can reach any more from
//                    the queue's roots;
//   domain           per-queue state, destroyed with the queue.
//
// With xenium's reclaimers, a thread that has retired nodes also frees them
// before it exits (queueReclaimer::ledger says why).
//
// queueReclaimer<R> provides them for xenium's epoch-style reclaimers
// (generic_epoch_based and its aliases, which is what the queue is designed
// and tested with: walks follow stale links of unlinked nodes, which only an
// epoch region covers; hazard pointers do not), and for leakingReclaimer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace keel::collections::internal {

// leakingReclaimer
//
// A reclaimer policy for benchmarks and tests only: nodes are never freed
// while the queue lives, so nothing pays for epochs or retire lists. Every node
// the queue retires is kept on a list and freed when the queue is destroyed, so
// memory grows with every element ever pushed.
//
//   auto queue = NewConcurrentLinkedQueue<lang::Int, internal::leakingReclaimer>();
struct leakingReclaimer {};

template <class Reclaimer>
struct queueReclaimer {
  // What a thread has retired and what of it the reclaimer has freed on that
  // thread, kept so that the thread can free everything it retired before it
  // exits (see ~ledger).
  class ledger {
   public:
    ledger() noexcept { current = this; }
    ledger(const ledger&) = delete;
    ledger& operator=(const ledger&) = delete;

    // A thread that exits hands what it retired and the reclaimer has not
    // freed yet to xenium's shared orphan lists, one per epoch modulo 3, and
    // xenium 0.0.2 can free an orphan too early: a thread that has just moved
    // the global epoch to E and not yet adopted the orphans filed under E may
    // adopt nodes that an exiting thread retired in E itself, while other
    // threads' regions can still reach them. So the exiting thread keeps
    // entering regions, which lets the epoch move on and frees its own
    // retired nodes on this thread, until it has freed them all. It gives up
    // after kDrainPatience, when another thread holds a region that long
    // (a long-lived iterator), and leaves the rest to xenium as before.
    ~ledger() {
      static drainTag tag;
      const auto deadline = std::chrono::steady_clock::now() + kDrainPatience;
      for (unsigned i = 1; freed < retired; ++i) {
        { guardPtr<drainTag> entry{markedPtr<drainTag>(&tag)}; }
        if (i % 64 == 0) {
          if (std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::yield();
        }
      }
      current = nullptr;
    }

    // The calling thread's ledger, made on its first retire.
    static ledger& mine() noexcept {
      thread_local ledger l;
      return l;
    }

    // Called as each node is freed, with the ledger of the thread that
    // retired it (null when it never was retired).
    static void noteFreed(const ledger* by) noexcept {
      if (by != nullptr && by == current) ++current->freed;
    }

    std::size_t retired = 0;
    std::size_t freed = 0;

   private:
    static constexpr auto kDrainPatience = std::chrono::milliseconds(100);
    // Only entered, never retired.
    struct drainTag : Reclaimer::template enable_concurrent_ptr<drainTag> {};

    static inline thread_local ledger* current = nullptr;
  };

  template <class Node>
  class nodeBase : public Reclaimer::template enable_concurrent_ptr<Node> {
   public:
    nodeBase() = default;
    nodeBase(const nodeBase&) = delete;
    nodeBase& operator=(const nodeBase&) = delete;
    ~nodeBase() { ledger::noteFreed(retiredBy); }

   private:
    friend struct queueReclaimer;
    const ledger* retiredBy = nullptr;
  };

  template <class Node>
  using guardPtr = typename Reclaimer::template concurrent_ptr<Node, 0>::guard_ptr;
  template <class Node>
  using markedPtr = typename Reclaimer::template concurrent_ptr<Node, 0>::marked_ptr;

  // A guard on the sentinel, which is never retired. Unlike a region_guard, a
  // guard_ptr enters the critical region under every region-extension policy,
  // and entering it is where the reclaimer advances epochs and frees nodes.
  template <class Node>
  class region {
   public:
    explicit region(Node* sentinel) noexcept : guard_{markedPtr<Node>(sentinel)} {}
    region(const region&) = delete;
    region& operator=(const region&) = delete;

   private:
    guardPtr<Node> guard_;
  };

  template <class Node>
  class domain {
   public:
    // Called once per node, by the thread whose CAS made it unreachable.
    void retire(Node* node) noexcept {
      guardPtr<Node> guard{markedPtr<Node>(node)};
      // After the guard, so that this thread's ledger is made after xenium's
      // thread state and destroyed before it.
      ledger& mine = ledger::mine();
      ++mine.retired;
      node->retiredBy = &mine;
      guard.reclaim();
    }
  };
};

template <>
struct queueReclaimer<leakingReclaimer> {
  template <class Node>
  struct nodeBase {
    // The graveyard link: written once by the retiring thread before the CAS
    // (1) that publishes it, read only by the destructor.
    Node* graveNext = nullptr;
  };

  template <class Node>
  class region {
   public:
    explicit region(Node* /*sentinel*/) noexcept {}
    region(const region&) = delete;
    region& operator=(const region&) = delete;
  };

  template <class Node>
  class domain {
   public:
    domain() = default;
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;

    ~domain() {
      // (2) this load synchronizes-with the CAS (1); it runs after the last
      //     owner let go of the queue, so no retire is in flight.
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
        // (1) this release-CAS synchronizes-with the load (2).
      } while (!graves_.compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
    }

   private:
    std::atomic<Node*> graves_{nullptr};
  };
};

}  // namespace keel::collections::internal
