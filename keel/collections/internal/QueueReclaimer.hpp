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
// queueReclaimer<R> provides them for xenium's epoch-style reclaimers
// (generic_epoch_based and its aliases, which is what the queue is designed
// and tested with: walks follow stale links of unlinked nodes, which only an
// epoch region covers; hazard pointers do not), and for leakingReclaimer.
#pragma once

#include <atomic>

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
  template <class Node>
  using nodeBase = typename Reclaimer::template enable_concurrent_ptr<Node>;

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
