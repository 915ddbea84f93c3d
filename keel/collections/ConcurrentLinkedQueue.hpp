// The queue's public face (names and documented guarantees are the contract);
// its algorithms live in internal/QueueRing.hpp, where changes go.
/// @file
/// ConcurrentLinkedQueue<T>: an unbounded first-in, first-out queue that any
/// number of threads push to, take from and walk at the same time. It takes no
/// lock and makes no blocking call: every change is a compare-and-swap (CAS) on
/// one pointer-sized link or on a node's taken flag, every read an atomic
/// load, and every operation is lock-free.
///
/// @code
/// auto queue = NewConcurrentLinkedQueue<lang::Int>();
/// (void)queue->Push(1);
/// (void)queue->Push(2);
/// auto [value, err] = queue->Offer();   // 1, null
/// for (lang::Int v : *queue) { ... }    // a weakly consistent walk: 2
/// queue->String();                      // "[2]"
/// @endcode
///
/// Guarantees, with any number of pushing, taking and walking threads:
/// - each pushed element is taken at most once, by one Offer or one removing
///   operation, and an element that nobody removes is taken by an Offer once
///   the takers ask often enough;
/// - Offer and IsEmpty are linearizable: Offer takes the oldest element
///   present, so the order of each pusher's elements holds for every taker;
///   both report empty only when the queue held no element at some moment
///   during the call;
/// - a walk gives elements front to back, each at most once and in the order
///   of their pushes; it gives every element that is in the queue for the
///   whole walk, may give elements taken while it runs, and ends at the first
///   HasNext() that finds nothing after the cursor;
/// - Size(), Contains() and the bulk removals are weakly consistent walks;
/// - a taking Offer costs amortized constant time, whatever removals came
///   before it;
/// - an operation that runs out of memory throws std::bad_alloc and has no
///   effect: a Push that throws added nothing, an Offer or a Remove that
///   throws took nothing (when T's move constructor does not throw: Offer
///   moves the element out after its take).
///
/// Element type: T must be copy-constructible (walks and Offer hand out
/// copies; the element stays in its node, where a walk may be reading it) and
/// default-constructible (a failure hands out `Nil<T>()`). Contains and the
/// removals by value also need T == T. An element is destroyed with its node,
/// once it has been taken and unlinked and no epoch region or iterator call
/// that began before that could still read it: the thread that unlinked it
/// frees it after an operation in which it sealed a batch of 1024 retired
/// nodes, at most 4096 nodes per such operation (so no single operation pays
/// for a Clear() of a long queue), or when it exits (once it has exited, the
/// next thread that collects does). Without iterators a thread thus keeps
/// about two batches of retired nodes per element type (2 x 1024 nodes, 80
/// KiB for an 8-byte element), plus what a removal of many elements left to
/// be freed 4096 at a time. The node taken last stays with
/// an emptied queue until the next push passes it or the queue is destroyed.
/// Retiring a node never allocates, so a taking Offer never fails for want of
/// memory; an operation whose thread finds no reservation slot throws
/// std::bad_alloc and has no effect.
///
/// Memory: a node is the element plus 32 bytes (two links, one word for the
/// taken flag and the push sequence number, and the link that lists it once
/// it is retired; 40 bytes for an 8-byte element),
/// carved from 64 KiB slabs that the queue's node pool maps itself and shares
/// between all queues of that node size; each pushing thread carves from a
/// slab of its own.
/// Freed nodes are recycled: each thread keeps at most 128 free ones, and
/// threads that free more than they allocate hand bundles of 64 to those that
/// allocate more, through a stack that keeps at most 64 bundles (what one
/// operation frees at most, so that a taker's burst comes back). Beyond that,
/// nodes go back to their slabs, and a slab whose nodes have all come back is
/// unmapped (eight empty slabs are kept for reuse), so a queue that drains
/// gives its memory back. Address-sanitized builds allocate every node with
/// operator new instead.
///
/// Iterators may be handed from thread to thread between calls (and destroyed
/// on any thread), never used by two threads at once. Inside a call an
/// iterator holds back reclamation for the whole process; between calls only
/// for a while: once the process has sealed 64 batches of retired nodes
/// since its last call (64K nodes, 2.5 MiB of 40-byte nodes, plus what threads
/// have not sealed yet), its reservation may be revoked, and its next call
/// starts again from the front, skipping by push sequence number every
/// element it gave already (so it pays a walk from the front to where it
/// stood). So an idle iterator holds back a bounded amount of memory, in every
/// queue of the process, and a walk keeps every guarantee above through a
/// revocation.
///
/// A thread may hold a ReclamationGuard (keel/collections/ReclamationGuard.hpp)
/// around a short run of its operations: they then share one epoch region
/// instead of each entering its own, and nothing retired anywhere since the
/// guard began is freed until it ends.
///
/// How it works: keel/collections/internal/QueueRing.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "keel/collections/Collection.hpp"
#include "keel/collections/Iterable.hpp"
#include "keel/collections/internal/EpochReclaimer.hpp"
#include "keel/collections/internal/QueueRing.hpp"
#include "keel/exceptions/IndexOutOfBoundError.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::collections {

/// An unbounded first-in, first-out queue that any number of threads push
/// to, take from and walk at the same time; its guarantees are in
/// ConcurrentLinkedQueue.hpp.
///
/// The queue: a handle on the ring, shared with its iterators. Non-copyable;
/// share it through the std::shared_ptr that NewConcurrentLinkedQueue gives.
/// Every operation may run on any thread at the same time as any other.
///
/// Reclaimer: `internal::epochReclaimer<>` (the default; tests use a batch of
/// 1) or internal::leakingReclaimer for benchmarks. The design needs epoch
/// regions, so no other reclaimer is accepted.
template <class T, class Reclaimer = internal::epochReclaimer<>>
requires internal::queueElement<T> && internal::queueReclaimer<Reclaimer>
class ConcurrentLinkedQueue : public Iterable<T> {
  using ring = internal::concurrentLinkedQueueRing<T, Reclaimer>;

 public:
  class iterator;

  ConcurrentLinkedQueue() : ring_(std::make_shared<ring>()) {}
  ConcurrentLinkedQueue(const ConcurrentLinkedQueue&) = delete;
  ConcurrentLinkedQueue& operator=(const ConcurrentLinkedQueue&) = delete;
  ~ConcurrentLinkedQueue() override = default;

  /// Appends `element` at the back and returns a null Exception. Throws
  /// std::bad_alloc when no memory is left for its node (or for the calling
  /// thread's first epoch region); then it has added nothing.
  ///
  /// Progress: lock-free (allocates one node). Thread-safe.
  exceptions::Exception Push(T element) {
    ring_->push(std::move(element));
    return nullptr;
  }

  /// Takes the element at the front: the element and a null Exception, or
  /// `Nil<T>()` and an IndexOutOfBound (stack captured) when the queue is
  /// empty. Throws std::bad_alloc only when no memory is left (for the calling
  /// thread's first epoch region, or for the IndexOutOfBound of an empty
  /// queue); then it has taken nothing.
  ///
  /// Progress: lock-free. Thread-safe.
  exceptions::Result<T> Offer() {
    if (std::optional<T> element; ring_->offer(element)) return {std::move(*element), nullptr};
    return {lang::Nil<T>(), KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
  }

  /// A new walk over the live queue (no snapshot), handed out as an Iterator.
  ///
  /// Progress: lock-free. Thread-safe.
  std::unique_ptr<collections::Iterator<T>> Iterator() const override {
    return std::make_unique<internal::concurrentLinkedQueueIterator<T, Reclaimer>>(ring_);
  }

  /// A new walk whose Remove() takes the element that Next() gave last.
  ///
  /// Progress: lock-free. Thread-safe.
  std::unique_ptr<collections::MutableIterator<T>> MutableIterator() {
    return std::make_unique<internal::concurrentLinkedQueueIterator<T, Reclaimer>>(ring_);
  }

  /// The elements front to back, "[1, 2, 3]"; "[]" when empty.
  ///
  /// Progress: lock-free. Thread-safe.
  std::string String() const { return collections::String(*this); }

  /// Push(element).
  ///
  /// Progress: lock-free. Thread-safe.
  exceptions::Exception Add(T element) { return Push(std::move(element)); }

  /// Pushes the elements of `range` at the back, in its order and next to
  /// each other: no other push comes between them, and a taker gets them in
  /// that order. Returns a null Exception; an empty range pushes nothing.
  /// Every node is made before any is pushed, so when std::bad_alloc is
  /// thrown (or an element's conversion throws) nothing has been pushed.
  ///
  /// Progress: lock-free (one tail claim for the whole range; its first
  /// attempt writes each node's sequence number, and a retry under
  /// contention clears them once and leaves them to later readers, so it
  /// grows with the range). Thread-safe.
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, T> exceptions::Exception PushAll(
      R&& elements) {
    internal::queueChain<T, Reclaimer> chain(ring_->sentinel());
    for (auto&& e : elements) chain.append(T(std::forward<decltype(e)>(e)));
    ring_->pushChain(chain);
    return nullptr;
  }

  /// Pushes the elements of `other` in its iteration order (read first, so a
  /// queue may add itself) as PushAll does: next to each other, and all or
  /// nothing, so when std::bad_alloc is thrown nothing has been pushed.
  /// Whether there were any.
  ///
  /// Progress: lock-free. Thread-safe.
  bool AddAll(const Iterable<T>& other) {
    internal::queueChain<T, Reclaimer> chain(ring_->sentinel());
    auto it = other.Iterator();
    while (it->HasNext()) {
      auto [e, err] = it->Next();
      if (err) break;  // taken between HasNext and Next: the walk ends
      chain.append(std::move(e));
    }
    const bool any = !chain.empty();
    ring_->pushChain(chain);
    return any;
  }

  /// Takes every element present when the call began, and unlinks them;
  /// elements pushed during the call may stay.
  ///
  /// Progress: lock-free. Thread-safe.
  void Clear() {
    ring_->takeWhere([](const T&) { return true; }, false);
  }

  /// Whether the walk from front to back finds an element equal to `element`.
  ///
  /// Progress: lock-free. Thread-safe.
  bool Contains(const T& element) const requires std::equality_comparable<T> {
    return ring_->any([&element](const T& e) { return e == element; });
  }

  /// Whether Contains holds for every element of `other`.
  ///
  /// Progress: lock-free. Thread-safe.
  bool ContainsAll(const Iterable<T>& other) const requires std::equality_comparable<T> {
    for (const T& e : elementsOf(other)) {
      if (!Contains(e)) return false;
    }
    return true;
  }

  /// Whether the queue holds no element: an epoch region and, when it is
  /// empty, three loads (the front, the next link of the node taken last,
  /// the back); else a walk to the first element not taken, unlinking the
  /// taken nodes it passed when they were many.
  ///
  /// Progress: lock-free. Thread-safe.
  bool IsEmpty() const { return ring_->isEmpty(); }

  /// Takes the first element equal to `element`; whether there was one.
  ///
  /// Progress: lock-free. Thread-safe.
  bool Remove(const T& element) requires std::equality_comparable<T> {
    return ring_->takeWhere([&element](const T& e) { return e == element; }, true);
  }

  /// Takes every element equal to one of `other`; whether any was taken.
  ///
  /// Progress: lock-free. Thread-safe.
  bool RemoveAll(const Iterable<T>& other) requires std::equality_comparable<T> {
    std::vector<T> elements = elementsOf(other);
    if (elements.empty()) return false;
    return ring_->takeWhere([&elements](const T& e) { return contains(elements, e); }, false);
  }

  /// Takes every element not equal to any of `other`; whether any was taken.
  ///
  /// Progress: lock-free. Thread-safe.
  bool RetainAll(const Iterable<T>& other) requires std::equality_comparable<T> {
    std::vector<T> elements = elementsOf(other);
    return ring_->takeWhere([&elements](const T& e) { return !contains(elements, e); }, false);
  }

  /// The number of elements the walk from front to back counts (no count is
  /// kept, so this takes time in proportion to the length).
  ///
  /// Progress: lock-free. Thread-safe.
  std::size_t Size() const { return ring_->size(); }

  /// A C++20 input range over a walk, so that `for (T v : *queue)` works. The
  /// iterator holds a reservation (see ConcurrentLinkedQueue.hpp), parked
  /// between its steps.
  ///
  /// Progress: lock-free. Thread-safe.
  iterator begin() const { return iterator(ring_); }
  /// The end of every walk begin() starts: the iterator equals it once the
  /// walk has found nothing after its cursor.
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  template <class>
  friend struct internal::queueProbe;

  static std::vector<T> elementsOf(const Iterable<T>& other) {
    std::vector<T> elements;
    auto it = other.Iterator();
    while (it->HasNext()) {
      auto [e, err] = it->Next();
      if (err) break;  // taken between HasNext and Next: the walk ends
      elements.push_back(std::move(e));
    }
    return elements;
  }

  static bool contains(const std::vector<T>& elements, const T& e) {
    for (const T& x : elements) {
      if (x == e) return true;
    }
    return false;
  }

  std::shared_ptr<ring> ring_;
};

/// The input iterator of a range-for. Move-only; compares equal to
/// std::default_sentinel at the end of the walk.
template <class T, class Reclaimer>
requires internal::queueElement<T> && internal::queueReclaimer<Reclaimer>
class ConcurrentLinkedQueue<T, Reclaimer>::iterator {
 public:
  /// The element type; `*it` gives a `const T&`.
  using value_type = T;
  /// Required of every C++20 iterator; a walk measures no distances.
  using difference_type = std::ptrdiff_t;
  /// Single pass: an input iterator.
  using iterator_concept = std::input_iterator_tag;

  /// An iterator already at its end: it equals std::default_sentinel.
  iterator() = default;
  /// Takes over the walk of the source, which may then only be assigned to
  /// or destroyed.
  iterator(iterator&&) noexcept = default;
  /// Takes over the walk of the source, which may then only be assigned to
  /// or destroyed; this iterator's own walk ends.
  iterator& operator=(iterator&&) noexcept = default;

  /// The current element: the iterator's own copy, valid until it moves on or
  /// goes away.
  const T& operator*() const { return *current_; }
  /// The current element's members, as for operator*().
  const T* operator->() const { return &*current_; }
  /// Moves to the next element of the walk, or to its end.
  iterator& operator++() {
    current_ = walk_->tryNext();
    return *this;
  }
  /// ++it, giving nothing back (an input iterator need not).
  void operator++(int) { ++*this; }

  /// Whether the walk of `it` is over.
  friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept {
    return !it.current_.has_value();
  }

 private:
  friend class ConcurrentLinkedQueue;

  explicit iterator(std::shared_ptr<ring> queue)
      : walk_(std::make_unique<internal::concurrentLinkedQueueIterator<T, Reclaimer>>(
            std::move(queue))),
        current_(walk_->tryNext()) {}

  std::unique_ptr<internal::concurrentLinkedQueueIterator<T, Reclaimer>> walk_;
  std::optional<T> current_;
};

/// A new, empty queue.
///
/// @code
/// auto queue = NewConcurrentLinkedQueue<lang::Int>();
/// auto bench = NewConcurrentLinkedQueue<lang::Int, internal::leakingReclaimer>();
/// @endcode
template <class T, class Reclaimer = internal::epochReclaimer<>>
requires internal::queueElement<T> && internal::queueReclaimer<Reclaimer>
    std::shared_ptr<ConcurrentLinkedQueue<T, Reclaimer>> NewConcurrentLinkedQueue() {
  return std::make_shared<ConcurrentLinkedQueue<T, Reclaimer>>();
}

}  // namespace keel::collections
