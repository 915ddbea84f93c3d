// keel's ConcurrentLinkedQueue over xenium's epoch-based reclaimer, for the
// benchmarks only: it lets the queue's own reclaimer be measured against the
// one it replaced, side by side in one binary.
//
//   using Queue = keel::collections::ConcurrentLinkedQueue<Item, keel::bench::XeniumReclaimer<>>;
//
// Everything here is bound to the calling thread, the iterator's reservation
// included: an iterator of such a queue must be made, used and destroyed on
// one thread. A thread that exits hands whatever it retired and xenium has not
// freed yet to xenium's orphan lists, without waiting. (The queue once drained
// them on the exiting thread first, for up to 100 ms, because xenium 0.0.2 can
// free an orphan while a region that began before the exit still reads it; this
// adapter does not, so it is what that drain guarded against, and is fit for
// measuring only.)
#pragma once

#include <array>  // before xenium, whose headers use std::array without including it
#include <xenium/reclamation/generic_epoch_based.hpp>

#include "keel/collections/internal/EpochReclaimer.hpp"

namespace keel::bench {

template <class Reclaimer = xenium::reclamation::generic_epoch_based<>>
struct XeniumReclaimer {
  template <class Node>
  using guardPtr = typename Reclaimer::template concurrent_ptr<Node, 0>::guard_ptr;
  template <class Node>
  using markedPtr = typename Reclaimer::template concurrent_ptr<Node, 0>::marked_ptr;

  // xenium's bookkeeping lives in the node: its retire-list link and deleter.
  template <class Node>
  using nodeBase = typename Reclaimer::template enable_concurrent_ptr<Node>;

  // An epoch region on the calling thread. A guard_ptr, not a region_guard:
  // a guard_ptr enters the critical region under every region-extension
  // policy. It guards a tag that is never retired.
  class region {
   public:
    region() noexcept : guard_{markedPtr<tag>(&tagObject())} {}
    region(const region&) = delete;
    region& operator=(const region&) = delete;

   private:
    struct tag : Reclaimer::template enable_concurrent_ptr<tag> {};
    static tag& tagObject() noexcept {
      static tag t;
      return t;
    }

    guardPtr<tag> guard_;
  };

  // xenium's regions belong to threads, so an iterator's reservation is one
  // more region of the thread that made it.
  // It is never revoked: parking keeps it, and every resume finds it valid.
  class reservation : public region {
   public:
    void park() noexcept {}
    [[nodiscard]] bool resume() noexcept { return true; }
  };

  template <class Node>
  class domain {
   public:
    domain() = default;
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;

    // Called once per node, by the thread whose CAS made it unreachable, inside
    // one of its regions.
    void retire(Node* node) noexcept {
      guardPtr<Node> guard{markedPtr<Node>(node)};
      guard.reclaim();
    }

    // xenium frees as its epochs move on; there is nothing to ask it for.
    void collect() noexcept {}
  };
};

}  // namespace keel::bench

namespace keel::collections::internal {
template <class Reclaimer>
inline constexpr bool isQueueReclaimer<bench::XeniumReclaimer<Reclaimer>> = true;
}  // namespace keel::collections::internal
