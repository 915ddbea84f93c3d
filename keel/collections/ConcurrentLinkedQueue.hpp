// -----------------------------------------------------------------------------
// File: keel/collections/ConcurrentLinkedQueue.hpp
// -----------------------------------------------------------------------------
//
// ConcurrentLinkedQueue<T>: an unbounded first-in, first-out queue that any
// number of threads push to, take from and walk at the same time. It takes no
// lock and makes no blocking call: every change is a compare-and-swap (CAS) on
// one pointer-sized link slot or on a node's taken flag, every read an atomic
// load, and every operation is lock-free.
//
//   auto queue = NewConcurrentLinkedQueue<lang::Int>();
//   queue->Push(1);
//   queue->Push(2);
//   auto [value, err] = queue->Offer();   // 1, null
//   for (lang::Int v : *queue) { ... }    // a weakly consistent walk: 2
//   queue->String();                      // "[2]"
//
// Guarantees, with any number of pushing, taking and walking threads:
//   - each pushed element is taken at most once, by one Offer or one removing
//     operation, and an element that nobody removes is taken by an Offer once
//     the takers ask often enough;
//   - Offer is linearizable: it takes the oldest element present, so the order
//     of each pusher's elements holds for every taker; it reports empty only
//     when the queue held no element at some moment during the call;
//   - a walk gives elements front to back, each at most once and in the order
//     of their pushes; it gives every element that is in the queue for the
//     whole walk, may give elements taken while it runs, and ends at the first
//     HasNext() that finds nothing after the cursor;
//   - Size(), Contains() and the bulk removals are weakly consistent walks too.
//
// When not to use it: it allocates one node per element and takes one epoch
// region per operation, so a mutex-guarded std::deque or an array-based queue
// is faster under most loads; and a long-lived iterator pins the reclaimer's
// epoch, so nothing retired meanwhile is freed until the iterator goes away.
//
// -----------------------------------------------------------------------------
// How it works
// -----------------------------------------------------------------------------
//
// The ring. One sentinel node S (holding Nil<T>(), never an element) closes a
// ring of doubly linked nodes. The backward links are authoritative: S.prev is
// the newest node, and following prev from it visits every node still in the
// ring, newest first, and arrives at S. A push is decided by its tail claim,
// CAS(S.prev, last, n). A node leaves the ring ("is unlinked") by the swing:
// the CAS that turns its successor's prev (S.prev when it is the last node)
// from it to S. Only the first node is ever unlinked, so nodes leave in push
// order, and a node's prev is S exactly when every node before it has left.
//
// The forward links are hints that lag behind. A node's next changes once,
// from S to its successor; its successor's pusher sets it, or any thread that
// finds it missing. S.next moves forward in push order, one node at a time,
// and never returns to S once it has left it: it names the first node or the
// node that left the ring last. (A queue emptied by Offer therefore has
// S.prev == S while S.next stays on the node taken last, until the next push
// moves it on.) Each node is named by S.next at some point before it is freed.
//
// Taking. Each node has a taken flag, and the CAS that sets it is the take:
// for Offer as for Remove(x), RemoveAll, RetainAll, Clear and the iterator's
// Remove(), so every element is claimed exactly once whoever asks. Offer sets
// the flag of the oldest node not taken: it goes past taken nodes at the front
// that their takers have not unlinked yet, rather than wait for them. A taken
// node is logically removed: walks skip it, and it stays linked until it
// reaches the front, where its taker, the taker of the node before it or the
// removing call unlinks it (see take()). Only taken nodes at the front are
// unlinked, so the ring's shape changes only at its two ends, through the CAS
// steps below.
//
// Three windows need repair, and each is repaired by helping: a thread that
// finds another thread's step unfinished finishes it, so no thread waits for
// another to move.
//
//   Window 1, the pusher between its claim and its forward link. The first
//   node x has x.next == S although a push has already claimed the tail behind
//   it. A thread that reads x.next == S and then S.prev != x walks back from
//   S.prev: it meets either the node c with c.prev == x (x's successor: it
//   links x.next to c on the pusher's behalf and carries on) or a node whose
//   prev is S (x has left the ring; its successor is that node). See locate().
//
//   Window 2, a push behind the take of the last node. The last node x leaves
//   by CAS(S.prev, x, S), and the take leaves S.next alone: it stays on x
//   instead of going back to S, so no later CAS can mistake an old S for a new
//   one, and a push that claims the tail right behind the take finds nothing
//   to undo. That push moves S.next from the value it read before its claim to
//   its own node (retiring that value's node); if the value is stale by now (a
//   push and a take went by in between), it reads S.next again and, as long as
//   its own node is still in the ring (so S.next cannot have passed it), moves
//   it on from there. See push() and linkFront().
//
//   Two unlinkers on one node (the taker of the front and a thread purging
//   it). The thread that unlinks x then moves S.next past it; another thread
//   that finds S.next on an unlinked node moves S.next on itself. A node that has a successor is unlinked only once its next names
//   that successor (the helping of window 1 links it): an unlinked node's
//   next is therefore final, which is what lets walks go on from unlinked
//   nodes. See unlinkFirst().
//
// Why it is sound, in brief (the functions below give each step's argument):
//   - Exactly once: the taken flag goes from false to true by one CAS.
//   - Order: Offer takes x only after it has seen every node before x taken
//     or gone, walking from the first node along next links (take()).
//     A push is ordered by its claim. Walks follow next links, which lead only
//     to a later push.
//   - Nothing stranded: a node is in the backward chain from its claim until it
//     is unlinked, and every thread that finds a forward link missing recovers
//     it from the backward chain and repairs it before it concludes anything.
//   - No ABA: S.next only moves forward, S.prev only holds the newest node or
//     S, a node's prev only goes to S, and no node is freed (so no address is
//     reused) while any thread that read it is inside its epoch region.
//   - Lock-free: every retry follows a CAS that succeeded in another thread;
//     every backward walk is finite; no thread waits for another one.
//
// Memory order. Each access to a link slot or a taken flag is sequentially
// consistent: the case analysis of locate() and step() draws conclusions from
// reads of different slots (x.next, then S.prev, then c.prev), which holds
// when all of them sit in one total order, and seq_cst provides it. On x86-64
// it costs nothing extra: seq_cst loads are plain loads and every read-modify-
// write is a locked instruction anyway. There are no standalone fences. The
// accesses carry numbers (xenium style); each number names one kind of access,
// and the comments say which accesses each one synchronizes with:
//   (1) CAS taken false -> true (the take)          (2) load of taken
//   (3) CAS S.prev last -> n (the tail claim)       (4) load of S.prev
//   (5) load of S.next                              (6) CAS S.next -> n by a push
//   (7) CAS last.next S -> n by a push              (8) CAS x.next S -> succ by a helper
//   (9) load of a node's next                       (10) load of a node's prev
//   (11) the swing: CAS succ.prev x -> S            (12) CAS S.next x -> succ after a swing
//   (13) CAS S.next x -> succ by a helper           (14) CAS S.next S -> first, once ever
//
// Reclamation. The default reclaimer is xenium's generic_epoch_based (EBR).
// Every operation holds an epoch region for its duration, and an iterator for
// its whole life. A node is retired by the one thread whose CAS moves S.next
// past it ((6), (12) or (13)): by then no slot of the ring names it and only
// threads already inside a region can hold it. A walk stands safely on
// unlinked nodes: its first node came from S.next inside its region, and a
// node's next leads to a later push, which S.next passes (and retires) later.
// Destroying the queue frees every node that was not retired: S.next and
// everything after it. internal::leakingReclaimer frees nothing before that
// (benchmarks and tests only).
#pragma once

#include <array>  // before xenium, whose header uses std::array without including it
#include <atomic>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// xenium's epoch reclaimer keeps two std::atomic_thread_fence calls under
// ThreadSanitizer, where it makes the loads and stores that pair with them
// acquire and release instead (xenium/detail/port.hpp); GCC's -Wtsan flags the
// fences all the same. The queue itself uses no fence.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <xenium/reclamation/generic_epoch_based.hpp>
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

#include "keel/collections/Collection.hpp"
#include "keel/collections/Iterable.hpp"
#include "keel/collections/internal/QueueReclaimer.hpp"
#include "keel/collections/internal/QueueTestHooks.hpp"
#include "keel/exceptions/IndexOutOfBoundError.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::collections {

template <class T, class Reclaimer = xenium::reclamation::generic_epoch_based<>>
class concurrentLinkedQueueNode;
template <class T, class Reclaimer = xenium::reclamation::generic_epoch_based<>>
class concurrentLinkedQueueIterator;
template <class T, class Reclaimer = xenium::reclamation::generic_epoch_based<>>
class ConcurrentLinkedQueue;

namespace internal {
template <class T, class Reclaimer>
class concurrentLinkedQueueRing;
// Test-only access to the ring (internal/QueueProbe.hpp).
template <class Queue>
struct queueProbe;
}  // namespace internal

// concurrentLinkedQueueNode
//
// One node of the ring. `value` is written before the node is shared and never
// changes; `prev` and `next` are the link slots; `taken` is set once, by the
// take. A node that leaves the ring keeps its links as they were.
template <class T, class Reclaimer>
class concurrentLinkedQueueNode
    : public internal::queueReclaimer<Reclaimer>::template nodeBase<
          concurrentLinkedQueueNode<T, Reclaimer>> {
 public:
  using link = std::atomic<concurrentLinkedQueueNode*>;

  concurrentLinkedQueueNode(const concurrentLinkedQueueNode&) = delete;
  concurrentLinkedQueueNode& operator=(const concurrentLinkedQueueNode&) = delete;
  ~concurrentLinkedQueueNode() = default;

  // removeNode
  //
  // Unlinks this node, which must be taken and first in the ring, by swinging
  // the prev slot `p` of its successor from it to the sentinel, then moves the
  // sentinel's next past it. `p` must be the slot that this node's next names
  // (S.prev when next is S); null means exactly that slot. Reports true when
  // this call's swing unlinked the node. Reports false, changing nothing, when
  // the node is not taken, not first, not the node that the sentinel's next
  // names (only that one may leave, so that S.next passes every node), or `p`
  // is not that slot; or when the swing failed because the slot no longer
  // names the node: another thread unlinked it, or a push claimed the tail
  // behind it and has not linked it yet.
  //
  // The sentinel's next is left on a node that was the last one; the next push
  // moves it on. Used by Offer and by every thread that helps an unlinking.
  //
  // Progress: lock-free (a bounded number of its own steps, plus the
  // reclaimer's bookkeeping when it retires the node). Thread-safe.
  bool removeNode(link* p) { return unlink(p) != nullptr; }

 private:
  friend class internal::concurrentLinkedQueueRing<T, Reclaimer>;
  friend class concurrentLinkedQueueIterator<T, Reclaimer>;
  template <class>
  friend struct internal::queueProbe;

  struct sentinelTag {};

  // removeNode, giving the node that followed this one (the sentinel when it
  // was the last) when this call unlinked it, and null otherwise.
  concurrentLinkedQueueNode* unlink(link* p);

  explicit concurrentLinkedQueueNode(T element) : value(std::move(element)) {}
  // The sentinel's own link slots are never used: the ring keeps S.prev and
  // S.next on cache lines of their own (see concurrentLinkedQueueRing).
  explicit concurrentLinkedQueueNode(sentinelTag) : value(lang::Nil<T>()), isSentinel(true) {}

  bool take() noexcept {
    bool expected = false;
    // (1) this CAS is the take: of all threads that try, one succeeds. It
    //     synchronizes-with the loads (2).
    return taken.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
  }

  bool isTaken() const noexcept {
    // (2) this load synchronizes-with the CAS (1).
    return taken.load(std::memory_order_seq_cst);
  }

  const T value;
  link prev{nullptr};
  link next{nullptr};
  std::atomic<bool> taken{false};
  const bool isSentinel = false;
};

namespace internal {

// concurrentLinkedQueueRing
//
// The sentinel node together with the queue's algorithms and reclaimer state.
// ConcurrentLinkedQueue and its iterators share it, so it lives as long as
// the queue or any of its iterators.
template <class T, class Reclaimer>
class concurrentLinkedQueueRing final : public concurrentLinkedQueueNode<T, Reclaimer> {
 public:
  using node = concurrentLinkedQueueNode<T, Reclaimer>;
  using region = typename queueReclaimer<Reclaimer>::template region<node>;
  using link = typename node::link;

  concurrentLinkedQueueRing() : node(typename node::sentinelTag{}) {}
  concurrentLinkedQueueRing(const concurrentLinkedQueueRing&) = delete;
  concurrentLinkedQueueRing& operator=(const concurrentLinkedQueueRing&) = delete;
  ~concurrentLinkedQueueRing();

  node* sentinel() noexcept { return this; }

  // The prev slot of any node, the sentinel's included.
  link& prevOf(node* n) noexcept { return n == this ? tail_ : n->prev; }

  // Every operation below is lock-free and thread-safe.
  void push(T element);                // Push
  std::optional<T> take();             // Offer, without the exception
  bool empty();                        // IsEmpty
  std::size_t count();                 // Size
  template <class Pred>
  bool any(Pred&& pred);               // an element not taken satisfies pred
  template <class Pred>
  bool takeWhere(Pred&& pred, bool onlyFirst);  // the removals
  void purgeFront(unsigned limit = kPurgeLimit);  // unlinks taken nodes at the front
  node* step(node* p, bool* deadEnd);  // one step of a walk

  // Hands a node that no slot of the ring names any more to the reclaimer.
  void retire(node* n) noexcept { domain_.retire(n); }

 private:
  struct located {
    bool inRing;  // whether x was still in the ring when that was decided
    node* after;  // the node after x in push order; S when none is known
  };
  // The unit of cache-line separation (std::hardware_destructive_interference_size
  // is not stable across compilers, and GCC warns on its use in headers).
  static constexpr std::size_t kCacheLine = 64;

  // A take that passes this many taken nodes unlinks the front itself.
  static constexpr unsigned kHelpAfter = 32;
  // The most nodes one purgeFront() call unlinks.
  static constexpr unsigned kPurgeLimit = 256;

  struct frontPair {
    node* first;  // the first node in the ring, taken or not; S when the ring is empty
    node* after;  // the node after it (S when it is the last or none is linked yet)
  };

  located locate(node* x);
  located walkBack(node* x, node* last);
  frontPair front();
  node* firstInChain();
  void advance(node* x, node* after);
  void linkFront(node* n, node* seen);
  void unlinkFirst(node* x);
  template <class Visit>
  void walk(Visit&& visit);

  friend class concurrentLinkedQueueNode<T, Reclaimer>;  // removeNode
  template <class>
  friend struct queueProbe;

  // S.prev and S.next. Pushers claim the one and takers move the other on
  // every operation; sharing a cache line would make every push and every
  // take move that line between the two sides.
  alignas(kCacheLine) link tail_{this};  // S.prev
  alignas(kCacheLine) link head_{this};  // S.next

  // The reclaimer's state comes after, off the two slots' lines.
  alignas(kCacheLine) [[no_unique_address]] typename queueReclaimer<Reclaimer>::template domain<
      node> domain_;
};

template <class T, class Reclaimer>
concurrentLinkedQueueRing<T, Reclaimer>::~concurrentLinkedQueueRing() {
  // The last owner is letting go, and the owners' reference count orders
  // every earlier access before this, so relaxed loads see the final links.
  // Nodes before S.next have been retired to the reclaimer; S.next and every
  // node after it are still ours. Once all pushes have returned, the chain
  // from S.next is complete: a push whose predecessor was S moved S.next to
  // its node or past it, and every other push linked its predecessor's next.
  node* const S = this;
  node* n = head_.load(std::memory_order_relaxed);
  if (n == S) n = firstInChain();
  while (n != S) {
    node* after = n->next.load(std::memory_order_relaxed);
    delete n;
    n = after;
  }
}

// firstInChain: the oldest node of the backward chain, or S when it is empty.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::firstInChain() -> node* {
  node* const S = this;
  // (4) this load synchronizes-with the claims (3) and the swings (11) of S.prev.
  node* c = tail_.load(std::memory_order_seq_cst);
  if (c == S) return S;
  for (;;) {
    // (10) this load synchronizes-with the claim (3) that published c and the
    //      swing (11) that unlinked c's predecessor. c came from S.prev or from
    //      the prev of a node in the ring, so it had not been retired.
    node* p = c->prev.load(std::memory_order_seq_cst);
    if (p == S) return c;
    c = p;
  }
}

// locate
//
// x is a node that S.next has named, so every node pushed before x has left
// the ring. Decides whether x is still in the ring, and which node follows it.
//
//   x.next = y != S: next changes once, from S to x's successor, so y follows
//     x; y.prev leaves x only by the swing that unlinks x.
//   x.next == S, S.prev == x: x is in the ring and the last node.
//   x.next == S, S.prev == S: the ring is empty, so x has left it.
//   otherwise: window 1 or x has left the ring. Walk back from S.prev. A node c
//     with c.prev == x is x's successor, still naming x: x is in the ring, and
//     its pusher has not linked x.next yet, so link it for the pusher (8). A
//     node c with c.prev == S, met before x, means every node before c has left
//     the ring, and x (older than every node in the ring) is one of them. Its
//     next is final then (removeNode swings a node with a successor only once
//     its next names it), so read it again: S means x left as the last node,
//     and c, the oldest node in the ring, comes after it.
//   The walk is finite (prev leads to older nodes) and reads only nodes that
//   were in the ring when it reached them.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::locate(node* x) -> located {
  node* const S = this;
  // (9) this load synchronizes-with the CASes (7) and (8) that link x.next.
  node* y = x->next.load(std::memory_order_seq_cst);
  if (y != S) {
    // (10) this load synchronizes-with the swing (11) of y.prev.
    return {y->prev.load(std::memory_order_seq_cst) == x, y};
  }
  // (4) this load synchronizes-with the claims (3) and the swings (11) of S.prev.
  node* last = tail_.load(std::memory_order_seq_cst);
  if (last == x) return {true, S};
  if (last == S) return {false, S};
  located where = walkBack(x, last);
  if (where.inRing) return where;
  // (9) synchronizes-with (7) and (8).
  node* after = x->next.load(std::memory_order_seq_cst);
  return {false, after != S ? after : where.after};
}

// walkBack
//
// x.next was S and S.prev was `last`, neither x nor S. Walks back from `last`:
// meets either x's successor, still naming x (x is in the ring: links x.next
// for its pusher (8) and gives {true, successor}), or the oldest node in the
// ring, whose prev is S, before x (x has left the ring: gives {false, that
// node}; x.next is final then). Finite, since prev leads to older nodes; reads
// only nodes that were in the ring when it reached them.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::walkBack(node* x, node* last) -> located {
  node* const S = this;
  node* succ = last;
  // (10) these loads synchronize-with the claims (3) and the swings (11).
  for (node* c = last->prev.load(std::memory_order_seq_cst);;
       c = c->prev.load(std::memory_order_seq_cst)) {
    if (c == x) {
      node* expected = S;
      // (8) this CAS synchronizes-with the loads (9); it fails only when the
      //     pusher (7) or another helper linked x.next to succ first.
      x->next.compare_exchange_strong(expected, succ, std::memory_order_seq_cst);
      return {true, succ};
    }
    if (c == S) return {false, succ};
    succ = c;
  }
}

// advance
//
// x has left the ring and `after` is the node pushed right after it: moves
// S.next from x to `after`, and retires x when this thread's CAS did it.
//
// The CAS succeeds only if S.next still names x, and S.next never returns to a
// node it has passed (x cannot be freed and reused while this thread is in its
// region), so it named x all along. A node leaves the ring only while S.next
// names it (removeNode checks that), so no node after x has left meanwhile,
// and `after` (the oldest node in the ring when it was found, or x's final
// next) is x's immediate successor. If the CAS fails, S.next has already moved
// past x and the thread that moved it retired x.
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::advance(node* x, node* after) {
  // Test before the CAS: when the taker that swung x has moved S.next on
  // already, the CAS could only fail, and failing still takes the line from
  // that taker. S.next never returns to x, so a load that finds it elsewhere
  // decides the CAS's outcome.
  // (5) synchronizes-with (6), (12), (13) and (14).
  if (head_.load(std::memory_order_seq_cst) != x) return;
  node* expected = x;
  // (13) this CAS synchronizes-with the loads (5).
  if (head_.compare_exchange_strong(expected, after, std::memory_order_seq_cst)) retire(x);
}

// front
//
// The first node in the ring and the node after it; S when the ring is empty.
// Helps S.next forward over nodes that have left the ring, so a take that
// stopped between its swing and its forward step holds nobody up.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::front() -> frontPair {
  node* const S = this;
  for (;;) {
    // (5) this load synchronizes-with the CASes (6), (12), (13) and (14) on S.next.
    node* x = head_.load(std::memory_order_seq_cst);
    if (x == S) {
      // No node has been linked from the sentinel yet: the first push ever has
      // claimed the tail but not linked S.next. No node has left the ring yet
      // either (a node leaves only while S.next names it), so the oldest node
      // of the backward chain is the first one ever pushed.
      node* first = firstInChain();
      if (first == S) return {S, S};
      node* expected = S;
      // (14) this CAS synchronizes-with the loads (5). S.next leaves S once
      //      and never returns, so no ABA; S is never retired.
      head_.compare_exchange_strong(expected, first, std::memory_order_seq_cst);
      continue;
    }
    located where = locate(x);
    if (where.inRing) return {x, where.after};
    if (where.after == S) return {S, S};
    advance(x, where.after);
  }
}

// unlinkFirst
//
// x is taken and was the first node in the ring: sees to it that x leaves the
// ring, by this thread or by another one, and that S.next moves past it unless
// it was the last node. A node with a successor leaves only once its next
// names that successor: removeNode swings the slot that x.next names, and
// while x.next is S that is S.prev, which names x only while x is the last
// node. locate() links x.next in window 1 (8), so the next of a node that left
// the ring with a successor is final and correct.
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::unlinkFirst(node* x) {
  node* const S = this;
  for (;;) {
    if (x->removeNode(nullptr)) return;
    // The swing failed: x left the ring through another thread, or a push
    // claimed the tail behind x (window 1) and x.next still lags; locate()
    // links it then. S.prev never returns to x, so this loop runs at most
    // twice more.
    located where = locate(x);
    if (!where.inRing) {
      if (where.after != S) advance(x, where.after);
      return;
    }
  }
}

template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::push(T element) {
  node* const S = this;
  node* n = new node(std::move(element));
  // Not shared yet: the claim (3) publishes the node with its fields.
  n->next.store(S, std::memory_order_relaxed);
  region guard(S);
  // (4) this load synchronizes-with the claims (3) and the swings (11) of S.prev.
  node* last = tail_.load(std::memory_order_seq_cst);
  node* seen = S;
  for (;;) {
    // When the ring is empty, the front as it stands before the claim: a node
    // older than n, which S.next can only leave forwards.
    // (5) this load synchronizes-with the CASes (6), (12), (13) and (14).
    if (last == S) seen = head_.load(std::memory_order_seq_cst);
    n->prev.store(last, std::memory_order_relaxed);
    KEEL_QUEUE_PAUSE(pushBeforeClaim);
    // (3) the tail claim: this CAS synchronizes-with the loads (4) and (10),
    //     publishing n. It fails only when another push claimed the tail or a
    //     take swung it; S.prev names a node only while it is the newest in
    //     the ring, and `last` cannot be reused while this thread is in its
    //     region, so success means n really follows `last`.
    if (tail_.compare_exchange_weak(last, n, std::memory_order_seq_cst)) break;
  }
  KEEL_QUEUE_PAUSE(pushClaimed);
  if (last != S) {
    node* expected = S;
    // (7) the forward link: this CAS synchronizes-with the loads (9). last.next
    //     only ever holds S or n (a helper links a node only to the node whose
    //     prev names it, and that is n), so a failure means a helper was first.
    //     If `last` has left the ring meanwhile, its taker linked last.next to
    //     n before the swing, and S.next reaches n through it or names it.
    last->next.compare_exchange_strong(expected, n, std::memory_order_seq_cst);
  } else {
    linkFront(n, seen);
  }
}

// linkFront
//
// n was pushed behind S (the ring was empty at its claim), so every older node
// has left the ring, and only S.next can lead to n. Moves S.next to n unless
// it has already reached n or passed it. `seen` is the value of S.next read
// before the claim.
//
//   The CAS from `seen` succeeds only if S.next still names it; `seen` is older
//   than n, and no node between them exists (each would have had to leave the
//   ring while S.next named it, before S.next came back to `seen`, and S.next
//   never goes back), so n is next after it. `seen` has left the ring (unless
//   it is S), and this CAS moves S.next past it, so this thread retires it.
//   If the CAS fails, S.next has moved on since: to n (a helper, done), past n
//   (n was taken and unlinked, done), or to a node between `seen` and n (the
//   front read before the claim was stale: window 2 happened behind our back).
//   The last case is told from the others by n being still in the ring: then
//   S.next cannot have passed n, so the value just read is older than n, and
//   the CAS is tried again from it.
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::linkFront(node* n, node* seen) {
  node* const S = this;
  for (;;) {
    node* expected = seen;
    // (6) this CAS synchronizes-with the loads (5).
    if (head_.compare_exchange_strong(expected, n, std::memory_order_seq_cst)) {
      if (seen != S) retire(seen);
      return;
    }
    seen = expected;
    if (seen == n || !locate(n).inRing) return;
  }
}

// take
//
// Takes the oldest element present: walks from the first node over nodes that
// other threads have taken but not unlinked yet, and takes the first one that
// is not taken. Nothing waits for those other threads: a taker that meets a
// node another one is unlinking goes past it instead of helping or waiting.
//
//   Order: the walk starts at the first node (every older node has left the
//   ring) and follows next links, each naming the immediate successor (step()
//   links a missing one from the backward chain), so it passes every node in
//   push order; each one it passes was seen taken, and taken flags never go
//   back. When the take (1) of c succeeds, every node before c is therefore
//   taken or gone: c held the oldest element present.
//   Empty: front() gives S when the ring is empty, and step() gives S only
//   when the node it stood on was the last one and taken (S.prev named it
//   after its flag was read), or had left the ring as the last one after the
//   walk began. Each time the queue held no element at that moment.
//
// Unlinking is handed on, not shared. The taker of c unlinks the front (see
// purgeFront) when c is first, that is when c.prev is S; otherwise c's
// predecessor is taken too, and whoever unlinks that predecessor reads c's
// flag next. With one total order over (11), (1) and the two loads, at least
// one side sees the other: if the purger's load (2) of c's flag comes before
// the take (1), the taker's load (10) of c.prev comes after the swing (11) and
// finds S. A taker that passed kHelpAfter taken nodes purges as well, so a
// thread stalled before its purge leaves a bounded run of taken nodes behind.
template <class T, class Reclaimer>
std::optional<T> concurrentLinkedQueueRing<T, Reclaimer>::take() {
  node* const S = this;
  // No look at S.prev first: pushers write its line on every push, and a take
  // from a queue that is not empty never needs it.
  region guard(S);
  unsigned passed = 0;
  for (node* c = front().first; c != S; c = step(c, nullptr)) {
    if (!c->isTaken()) {
      // Copied before the take, so that a copy that throws loses nothing.
      T element = c->value;
      if (c->take()) {
        KEEL_QUEUE_PAUSE(takeClaimed);
        if (passed < kHelpAfter) {
          // (10) synchronizes-with the swing (11) that made c first.
          if (c->prev.load(std::memory_order_seq_cst) != S) return element;
          // c is first: unlink it here, and read its successor's flag after
          // the swing, as purgeFront would (the common case, made short).
          if (node* succ = c->unlink(nullptr)) {
            if (succ == S || !succ->isTaken()) return element;
          }
        }
        purgeFront();
        return element;
      }
      // Another thread took c between the load and the CAS: go on past it.
    }
    ++passed;
  }
  // Only taken nodes: whoever took them may be stalled before unlinking them,
  // and a take that comes back empty-handed has time to spare: no limit.
  if (passed != 0) purgeFront(~0u);
  return std::nullopt;
}

// purgeFront
//
// Unlinks taken nodes at the front until the first node is one not taken, the
// ring is empty, or `limit` nodes have gone (so that a steady stream of takes
// cannot keep one Offer going; takers that pass kHelpAfter taken nodes pick
// the rest up).
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::purgeFront(unsigned limit) {
  node* const S = this;
  region guard(S);
  for (unsigned i = 0; i < limit; ++i) {
    frontPair f = front();
    if (f.first == S || !f.first->isTaken()) return;
    unlinkFirst(f.first);
  }
}

// step
//
// The node after p in push order, taken or not; S when a walk ends at p. p is
// S (then: the first node in the ring) or a node that the walk reached, in the
// ring or not. Helps: links p.next when p's successor has claimed the tail but
// not linked it (window 1). Sets *deadEnd when p left the ring as the last
// node, so that nothing can ever follow it.
//
// If p is in the ring, the walk back from S.prev (which is p or newer) meets
// p, because the prev links between p and the back do not change while p is
// in the ring. Meeting a node whose prev is S first means p has left the ring;
// its next is final then.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::step(node* p, bool* deadEnd) -> node* {
  node* const S = this;
  if (p == S) return front().first;
  // (9) synchronizes-with (7) and (8).
  node* y = p->next.load(std::memory_order_seq_cst);
  if (y != S) return y;
  // (4) synchronizes-with (3) and (11).
  node* last = tail_.load(std::memory_order_seq_cst);
  if (last == p || last == S) return S;
  located where = walkBack(p, last);
  if (where.inRing) return where.after;
  // (9) synchronizes-with (7) and (8).
  node* after = p->next.load(std::memory_order_seq_cst);
  if (after == S && deadEnd != nullptr) *deadEnd = true;
  return after;
}

// walk
//
// Calls visit(node) for the nodes from the front to the back of the queue as
// of the call, taken ones included, until visit returns false. Bounded: a
// stream of pushes cannot keep it going. The back is read after the front was
// found, so the front is no newer than it, and next links (final on nodes that
// left the ring) lead from one to the other unless the walk ends earlier at a
// node that left the ring as the last one.
template <class T, class Reclaimer>
template <class Visit>
void concurrentLinkedQueueRing<T, Reclaimer>::walk(Visit&& visit) {
  node* const S = this;
  region guard(S);
  node* c = front().first;
  if (c == S) return;
  // (4) synchronizes-with (3) and (11).
  node* last = tail_.load(std::memory_order_seq_cst);
  if (last == S) return;
  for (;;) {
    if (!visit(c) || c == last) return;
    c = step(c, nullptr);
    if (c == S) return;
  }
}

template <class T, class Reclaimer>
bool concurrentLinkedQueueRing<T, Reclaimer>::empty() {
  node* const S = this;
  // (4) synchronizes-with (3) and (11); no node is dereferenced.
  if (tail_.load(std::memory_order_seq_cst) == S) return true;
  return !any([](const T&) { return true; });
}

template <class T, class Reclaimer>
std::size_t concurrentLinkedQueueRing<T, Reclaimer>::count() {
  std::size_t n = 0;
  walk([&n](node* c) {
    if (!c->isTaken()) ++n;
    return true;
  });
  return n;
}

template <class T, class Reclaimer>
template <class Pred>
bool concurrentLinkedQueueRing<T, Reclaimer>::any(Pred&& pred) {
  bool found = false;
  walk([&](node* c) {
    found = !c->isTaken() && pred(c->value);
    return !found;
  });
  return found;
}

// takeWhere: takes the elements that satisfy pred (the first one only when
// onlyFirst), then unlinks whatever taken nodes stand at the front.
template <class T, class Reclaimer>
template <class Pred>
bool concurrentLinkedQueueRing<T, Reclaimer>::takeWhere(Pred&& pred, bool onlyFirst) {
  bool took = false;
  walk([&](node* c) {
    if (!c->isTaken() && pred(c->value) && c->take()) took = true;
    return !(took && onlyFirst);
  });
  if (took) purgeFront();
  return took;
}

}  // namespace internal

template <class T, class Reclaimer>
auto concurrentLinkedQueueNode<T, Reclaimer>::unlink(link* p) -> concurrentLinkedQueueNode* {
  if (isSentinel || !isTaken()) return nullptr;
  // (10) this load synchronizes-with the claim (3) that published this node
  //      and the swing (11) that made it the first.
  concurrentLinkedQueueNode* pred = prev.load(std::memory_order_seq_cst);
  if (!pred->isSentinel) return nullptr;
  auto* ring = static_cast<internal::concurrentLinkedQueueRing<T, Reclaimer>*>(pred);
  // A node leaves the ring only while S.next names it. Once that holds, it
  // holds until the node leaves (S.next passes only nodes that have left), so
  // the swing below, if it succeeds, unlinks the node that S.next names, and
  // the step after it moves S.next on by exactly one node.
  // (5) synchronizes-with (6), (12), (13) and (14).
  if (ring->head_.load(std::memory_order_seq_cst) != this) return nullptr;
  // (9) synchronizes-with (7) and (8).
  concurrentLinkedQueueNode* succ = next.load(std::memory_order_seq_cst);
  link* slot = &ring->prevOf(succ);
  if (p == nullptr) {
    p = slot;
  } else if (p != slot) {
    return nullptr;
  }
  // Test before the CAS (a helper usually finds the swing done): a slot that
  // has left this node never returns to it while this thread is in its region
  // (S.prev names only the newest node, a node's prev only goes to S), so a
  // load that finds another node decides the CAS's outcome.
  // (10) synchronizes-with (3) and (11); (4) when succ is S.
  if (p->load(std::memory_order_seq_cst) != this) return nullptr;
  concurrentLinkedQueueNode* expected = this;
  // (11) the swing: this CAS unlinks the node; it synchronizes-with the loads
  //      (10) of succ.prev, or the loads (4) when succ is S. It fails when the
  //      slot names another node: the node has left already (the slot holds
  //      S), or S.prev has moved on to a push not linked yet (window 1).
  if (!p->compare_exchange_strong(expected, pred, std::memory_order_seq_cst)) return nullptr;
  KEEL_QUEUE_PAUSE(takeSwung);
  if (succ != pred) {
    expected = this;
    // (12) this CAS synchronizes-with the loads (5). It fails when a helper
    //      (13) moved S.next past this node first; whoever moves it retires.
    if (ring->head_.compare_exchange_strong(expected, succ, std::memory_order_seq_cst)) {
      ring->retire(this);
    }
  }
  return succ;
}

// concurrentLinkedQueueIterator
//
// A walk over the live queue, front to back: it gives elements in push order,
// skips elements taken before it reaches them, and goes on from a node that
// was taken under its cursor. A failed Next() puts the cursor back on the
// sentinel, so the next Next() starts again at the front.
//
// The iterator holds an epoch region for its whole life, on the thread that
// made it: make, use and destroy it on one thread. While it lives, nothing
// that anyone retires is freed.
template <class T, class Reclaimer>
class concurrentLinkedQueueIterator final : public collections::MutableIterator<T> {
  using ring = internal::concurrentLinkedQueueRing<T, Reclaimer>;
  using node = concurrentLinkedQueueNode<T, Reclaimer>;

 public:
  explicit concurrentLinkedQueueIterator(std::shared_ptr<ring> queue)
      : ring_(std::move(queue)), region_(ring_->sentinel()), node_(ring_->sentinel()) {}
  concurrentLinkedQueueIterator(const concurrentLinkedQueueIterator&) = delete;
  concurrentLinkedQueueIterator& operator=(const concurrentLinkedQueueIterator&) = delete;
  ~concurrentLinkedQueueIterator() override { assert(owner_ == std::this_thread::get_id()); }

  // HasNext
  //
  // Whether an element not yet taken follows the cursor. The cursor stays.
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread.
  bool HasNext() override { return ahead() != ring_->sentinel(); }

  // Next
  //
  // Moves the cursor to the next element not yet taken and gives it with a
  // null Exception; when there is none, gives Nil<T>() and an IndexOutOfBound
  // and puts the cursor on the sentinel.
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread.
  exceptions::Result<T> Next() override {
    if (node* c = advance()) return {c->value, nullptr};
    return {lang::Nil<T>(), exceptions::internal::NewIndexOutOfBoundException("", true)};
  }

  // Remove
  //
  // Takes the element that the last Next() gave, as Offer or Remove(x) would.
  // A null Exception on success; an IndexOutOfBound when Next() has given no
  // element since the last Remove(), or when another thread took the element
  // first. The cursor stays, so the walk goes on after it.
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread.
  exceptions::Exception Remove() override {
    node* c = given_;
    given_ = nullptr;
    if (c != nullptr && c->take()) {
      ring_->purgeFront();
      return nullptr;
    }
    return exceptions::internal::NewIndexOutOfBoundException("", true);
  }

  // Next() without the exception: the element, or nothing at the end.
  std::optional<T> tryNext() {
    if (node* c = advance()) return c->value;
    return std::nullopt;
  }

 private:
  // The first node after the cursor that is not taken; the sentinel if none.
  node* ahead() {
    assert(owner_ == std::this_thread::get_id());
    node* const S = ring_->sentinel();
    if (node_ == deadEnd_) return S;
    node* c = node_;
    for (;;) {
      bool dead = false;
      c = ring_->step(c, &dead);
      if (c == S) {
        // Every node passed on the way is taken for good and its next final,
        // so nothing can follow this cursor, ever.
        if (dead) deadEnd_ = node_;
        return S;
      }
      if (!c->isTaken()) return c;
    }
  }

  node* advance() {
    node* c = ahead();
    if (c == ring_->sentinel()) {
      node_ = c;
      given_ = nullptr;
      return nullptr;
    }
    node_ = c;
    given_ = c;
    return c;
  }

  std::shared_ptr<ring> ring_;
  typename ring::region region_;
  node* node_;                // the cursor: the node given last, or the sentinel
  node* given_ = nullptr;     // what Remove() would take
  node* deadEnd_ = nullptr;   // a cursor known to have nothing after it
#ifndef NDEBUG
  std::thread::id owner_ = std::this_thread::get_id();
#endif
};

// ConcurrentLinkedQueue
//
// The queue: a handle on the ring, shared with its iterators. Non-copyable;
// share it through the std::shared_ptr that NewConcurrentLinkedQueue gives.
// Every operation may run on any thread at the same time as any other.
//
// Reclaimer: xenium::reclamation::generic_epoch_based<> (or another
// configuration of it), or internal::leakingReclaimer for benchmarks.
template <class T, class Reclaimer>
class ConcurrentLinkedQueue : public Iterable<T> {
  using ring = internal::concurrentLinkedQueueRing<T, Reclaimer>;

 public:
  class iterator;

  ConcurrentLinkedQueue() : ring_(std::make_shared<ring>()) {}
  ConcurrentLinkedQueue(const ConcurrentLinkedQueue&) = delete;
  ConcurrentLinkedQueue& operator=(const ConcurrentLinkedQueue&) = delete;
  ~ConcurrentLinkedQueue() override = default;

  // Push
  //
  // Appends `element` at the back. Always returns a null Exception.
  //
  // Progress: lock-free (allocates one node). Thread-safe.
  exceptions::Exception Push(T element) {
    ring_->push(std::move(element));
    return nullptr;
  }

  // Offer
  //
  // Takes the element at the front: the element and a null Exception, or
  // Nil<T>() and an IndexOutOfBound (stack captured) when the queue is empty.
  //
  // Progress: lock-free. Thread-safe.
  exceptions::Result<T> Offer() {
    if (std::optional<T> element = ring_->take()) return {std::move(*element), nullptr};
    return {lang::Nil<T>(), exceptions::internal::NewIndexOutOfBoundException("", true)};
  }

  // Iterator
  //
  // A new walk over the live queue (no snapshot), handed out as an Iterator.
  //
  // Progress: lock-free. Thread-safe.
  std::unique_ptr<collections::Iterator<T>> Iterator() const override {
    return std::make_unique<concurrentLinkedQueueIterator<T, Reclaimer>>(ring_);
  }

  // MutableIterator
  //
  // A new walk whose Remove() takes the element that Next() gave last.
  //
  // Progress: lock-free. Thread-safe.
  std::unique_ptr<collections::MutableIterator<T>> MutableIterator() {
    return std::make_unique<concurrentLinkedQueueIterator<T, Reclaimer>>(ring_);
  }

  // String
  //
  // The elements front to back, "[1, 2, 3]"; "[]" when empty.
  //
  // Progress: lock-free. Thread-safe.
  std::string String() const { return collections::String(*this); }

  // Add
  //
  // Push(element).
  //
  // Progress: lock-free. Thread-safe.
  exceptions::Exception Add(T element) { return Push(std::move(element)); }

  // AddAll
  //
  // Pushes the elements of `other` in its iteration order (read first, so a
  // queue may add itself); whether there were any.
  //
  // Progress: lock-free. Thread-safe.
  bool AddAll(const Iterable<T>& other) {
    std::vector<T> elements = elementsOf(other);
    for (T& e : elements) ring_->push(std::move(e));
    return !elements.empty();
  }

  // Clear
  //
  // Takes every element present when the call began; elements pushed during
  // the call may stay.
  //
  // Progress: lock-free. Thread-safe.
  void Clear() {
    ring_->takeWhere([](const T&) { return true; }, false);
  }

  // Contains
  //
  // Whether the walk from front to back finds an element equal to `element`.
  //
  // Progress: lock-free. Thread-safe.
  bool Contains(const T& element) const {
    return ring_->any([&element](const T& e) { return e == element; });
  }

  // ContainsAll
  //
  // Whether Contains holds for every element of `other`.
  //
  // Progress: lock-free. Thread-safe.
  bool ContainsAll(const Iterable<T>& other) const {
    for (const T& e : elementsOf(other)) {
      if (!Contains(e)) return false;
    }
    return true;
  }

  // IsEmpty
  //
  // Whether the queue holds no element: one load when it is empty, a walk
  // when it holds only taken nodes that have not reached the front.
  //
  // Progress: lock-free. Thread-safe.
  bool IsEmpty() const { return ring_->empty(); }

  // Remove
  //
  // Takes the first element equal to `element`; whether there was one.
  //
  // Progress: lock-free. Thread-safe.
  bool Remove(const T& element) {
    return ring_->takeWhere([&element](const T& e) { return e == element; }, true);
  }

  // RemoveAll
  //
  // Takes every element equal to one of `other`; whether any was taken.
  //
  // Progress: lock-free. Thread-safe.
  bool RemoveAll(const Iterable<T>& other) {
    std::vector<T> elements = elementsOf(other);
    if (elements.empty()) return false;
    return ring_->takeWhere([&elements](const T& e) { return contains(elements, e); }, false);
  }

  // RetainAll
  //
  // Takes every element not equal to any of `other`; whether any was taken.
  //
  // Progress: lock-free. Thread-safe.
  bool RetainAll(const Iterable<T>& other) {
    std::vector<T> elements = elementsOf(other);
    return ring_->takeWhere([&elements](const T& e) { return !contains(elements, e); }, false);
  }

  // Size
  //
  // The number of elements the walk from front to back counts (no count is
  // kept, so this takes time in proportion to the length).
  //
  // Progress: lock-free. Thread-safe.
  std::size_t Size() const { return ring_->count(); }

  // begin, end
  //
  // A C++20 input range over a walk, so that `for (T v : *queue)` works. The
  // iterator holds an epoch region; keep it on one thread.
  //
  // Progress: lock-free. Thread-safe.
  iterator begin() const { return iterator(ring_); }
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

// ConcurrentLinkedQueue::iterator
//
// The input iterator of a range-for. Move-only; compares equal to
// std::default_sentinel at the end of the walk.
template <class T, class Reclaimer>
class ConcurrentLinkedQueue<T, Reclaimer>::iterator {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using iterator_concept = std::input_iterator_tag;

  iterator() = default;
  iterator(iterator&&) noexcept = default;
  iterator& operator=(iterator&&) noexcept = default;

  const T& operator*() const { return *current_; }
  const T* operator->() const { return &*current_; }
  iterator& operator++() {
    current_ = walk_->tryNext();
    return *this;
  }
  void operator++(int) { ++*this; }

  friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept {
    return !it.current_.has_value();
  }

 private:
  friend class ConcurrentLinkedQueue;

  explicit iterator(std::shared_ptr<ring> queue)
      : walk_(std::make_unique<concurrentLinkedQueueIterator<T, Reclaimer>>(std::move(queue))),
        current_(walk_->tryNext()) {}

  std::unique_ptr<concurrentLinkedQueueIterator<T, Reclaimer>> walk_;
  std::optional<T> current_;
};

// NewConcurrentLinkedQueue
//
// A new, empty queue.
//
//   auto queue = NewConcurrentLinkedQueue<lang::Int>();
//   auto bench = NewConcurrentLinkedQueue<lang::Int, internal::leakingReclaimer>();
template <class T, class Reclaimer = xenium::reclamation::generic_epoch_based<>>
std::shared_ptr<ConcurrentLinkedQueue<T, Reclaimer>> NewConcurrentLinkedQueue() {
  return std::make_shared<ConcurrentLinkedQueue<T, Reclaimer>>();
}

}  // namespace keel::collections
