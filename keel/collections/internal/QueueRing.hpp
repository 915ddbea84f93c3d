// -----------------------------------------------------------------------------
// File: keel/collections/internal/QueueRing.hpp
// -----------------------------------------------------------------------------
//
// The inside of ConcurrentLinkedQueue: the ring of nodes, its algorithms and
// its iterator. Not for users: include keel/collections/ConcurrentLinkedQueue.hpp.
// Touch with care: every atomic access is a numbered site of the model and a
// row of docs/memory-orders.md; CONTRIBUTING.md says how to change one.
//
// -----------------------------------------------------------------------------
// Design note
// -----------------------------------------------------------------------------
//
//            S.next (a hint: the first node, or the node that left last)
//              |
//              v
//   +---+    +----+    +----+    +----+
//   | S |--->| n1 |--->| n2 |--->| n3 |---> S     next: S at first, then the
//   |   |<---|    |<---|    |<---|    |           successor, once, for good
//   +---+    +----+    +----+    +----+
//     |                             ^             prev: authoritative;
//     '--------- S.prev ------------'             n1.prev == S
//                (the newest node; S when the ring is empty)
//
// Glossary
//   S            the sentinel node; it holds Nil<T>() and is never an element.
//   link         one of the atomic node pointers: a node's prev and next, and
//                S.prev and S.next.
//   S.prev       the back: the newest node in the ring, or S (sentinelPrev_
//                below).
//   S.next       the front: the first node, or the node that left the ring
//                last (sentinelNext_ below). "At the front" means the nodes
//                from there on; findFirst() gives the first node itself.
//   in the ring  reachable from S.prev along prev links. A node enters by its
//                tail claim and leaves by the swing; it never comes back.
//   first node   the oldest node in the ring; its prev is S.
//   tail claim   CAS(S.prev, last, n): decides a push; orders the elements.
//   forward link CAS(last.next, S, n): makes n reachable from last.
//   chain        nodes not shared yet, linked both ways in push order before
//                their one tail claim CAS(S.prev, last, ck) (pushChain()):
//                its first node's prev is `last`, its last node ck's next is S,
//                and the forward link last.next: S -> c1 follows as for one node.
//   the take     n.taken: false -> true (one RMW): claims n's element, once, for
//                Offer, Remove(x), the bulk removals or an iterator's Remove().
//                A taken node is logically removed: walks skip it.
//   swing        CAS(succ.prev, x, S) on the first node x, taken: x leaves the
//                ring ("is unlinked"). succ is S.prev itself when x is last.
//   pass         CAS(S.next, x, after) once x has left the ring; the thread
//                whose pass succeeds retires x. Three sites pass: the
//                swinger's (31), a helper's (12, passFront) and the push's
//                (19, passFrontTo: from the front it read before its claim).
//   stale-front retry  the push's pass failed while its node is still in the
//                ring: the front it read before its claim is stale (a push
//                and a take went by: window 2), so it passes again from the
//                value the failed CAS read.
//   purge        unlinking the taken nodes at the front, one swing at a time.
//   walk         following next links from the front (Offer, IsEmpty, Size,
//                Contains, the removals, iterators); the cursor is the node
//                a walk stands on; a dead end is a cursor that left the ring
//                as the last node, so nothing can follow it.
//   hot push     a push on a thread that lost a tail claim lately: it reads
//                S.prev by a CAS that cannot succeed and claims without a
//                number (push()).
//   window 1     a push between its tail claim and its forward link: its
//                predecessor's next still says S.
//   window 2     a push that claims the tail right behind the take of the
//                last node: S.next still names the node that left.
//   helping      a thread that finds another thread's step unfinished (a
//                missing forward link, a node that left but was not passed)
//                finishes it instead of waiting.
//   hand-off     the taker of a node that is not first leaves its unlinking
//                to whoever unlinks the node before it, who reads its taken
//                flag after the swing (see offer()).
//   promise      a HasNext() that found an element: until the next Next(), a
//                failed Next() keeps the cursor where it was instead of
//                putting it back on S (see the iterator).
//   site         an atomic access of a shared word, numbered n: the comment
//                "(n)" at it names the sites it pairs with, KEEL_QUEUE_STEP(n)
//                is its step in tests and in the model.
//
// The reclaimer's words (slot, region, reservation, batch, seal, stamp,
// orphan, adopt) are defined in EpochReclaimer.hpp, the pool's (cell, slab,
// bump, filling, bundle, spare) in NodePool.hpp.
//
// The backward links are authoritative. Only the first node is ever
// unlinked, so nodes leave in push order, and a node's prev is S exactly when
// every node before it has left. The forward links lag behind: a node's next
// changes once, from S to its successor, set by its successor's pusher or by
// any thread that finds it missing. S.next moves forward in push order, one
// node at a time, and never returns to S once it has left it. (A queue
// emptied by Offer has S.prev == S while S.next stays on the node taken last,
// until the next push passes it.)
//
// Taking. Offer takes the oldest node not taken: it goes past taken nodes at
// the front that their takers have not unlinked yet rather than wait for
// them. Only taken nodes at the front are unlinked, so the ring changes shape
// only at its two ends.
//
// Window 1: a thread that reads x.next == S and then S.prev != x walks back
// from S.prev: it meets either the node c with c.prev == x (x's successor: it
// links x.next to c for the pusher and carries on) or a node whose prev is S
// (x has left the ring; its successor is that node). See locate().
//
// Window 2: the take of the last node x swings S.prev from x to S and leaves
// S.next on x, so no later CAS can mistake an old S for a new one, and a push
// that claims the tail right behind the take finds nothing to undo. That push
// moves S.next from the value it read before its claim to its own node; if
// that value is stale by now (a push and a take went by in between), it
// reads S.next again and, as long as its node is still in the ring, passes
// from there. See push() and passFrontTo().
//
// Two unlinkers on one node (its taker and a purging thread): the thread
// whose swing unlinks x passes S.next past it; another thread that finds
// S.next on an unlinked node passes it itself. A node with a successor is
// unlinked only once its next names that successor, so the next of an
// unlinked node is final, which lets walks go on from unlinked nodes.
//
// Why it is sound, in brief (each function gives its step's argument; the
// model of the ring checks them all):
//   - Exactly once: the taken flag goes from false to true by one CAS.
//   - Order: Offer takes x only after it has seen every node before x taken
//     or gone, walking from the first node along next links.
//   - Nothing stranded: a node is in the backward chain from its claim until
//     it is unlinked, and a thread that finds a forward link missing recovers
//     it from the backward chain and repairs it before concluding anything.
//   - No ABA: S.next only moves forward, S.prev only holds the newest node or
//     S, a node's prev only goes to S, and no node is freed (so no address is
//     reused) while any region that could have read it is open.
//   - Lock-free: every retry follows a CAS that succeeded in another thread;
//     every backward walk is finite; no thread waits for another one.
//   - Bounded work: every thread that passes or finds many taken nodes at the
//     front unlinks at least as many as it passed, so a taking Offer costs
//     amortized constant time whatever removals came before.
//
// Memory order. Every access to a link or a taken flag is sequentially
// consistent: locate() and step() draw conclusions from reads of different
// links (x.next, then S.prev, then c.prev), which holds when all of them sit
// in one total order. On x86-64 seq_cst loads are plain loads and every CAS
// is a locked instruction anyway. There are no standalone fences.
//
// Sites. Every atomic access of a shared word has a number of its own: the
// comment "(n)" at the access names the accesses it pairs with, and
// KEEL_QUEUE_STEP(n) before it is where tests shake the schedule. The model
// of the ring (tests/model/ring.pml) has one step per site with the same
// number; tools/check-model-sites checks that the two agree. Stores to a
// node that is not shared yet have no number (their ids are Qn).
// docs/memory-orders.md gives every access's order, partners and reason, and
// tools/check-orders checks it against the code, partner lists both ways.
//
// Reclamation. Every operation holds an epoch region for its duration, and
// an iterator holds a reservation (a region of its own, not of a thread),
// active during its calls and parked between them; a parked one may be
// revoked, and the iterator then starts again from the front, skipping by
// push sequence number what it gave (seqOf(), the iterator). A node is retired by the one thread
// whose pass (12), (19) or (31) moves S.next past it: by then no link of the ring names it and only
// regions already open can hold it. A walk stands safely on unlinked nodes:
// its first node came from S.next inside its region, and a node's next leads
// to a later push, which S.next passes (and retires) later. Destroying the
// queue frees every node not retired: S.next and everything after it. Nodes
// are allocated and freed through the node pool (NodePool.hpp).
//
// Contention. Takers that collide on one node back off before going on, and
// a taker or IsEmpty that passes a taken node at the front, on a thread that
// lost a take lately, pauses briefly: the thread unlinking the front needs
// those nodes' lines, and each read by a passer-by takes them away from it.
// Neither pause is a step of the algorithm; both only delay.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "keel/collections/Iterable.hpp"
#include "keel/collections/internal/EpochReclaimer.hpp"
#include "keel/collections/internal/NodePool.hpp"
#include "keel/collections/internal/QueueTestHooks.hpp"
#include "keel/exceptions/IndexOutOfBoundError.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/internal/Platform.hpp"
#include "keel/lang/Lang.hpp"

namespace keel::collections::internal {

// What an element type must offer: walks and Offer hand out copies (a walk
// reads an element that another thread may be taking, so nothing moves it out
// of its node), and a failure hands out Nil<T>().
template <class T>
concept queueElement = std::copy_constructible<T> && std::default_initializable<T> &&
    std::destructible<T> && std::same_as<T, std::remove_cv_t<T>>;

template <class R>
concept queueReclaimer = isQueueReclaimer<R>;

// A short pause in a spin: lets the core that holds a contended line finish
// with it.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

template <class T, class Reclaimer>
class concurrentLinkedQueueRing;
template <class T, class Reclaimer>
class concurrentLinkedQueueIterator;
template <class T, class Reclaimer>
class queueChain;
// Test-only access to the ring (tests/support/QueueProbe.hpp).
template <class Queue>
struct queueProbe;

// concurrentLinkedQueueNode
//
// One node of the ring. `value` is written before the node is shared and never
// changes; `prev` and `next` are the links; `state_` holds the taken flag
// (set once, by the take) and the push sequence number (0 until known, then
// fixed: see seqOf()), in one word: no more than the flag alone took with
// the padding after it. A node that leaves the ring keeps its links as they
// were.
template <class T, class Reclaimer>
class concurrentLinkedQueueNode
    : public Reclaimer::template nodeBase<concurrentLinkedQueueNode<T, Reclaimer>> {
 public:
  using link = std::atomic<concurrentLinkedQueueNode*>;

  concurrentLinkedQueueNode(const concurrentLinkedQueueNode&) = delete;
  concurrentLinkedQueueNode& operator=(const concurrentLinkedQueueNode&) = delete;
  ~concurrentLinkedQueueNode() = default;

  // Nodes come from the node pool (NodePool.hpp): a node is made on the
  // pushing thread and freed on a taking one, and the pool hands the memory
  // back to the pushers in bundles.
  static void* operator new(std::size_t size) {
    return nodeMemory<concurrentLinkedQueueNode>::allocate(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    nodeMemory<concurrentLinkedQueueNode>::release(p, size);
  }

  // removeNode
  //
  // Unlinks this node, which must be taken and first in the ring, by swinging
  // the prev link `p` of its successor from it to the sentinel, then passes
  // S.next over it. `p` must be the link that this node's next names (S.prev
  // when next is S); null means exactly that link. Reports true when this
  // call's swing unlinked the node. Reports false, changing nothing, when the
  // node is not taken, not first, not the node that S.next names (only that
  // one may leave, so that S.next passes every node), or `p` is not that
  // link; or when the swing failed because the link no longer names the node:
  // another thread unlinked it, or a push claimed the tail behind it and has
  // not linked it yet.
  //
  // S.next is left on a node that was the last one; the next push passes it.
  //
  // Progress: lock-free (a bounded number of its own steps, plus the
  // reclaimer's bookkeeping when it retires the node). Thread-safe.
  bool removeNode(link* p) { return unlink(p) != nullptr; }

 private:
  friend class concurrentLinkedQueueRing<T, Reclaimer>;
  friend class concurrentLinkedQueueIterator<T, Reclaimer>;
  friend class queueChain<T, Reclaimer>;
  template <class>
  friend struct queueProbe;

  struct sentinelTag {};

  // removeNode, giving the node that followed this one (S when it was the
  // last) when this call unlinked it, and null otherwise.
  concurrentLinkedQueueNode* unlink(link* p);

  explicit concurrentLinkedQueueNode(T element) : value(std::move(element)) {}
  // The sentinel's own links are never used: the ring keeps S.prev and
  // S.next on cache lines of their own.
  explicit concurrentLinkedQueueNode(sentinelTag) : value(lang::Nil<T>()), state_(kSentinelState) {}

  // The take: of all threads that try, one succeeds.
  bool take() noexcept {
    KEEL_QUEUE_STEP(1);
    // (1) the take; it synchronizes-with the loads (2). The flag goes up once:
    //     the one RMW that found it down took the element.
    return (state_.fetch_or(kTaken, std::memory_order_seq_cst) & kTaken) == 0;
  }

  // Offer's take. `s` is the state that the load (2) read. A node with a
  // number takes the flag alone (1), whose lock bts on x86-64 is cheaper
  // than a CAS (measured in BM_PushThenTake). A node whose number is not
  // fixed yet gets its number `seq` in the same RMW as the flag (37), as
  // seqOf() would fix it, so that the unlink of the last node finds it
  // fixed: a push and a take on an empty queue cost one RMW fewer, and a
  // take of a node pushed hot two fewer. `seq` is takeSeq()'s: behind S, one
  // more than lastSeq_ as read (21) after (2), after n's claim and before
  // its number is fixed, which makes it the number seqOf() would fix (see
  // there); behind a node, the count of countSeq(). Taking a node is still
  // decided by the one RMW that finds the flag down.
  bool take(std::uint64_t s, std::uint64_t seq) noexcept {
    if ((s >> 1) != 0) return take();
    std::uint64_t fix = seq << 1;
    for (;;) {
      KEEL_QUEUE_STEP(37);
      // (37) Offer's take of a node without a number: as (1), and it fixes
      //      the number as (34) does; it synchronizes-with the loads (2),
      //      (32), (46) and (47). A failure reads the flag (another take won) or a
      //      number fixed meanwhile (kept: then only the flag goes up), or
      //      is spurious.
      if (state_.compare_exchange_weak(s, s | kTaken | fix, std::memory_order_seq_cst)) return true;
      if ((s & kTaken) != 0) return false;
      if ((s >> 1) != 0) fix = 0;
    }
  }

  // The state word: the taken flag and the push sequence number.
  std::uint64_t state() const noexcept {
    KEEL_QUEUE_STEP(2);
    // (2) this load synchronizes-with the takes (1) and (37).
    return state_.load(std::memory_order_seq_cst);
  }

  bool isTaken() const noexcept { return (state() & kTaken) != 0; }

  // Not a site: the answer never changes (no node's state reaches the
  // sentinel's, and the sentinel's is never written), so any value read gives it.
  bool isSentinel() const noexcept {
    // (Q1) as said: any value read gives the answer.
    return state_.load(std::memory_order_relaxed) == kSentinelState;
  }

  static constexpr std::uint64_t kTaken = 1;  // the taken flag; the number sits above it
  static constexpr std::uint64_t kSentinelState = ~std::uint64_t{0};

  const T value;
  link prev{nullptr};
  link next{nullptr};
  std::atomic<std::uint64_t> state_{0};
};

// queueChain
//
// The nodes of one bulk push, not shared yet, linked both ways in push order:
// each next names the node after it (the last one's names S), each prev the
// node before it; the first node's prev is set at the claim. Every node is
// made before the claim, so a bulk push that runs out of memory has added
// nothing: the chain frees the nodes it still holds.
template <class T, class Reclaimer>
class queueChain {
  using node = concurrentLinkedQueueNode<T, Reclaimer>;

 public:
  explicit queueChain(node* sentinel) noexcept : sentinel_(sentinel) {}
  queueChain(const queueChain&) = delete;
  queueChain& operator=(const queueChain&) = delete;
  ~queueChain() {
    for (node* n = first_; n != nullptr;) {
      // (Q7) not shared: the chain's own nodes.
      node* after = n == last_ ? nullptr : n->next.load(std::memory_order_relaxed);
      delete n;
      n = after;
    }
  }

  // Appends a node holding `element`. Throws std::bad_alloc, adding nothing.
  void append(T element) {
    auto* n = new node(std::move(element));
    // (Q8) not shared yet: the claim (42) publishes the chain.
    n->next.store(sentinel_, std::memory_order_relaxed);
    if (last_ == nullptr) {
      first_ = n;
    } else {
      // (Q9) as (Q8).
      last_->next.store(n, std::memory_order_relaxed);
      // (Q10) as (Q8).
      n->prev.store(last_, std::memory_order_relaxed);
    }
    last_ = n;
  }

  bool empty() const noexcept { return first_ == nullptr; }

 private:
  friend class concurrentLinkedQueueRing<T, Reclaimer>;

  // The ring has them now.
  void release() noexcept { first_ = last_ = nullptr; }

  node* sentinel_;
  node* first_ = nullptr;
  node* last_ = nullptr;
};

// concurrentLinkedQueueRing
//
// The sentinel node together with the queue's algorithms and reclaimer state.
// ConcurrentLinkedQueue and its iterators share it, so it lives as long as
// the queue or any of its iterators. Every operation is lock-free and
// thread-safe.
template <class T, class Reclaimer>
class concurrentLinkedQueueRing final : public concurrentLinkedQueueNode<T, Reclaimer> {
 public:
  using node = concurrentLinkedQueueNode<T, Reclaimer>;
  using region = typename Reclaimer::region;
  using link = typename node::link;

  concurrentLinkedQueueRing() : node(typename node::sentinelTag{}) {}
  concurrentLinkedQueueRing(const concurrentLinkedQueueRing&) = delete;
  concurrentLinkedQueueRing& operator=(const concurrentLinkedQueueRing&) = delete;
  ~concurrentLinkedQueueRing();

  node* sentinel() noexcept { return this; }

  // The prev link of any node, the sentinel's included.
  link& prevOf(node* n) noexcept { return n == this ? sentinelPrev_ : n->prev; }

  void push(T element);                             // Push
  void pushChain(queueChain<T, Reclaimer>& chain);  // PushAll, AddAll: one tail claim
  bool offer(std::optional<T>& out);                // Offer, without the exception
  bool isEmpty();                                   // IsEmpty
  std::size_t size();                               // Size
  template <class Pred>
  bool any(Pred&& pred);  // Contains: an element not taken satisfies pred
  template <class Pred>
  bool takeWhere(Pred&& pred, bool onlyFirst);  // Remove(x), RemoveAll, RetainAll, Clear
  void purgeFront(std::size_t limit);           // unlinks up to `limit` taken nodes at the front
  node* step(node* p, bool* deadEnd);           // one step of a walk
  std::uint64_t seqOf(node* n) noexcept;        // n's push sequence number
  template <bool Fix>
  std::uint64_t countSeq(node* n) noexcept;  // the same; fixes n's only with Fix
  // countSeq<false>, out of line: a take meets a node without a number
  // behind another node only under contention, and Offer stays as short as
  // it was (measured in BM_PushOffer).
  [[gnu::noinline]] std::uint64_t countForTake(node* n) noexcept { return countSeq<false>(n); }

  // Hands a node that no link of the ring names any more to the reclaimer.
  void retire(node* n) { domain_.retire(n); }
  // Frees what this thread has retired that no region can reach any more.
  void collect() { domain_.collect(); }

  // A purge after a take, a walk or a removal unlinks this many taken nodes
  // more than it passed, so that the front never keeps a run of them.
  static constexpr std::size_t kPurgeSlack = 256;

 private:
  struct located {
    bool inRing;  // whether x was still in the ring when that was decided
    node* after;  // the node after x in push order; S when none is known
  };
  struct firstPair {
    node* first;  // the first node in the ring, taken or not; S when the ring is empty
    node* after;  // the node after it (S when it is the last or none is linked yet)
  };

  // The unit of cache-line separation, per architecture (keel/internal/Platform.hpp).
  static constexpr std::size_t kCacheLine = keel::internal::kCacheLineSeparation;
  // A take that passes this many taken nodes purges the front itself.
  static constexpr std::size_t kHelpAfter = 32;
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  // Contention: pauses (cpuRelax) after a lost take, doubling up to the max.
  static constexpr unsigned kTakeBackoff = 16;
  static constexpr unsigned kTakeBackoffMax = 1024;
  // Pauses for each taken node that a take or IsEmpty passes at the front.
  static constexpr unsigned kPassPause = 4;

  // A taken node at the front is being unlinked by its taker or a purge: a
  // walker that reads it takes its line from the unlinking thread, whose next
  // swing then has to take it back. Letting the unlinker go first raised
  // throughput with three or more takers severalfold (bench/RESULTS.md).
  // Only while this thread has lost a take lately: a run of taken nodes that
  // removals left behind has no unlinker to wait for.
  static void yieldToPurge() noexcept {
    if (contended() == 0) return;
    for (unsigned i = 0; i < kPassPause; ++i) cpuRelax();
  }
  // How many more of this thread's Offers count as contended: set by a lost
  // take, counted down by each Offer.
  static unsigned& contended() noexcept {
    static thread_local constinit unsigned calls = 0;
    return calls;
  }
  static constexpr unsigned kContendedCalls = 64;
  // How many more of this thread's pushes start hot (see push()): set by a
  // lost tail claim, counted down by each push.
  static unsigned& hotPushes() noexcept {
    static thread_local constinit unsigned calls = 0;
    return calls;
  }

  located locate(node* x);
  located walkBack(node* x, node* last);
  firstPair findFirst();
  node* firstInChain();
  void passFront(node* x, node* after);
  void passFrontTo(node* n, node* seen);
  void unlinkFirst(node* x);
  void raiseLastSeq(std::uint64_t s) noexcept;
  std::uint64_t fixSeq(node* n, std::uint64_t v) noexcept;
  std::uint64_t fixBehindSentinel(node* n, std::uint64_t s) noexcept;
  void numberSuccessor(node* x, node* succ) noexcept;
  std::uint64_t takeSeq(node* c) noexcept;
  template <class Visit>
  void walk(Visit&& visit);

  friend class concurrentLinkedQueueNode<T, Reclaimer>;  // removeNode
  template <class>
  friend struct queueProbe;

  // S.prev and S.next. Pushers claim the one and takers move the other on
  // every operation; sharing a cache line would make every push and every
  // take move that line between the two sides.
  alignas(kCacheLine) link sentinelPrev_{this};
  alignas(kCacheLine) link sentinelNext_{this};
  // The largest push sequence number of a node that left the ring as the
  // last one (raised before its swing): a node claimed behind S comes next
  // after it. Next to S.next, whose line the takers hold anyway.
  std::atomic<std::uint64_t> lastSeq_{0};

  // The reclaimer's state comes after, off the two links' lines.
  alignas(kCacheLine) [[no_unique_address]] typename Reclaimer::template domain<node> domain_;
};

template <class T, class Reclaimer>
concurrentLinkedQueueRing<T, Reclaimer>::~concurrentLinkedQueueRing() {
  // The last owner is letting go, and the owners' reference count orders
  // every earlier access before this, so relaxed loads see the final links.
  // Nodes before S.next have been retired; S.next and every node after it
  // are still ours. Once all pushes have returned, the chain from S.next is
  // complete: a push whose predecessor was S moved S.next to its node or past
  // it, and every other push linked its predecessor's next.
  node* const S = this;
  // (Q2) the last owner's: nothing runs beside it.
  node* n = sentinelNext_.load(std::memory_order_relaxed);
  if (n == S) n = firstInChain();
  while (n != S) {
    // (Q3) as (Q2).
    node* after = n->next.load(std::memory_order_relaxed);
    delete n;
    n = after;
  }
}

// firstInChain: the oldest node of the backward chain, or S when it is empty.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::firstInChain() -> node* {
  node* const S = this;
  KEEL_QUEUE_STEP(3);
  // (3) this load synchronizes-with the claims (17), (42) and the swings (30) of S.prev.
  node* c = sentinelPrev_.load(std::memory_order_seq_cst);
  if (c == S) return S;
  for (;;) {
    KEEL_QUEUE_STEP(4);
    // (4) this load synchronizes-with the claim (17) or (42) that published c and the swing (30)
    // that
    //     unlinked c's predecessor. c came from S.prev or from the prev of a node in the ring, so
    //     it had not been retired.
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
//   otherwise: window 1 or x has left the ring: walkBack() tells which. If x
//     has left, its next is final (a node with a successor is swung only
//     once its next names it), so read it again: S means x left as the last
//     node, and the oldest node in the ring comes after it.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::locate(node* x) -> located {
  node* const S = this;
  KEEL_QUEUE_STEP(5);
  // (5) this load synchronizes-with the forward links (18), (43) and the helping link (10).
  node* y = x->next.load(std::memory_order_seq_cst);
  if (y != S) {
    KEEL_QUEUE_STEP(6);
    // (6) this load synchronizes-with the swing (30) of y.prev.
    return {y->prev.load(std::memory_order_seq_cst) == x, y};
  }
  KEEL_QUEUE_STEP(7);
  // (7) this load synchronizes-with the claims (17), (42) and the swings (30) of S.prev.
  node* last = sentinelPrev_.load(std::memory_order_seq_cst);
  if (last == x) return {true, S};
  if (last == S) return {false, S};
  located where = walkBack(x, last);
  if (where.inRing) return where;
  KEEL_QUEUE_STEP(8);
  // (8) synchronizes-with (18), (43) and (10).
  node* after = x->next.load(std::memory_order_seq_cst);
  return {false, after != S ? after : where.after};
}

// walkBack
//
// x.next was S and S.prev was `last`, neither x nor S. Walks back from `last`:
// meets either x's successor, still naming x (x is in the ring: links x.next
// for its pusher (10) and gives {true, successor}), or the oldest node in the
// ring, whose prev is S, before x (x has left the ring: gives {false, that
// node}). Finite, since prev leads to older nodes; reads only nodes that were
// in the ring when it reached them.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::walkBack(node* x, node* last) -> located {
  node* const S = this;
  node* succ = last;
  for (;;) {
    KEEL_QUEUE_STEP(9);
    // (9) this load synchronizes-with the claims (17), (42) and the swings (30).
    node* c = succ->prev.load(std::memory_order_seq_cst);
    if (c == x) {
      node* expected = S;
      KEEL_QUEUE_STEP(10);
      // (10) the helping link: this CAS synchronizes-with the loads (5), (8),
      //      (22), (24) and (28); it fails only when the pusher (18) or
      //      another helper linked x.next to succ first.
      x->next.compare_exchange_strong(expected, succ, std::memory_order_seq_cst);
      return {true, succ};
    }
    if (c == S) return {false, succ};
    succ = c;
  }
}

// passFront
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
void concurrentLinkedQueueRing<T, Reclaimer>::passFront(node* x, node* after) {
  // Test before the CAS: when the taker that swung x has passed it already,
  // the CAS could only fail, and failing still takes the line from that
  // taker. S.next never returns to x, so a load that finds it elsewhere
  // decides the CAS's outcome.
  KEEL_QUEUE_STEP(11);
  // (11) synchronizes-with the CASes (12), (14), (19) and (31) on S.next.
  if (sentinelNext_.load(std::memory_order_seq_cst) != x) return;
  node* expected = x;
  KEEL_QUEUE_STEP(12);
  // (12) the helping pass: this CAS synchronizes-with the loads (11), (13), (16), (27) and (41).
  if (sentinelNext_.compare_exchange_strong(expected, after, std::memory_order_seq_cst)) retire(x);
}

// findFirst
//
// The first node in the ring and the node after it; S when the ring is empty.
// Helps S.next forward over nodes that have left the ring, so a take that
// stopped between its swing and its pass holds nobody up.
template <class T, class Reclaimer>
auto concurrentLinkedQueueRing<T, Reclaimer>::findFirst() -> firstPair {
  node* const S = this;
  for (;;) {
    KEEL_QUEUE_STEP(13);
    // (13) this load synchronizes-with the CASes (12), (14), (19) and (31) on S.next.
    node* x = sentinelNext_.load(std::memory_order_seq_cst);
    if (x == S) {
      // No node has been linked from the sentinel yet: the first push ever has
      // claimed the tail but not linked S.next. No node has left the ring yet
      // either (a node leaves only while S.next names it), so the oldest node
      // of the backward chain is the first one ever pushed.
      node* first = firstInChain();
      if (first == S) return {S, S};
      node* expected = S;
      KEEL_QUEUE_STEP(14);
      // (14) this CAS synchronizes-with the loads (11), (13), (16), (27) and (41). S.next leaves S
      //      once and never returns, so no ABA; S is never retired.
      sentinelNext_.compare_exchange_strong(expected, first, std::memory_order_seq_cst);
      continue;
    }
    located where = locate(x);
    if (where.inRing) return {x, where.after};
    if (where.after == S) return {S, S};
    passFront(x, where.after);
  }
}

// unlinkFirst
//
// x is taken and was the first node in the ring: sees to it that x leaves the
// ring, by this thread or by another one, and that S.next passes it unless it
// was the last node. A node with a successor leaves only once its next names
// that successor: removeNode swings the link that x.next names, and while
// x.next is S that is S.prev, which names x only while x is the last node.
// locate() links x.next in window 1 (10), so the next of a node that left the
// ring with a successor is final and correct.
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
      if (where.after != S) passFront(x, where.after);
      return;
    }
  }
}

template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::push(T element) {
  node* const S = this;
  // Everything that can fail comes before the claim, and the node goes back
  // if it does: a Push that throws has added nothing.
  std::unique_ptr<node> owned(new node(std::move(element)));
  node* n = owned.get();
  // (Q4) not shared yet: the claim (17) publishes the node with its fields.
  n->next.store(S, std::memory_order_relaxed);
  region guard;
  // Under contention the time between reading S.prev and the claim decides
  // whether the claim wins, and reading `last`'s number in it costs a miss
  // on a line that `last`'s pusher has just written. So a push that follows
  // a lost claim on this thread starts hot: it reads S.prev by a CAS, which
  // takes the line exclusive, and claims without a number (seqOf(),
  // numberSuccessor() and Offer's take fix it later, as for the nodes of a
  // chain claimed behind S). Every claim after a lost one goes without a
  // number too. A push that no other push contends with loses a claim only
  // to the swing of a take of the last node, so it seldom starts hot.
  unsigned& hot = hotPushes();
  bool numbered = hot == 0;  // whether this attempt gives n its number
  node* last = n;
  if (numbered) {
    KEEL_QUEUE_STEP(15);
    // (15) this load synchronizes-with the claims (17), (42) and the swings (30) of S.prev.
    last = sentinelPrev_.load(std::memory_order_seq_cst);
  } else {
    --hot;
    KEEL_QUEUE_STEP(48);
    // (48) the hot read, a CAS that cannot succeed (S.prev never names n
    //      before n's claim, and would be left as it is if it did): its
    //      failure reads S.prev into `last` as (15) does and synchronizes-with
    //      the claims (17), (42) and the swings (30) of S.prev.
    sentinelPrev_.compare_exchange_strong(last, n, std::memory_order_seq_cst);
  }
  node* seen = S;
  for (;;) {
    // When the ring is empty, the front as it stands before the claim: a node
    // older than n, which S.next can only leave forwards.
    if (last == S) {
      KEEL_QUEUE_STEP(16);
      // (16) this load synchronizes-with the CASes (12), (14), (19) and (31).
      seen = sentinelNext_.load(std::memory_order_seq_cst);
    }
    // (Q5) as (Q4).
    n->prev.store(last, std::memory_order_relaxed);
    // (Q6) as (Q4). Behind S the number is not known yet (whichever node
    //      left last may still be going), and a hot push or a retry leaves it
    //      out: seqOf() fixes it on first use.
    n->state_.store(last == S || !numbered ? 0 : (seqOf(last) + 1) << 1, std::memory_order_relaxed);
    KEEL_QUEUE_PAUSE(pushBeforeClaim);
    KEEL_QUEUE_STEP(17);
    // (17) the tail claim: this CAS synchronizes-with the loads (3), (4), (7), (9), (15), (40),
    //      (44), (47), (23), (25), (26), (29), (32), (38) and (48), publishing n with its fields.
    //      It fails only when another push claimed the tail or a take swung it; S.prev names a node
    //      only while it is the newest in the ring, and `last` cannot be reused while this thread
    //      is in its region, so success means n really follows `last`. A failure reloads `last`.
    if (sentinelPrev_.compare_exchange_weak(last, n, std::memory_order_seq_cst)) break;
    numbered = false;
    hot = kContendedCalls;
  }
  static_cast<void>(owned.release());  // the ring's now
  KEEL_QUEUE_PAUSE(pushClaimed);
  if (last != S) {
    node* expected = S;
    KEEL_QUEUE_STEP(18);
    // (18) the forward link: this CAS synchronizes-with the loads (5), (8),
    //      (22), (24) and (28). last.next only ever holds S or n (a helper
    //      links a node only to the node whose prev names it, and that is n),
    //      so a failure means a helper (10) was first. If `last` has left the
    //      ring meanwhile, its taker linked last.next to n before the swing,
    //      and S.next reaches n through it or names it.
    last->next.compare_exchange_strong(expected, n, std::memory_order_seq_cst);
  } else {
    passFrontTo(n, seen);
  }
}

// pushChain
//
// Pushes the chain's nodes, in order and with no other node between them, by
// one tail claim CAS(S.prev, last, ck) from the chain's first node c1 to its
// last one ck: the claim makes them the newest nodes at once, behind `last`.
// That fits every argument made for a single node, with c1 in n's place on
// the front side and ck on the back side:
//   - prev stays authoritative: ck.prev ... c2.prev lead back to c1 and
//     c1.prev to `last`, all set before the claim publishes them;
//   - a node's next changes once: the chain's inner nexts are final before
//     the claim, and ck.next leaves S once, as any newest node's next does;
//     window 1 is last.next still S while S.prev names ck: the walk back
//     from ck (locate(), walkBack()) passes ck ... c2 and meets c1, whose
//     prev names last, and links last.next to c1 for the pusher;
//   - window 2 and the pass are push()'s with c1: the ring was empty at the
//     claim, so only S.next can lead to c1 (passFrontTo(c1, seen));
//   - the nodes leave one at a time through the swing of the first node, so
//     the take, the hand-off, the purge, Remove(x) and the iterators see a
//     ring of single nodes, and each node is retired on its own by its pass;
//   - the numbers: behind a node they count on from its number, behind S
//     they stay 0 (seqOf() and numberSuccessor() fix them), and so they do
//     after a lost claim, as for push(): a retry writes no number, so only
//     the first attempt costs one store per node (and a retry that clears
//     them, once).
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::pushChain(queueChain<T, Reclaimer>& chain) {
  node* const S = this;
  node* const first = chain.first_;
  node* const back = chain.last_;
  if (first == nullptr) return;
  region guard;
  KEEL_QUEUE_STEP(40);
  // (40) this load synchronizes-with the claims (17), (42) and the swings (30) of S.prev.
  node* last = sentinelPrev_.load(std::memory_order_seq_cst);
  node* seen = S;
  bool numbered = false;  // whether the chain's nodes hold numbers
  bool lost = false;      // whether a claim of this call failed
  for (;;) {
    if (last == S) {
      KEEL_QUEUE_STEP(41);
      // (41) this load synchronizes-with the CASes (12), (14), (19) and (31).
      seen = sentinelNext_.load(std::memory_order_seq_cst);
    }
    // (Q11) not shared yet: the claim (42) publishes the chain.
    first->prev.store(last, std::memory_order_relaxed);
    const bool number = last != S && !lost;
    if (number || numbered) {
      const std::uint64_t base = number ? seqOf(last) : 0;
      std::uint64_t i = 0;
      for (node* c = first;; c = c->next.load(std::memory_order_relaxed)) {  // (Q12) as (Q11)
        // (Q13) as (Q11).
        c->state_.store(base == 0 ? 0 : (base + ++i) << 1, std::memory_order_relaxed);
        if (c == back) break;
      }
      numbered = base != 0;
    }
    KEEL_QUEUE_PAUSE(pushBeforeClaim);
    KEEL_QUEUE_STEP(42);
    // (42) the chain's tail claim: this CAS synchronizes-with the loads (3),
    //      (4), (7), (9), (15), (23), (25), (26), (29), (32), (38), (40), (44), (47) and (48),
    //      publishing the chain with its fields; as the claim (17), for ck.
    if (sentinelPrev_.compare_exchange_weak(last, back, std::memory_order_seq_cst)) break;
    lost = true;
  }
  chain.release();  // the ring's now
  KEEL_QUEUE_PAUSE(pushClaimed);
  if (last != S) {
    node* expected = S;
    KEEL_QUEUE_STEP(43);
    // (43) the chain's forward link: this CAS synchronizes-with the loads
    //      (5), (8), (22), (24) and (28); as the forward link (18), for c1.
    last->next.compare_exchange_strong(expected, first, std::memory_order_seq_cst);
  } else {
    passFrontTo(first, seen);
  }
}

// passFrontTo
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
//   it is S), and this CAS passes it, so this thread retires it.
//   If the CAS fails, S.next has moved on since: to n (a helper, done), past n
//   (n was taken and unlinked, done), or to a node between `seen` and n (the
//   front read before the claim was stale: window 2 happened behind our back).
//   The last case is told from the others by n being still in the ring: then
//   S.next cannot have passed n, so the value just read is older than n, and
//   the CAS is tried again from it (the stale-front retry).
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::passFrontTo(node* n, node* seen) {
  node* const S = this;
  for (;;) {
    node* expected = seen;
    KEEL_QUEUE_STEP(19);
    // (19) the push's pass: this CAS synchronizes-with the loads (11), (13), (16), (27) and (41). A
    //      failure reads S.next into `expected`.
    if (sentinelNext_.compare_exchange_strong(expected, n, std::memory_order_seq_cst)) {
      if (seen != S) retire(seen);
      return;
    }
    seen = expected;
    if (seen == n || !locate(n).inRing) return;
  }
}

// seqOf
//
// The push sequence number of n, a node that some walk reached after its
// claim: one more than its predecessor's, so the numbers grow in push order.
// A push behind a node sets it before the claim (a chain: each of its nodes),
// unless it is hot or lost a claim (push()): then it stays 0, as behind S.
// A push behind S cannot: S does not tell which node left the ring last (a
// push and a take may go by between the push's look at the front and its
// claim), so the number stays 0 and the first thread that needs it fixes it,
// from lastSeq_, by one CAS (fixBehindSentinel()); the nodes of a chain
// claimed behind S count on from their first node's. Offer's take fixes the
// number of a node it takes with its flag (37), from lastSeq_ for a node
// claimed behind S, from countSeq() for any other.
template <class T, class Reclaimer>
std::uint64_t concurrentLinkedQueueRing<T, Reclaimer>::seqOf(node* n) noexcept {
  return countSeq<true>(n);
}

// countSeq: seqOf(), and with Fix false the same count without fixing n's
// number, for Offer's take, which fixes it in the RMW of its flag (37).
// Only the walk's base is fixed (a node claimed behind S, by
// fixBehindSentinel()): from there the number of n is the base's plus n's
// distance behind it along prev links, which push order alone decides, so
// every thread that counts it gets the same value. One body for both: a
// function of its own for the count would cost the push's seqOf() of the
// last node a call (measured in BM_PushThenTake).
template <class T, class Reclaimer>
template <bool Fix>
std::uint64_t concurrentLinkedQueueRing<T, Reclaimer>::countSeq(node* n) noexcept {
  node* const S = this;
  // A node without a number was claimed behind S, or hot or on a retry, or is
  // in a chain claimed so: walk back to a numbered node or to one whose prev is S (the
  // first node, or one that left), and count on from there. A node whose
  // prev went to S was numbered before that swing (numberSuccessor()), so
  // one still without a number then was claimed behind S.
  node* c = n;
  std::uint64_t back = 0;  // how far c is behind n
  std::uint64_t v = 0;
  for (;;) {
    KEEL_QUEUE_STEP(32);
    // (32) synchronizes-with the claims (17), (42) that published c and the
    //      CASes (34), (37), (45).
    std::uint64_t s = c->state_.load(std::memory_order_seq_cst);
    if ((s >> 1) != 0) {
      v = s >> 1;
      break;
    }
    KEEL_QUEUE_STEP(44);
    // (44) synchronizes-with the claim (42) that published c and the swing
    //      (30) of c.prev and (17). A prev that is not S names a node in the ring.
    node* p = c->prev.load(std::memory_order_seq_cst);
    if (p != S) {
      c = p;
      ++back;
      continue;
    }
    KEEL_QUEUE_STEP(46);
    // (46) synchronizes-with the CASes (34), (37), (45); the number, if any, was
    //      fixed before the swing that made c.prev S.
    s = c->state_.load(std::memory_order_seq_cst);
    v = (s >> 1) != 0 ? s >> 1 : fixBehindSentinel(c, s);
    break;
  }
  if constexpr (Fix) {
    return back == 0 ? v : fixSeq(n, v + back);
  } else {
    return v + back;
  }
}

// fixBehindSentinel: the number of n, claimed behind S, whose state was s.
//
// That value is right whenever it is read. The claim of n read S.prev == S
// from the swing (30) of the node x claimed right before n, and that swing
// came after x's unlinker raised lastSeq_ to x's number (35, 36), so lastSeq_
// is at least x's number from the claim of n on. It may be larger (a late
// unlinker raising it to an older node's number changes nothing, being
// smaller; a later node's number is raised only once n's is fixed: its pusher
// read n's number, or its swing came after n's), and a larger value is as
// good: n's successors count on from n's number, whatever it is.
template <class T, class Reclaimer>
std::uint64_t concurrentLinkedQueueRing<T, Reclaimer>::fixBehindSentinel(node* n,
                                                                         std::uint64_t s) noexcept {
  KEEL_QUEUE_STEP(33);
  // (33) synchronizes-with the raise (36); that raise came before the swing
  //      (30) whose S the claim of n replaced.
  const std::uint64_t v = lastSeq_.load(std::memory_order_seq_cst) + 1;
  for (;;) {
    KEEL_QUEUE_STEP(34);
    // (34) fixes n's number, keeping its flag; it pairs with the loads (32), (46) and (47) of the
    //      number. A failure reads the state another thread changed: the number fixed there, or the
    //      flag (then again, with the same number: nothing raised lastSeq_ for n yet).
    if (n->state_.compare_exchange_weak(s, s | v << 1, std::memory_order_seq_cst)) return v;
    if ((s >> 1) != 0) return s >> 1;
  }
}

// fixSeq: fixes n's number to v unless it has one; gives the number it has.
template <class T, class Reclaimer>
std::uint64_t concurrentLinkedQueueRing<T, Reclaimer>::fixSeq(node* n, std::uint64_t v) noexcept {
  std::uint64_t s = 0;
  for (;;) {
    KEEL_QUEUE_STEP(45);
    // (45) fixes n's number, keeping its flag; it pairs with the loads (32),
    //      (46) and (47). A failure reads the state: the number another
    //      thread fixed (the same one), or the flag (then again).
    if (n->state_.compare_exchange_weak(s, s | v << 1, std::memory_order_seq_cst)) return v;
    if ((s >> 1) != 0) return s >> 1;
  }
}

// numberSuccessor: before the swing that unlinks x makes succ's prev S, fixes
// succ's number if it has none (a node inside a chain claimed behind S, or
// claimed behind x without a number by a hot push or a retry): once
// its prev is S, seqOf() can no longer count on from x.
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::numberSuccessor(node* x, node* succ) noexcept {
  KEEL_QUEUE_STEP(47);
  // (47) synchronizes-with the claims (17), (42) and the CASes (34), (37),
  //      (45).
  if ((succ->state_.load(std::memory_order_seq_cst) >> 1) != 0) return;
  static_cast<void>(fixSeq(succ, seqOf(x) + 1));
}

// takeSeq: the number that Offer's take (37) fixes for c, which the load (2)
// found without one. A node whose prev is S was claimed behind S: one more
// than lastSeq_, as fixBehindSentinel() gives it. Any other lies inside a
// chain claimed behind S or was claimed without a number behind a node (a hot
// push or a retry), and lastSeq_ says nothing about it (its chain's
// first node may not have left yet): countSeq() counts on from the node
// before it without fixing c's number, and the take fixes it with its flag,
// one RMW where fixing first cost three (the fix, the take failing on it,
// the take again). That is sound because the count is the only number c can
// get: every other fixer of c (seqOf(), numberSuccessor()) counts the same
// value on from the same fixed base, and the take keeps a number fixed
// before it. A predecessor that leaves meanwhile was numbered before its
// swing and c was numbered before the swing that made c.prev S
// (numberSuccessor()): the walk reads a number fixed by then, or c's, and
// the take fails on c's number and keeps it. In a chain behind S the walk
// fixes only the chain's first node, the base every counter shares.
template <class T, class Reclaimer>
std::uint64_t concurrentLinkedQueueRing<T, Reclaimer>::takeSeq(node* c) noexcept {
  node* const S = this;
  KEEL_QUEUE_STEP(38);
  // (38) synchronizes-with the claims (17), (42) that published c and the
  //      swing (30) of c.prev.
  if (c->prev.load(std::memory_order_seq_cst) != S) return countForTake(c);
  KEEL_QUEUE_STEP(21);
  // (21) as (33): synchronizes-with the raise (36), read after the claim of
  //      c (the walk reached c), for the take.
  return lastSeq_.load(std::memory_order_seq_cst) + 1;
}

// raiseLastSeq: lastSeq_ = max(lastSeq_, s), before the swing of the last
// node, whose number is s.
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::raiseLastSeq(std::uint64_t s) noexcept {
  KEEL_QUEUE_STEP(35);
  // (35) synchronizes-with the raises (36).
  std::uint64_t old = lastSeq_.load(std::memory_order_seq_cst);
  while (old < s) {
    KEEL_QUEUE_STEP(36);
    // (36) the raise: synchronizes-with the loads (21), (33) and (35). A failure
    //      reads the value another unlinker raised it to.
    if (lastSeq_.compare_exchange_strong(old, s, std::memory_order_seq_cst)) return;
  }
}

// offer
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
//   back. When the take (1) or (37) of c succeeds, every node before c is therefore
//   taken or gone: c held the oldest element present.
//   Empty: findFirst() gives S when the ring is empty, and step() gives S only
//   when the node it stood on was the last one and taken (S.prev named it
//   after its flag was read), or had left the ring as the last one after the
//   walk began. Each time the queue held no element at that moment.
//
// The hand-off: unlinking is handed on, not shared. The taker of c unlinks the front when c
// is first, that is when c.prev is S; otherwise c's predecessor is taken too,
// and whoever unlinks that predecessor reads c's flag next. With one total
// order over the swing (30), the take (1) or (37) and the loads (2) and (20), at least
// one side sees the other: if the purger's load (2) of c's flag comes before
// the take, the taker's load (20) of c.prev comes after the swing (30) and
// finds S. A taker that passed kHelpAfter taken nodes purges at least as many
// as it passed, so a thread stalled before its purge, or a removal that left
// taken nodes behind, costs the takers after it amortized constant time.
//
// True with the element in `out`, or false. The element is built in the
// caller's storage rather than returned: a returned optional is stored a byte
// at a time and read back whole, a store-forwarding stall on every take.
template <class T, class Reclaimer>
bool concurrentLinkedQueueRing<T, Reclaimer>::offer(std::optional<T>& out) {
  node* const S = this;
  // No look at S.prev first: pushers write its line on every push, and a take
  // from a queue that is not empty never needs it.
  region guard;
  std::size_t passed = 0;
  unsigned backoff = kTakeBackoff;
  if (unsigned& c = contended(); c != 0) --c;
  for (node* c = findFirst().first; c != S; c = step(c, nullptr)) {
    if (const std::uint64_t s = c->state(); (s & node::kTaken) == 0) {
      // Copied before the take, so that a copy that throws loses nothing.
      T element = c->value;
      // A node claimed behind S has no number yet: the take fixes it.
      const std::uint64_t seq = (s >> 1) == 0 ? takeSeq(c) : 0;
      if (c->take(s, seq)) {
        KEEL_QUEUE_PAUSE(takeClaimed);
        if (passed < kHelpAfter) {
          KEEL_QUEUE_STEP(20);
          // (20) synchronizes-with the swing (30) that made c first.
          if (c->prev.load(std::memory_order_seq_cst) != S) {
            out.emplace(std::move(element));
            return true;
          }
          // c is first: unlink it here, and read its successor's flag after
          // the swing, as a purge would (the common case, made short).
          if (node* succ = c->unlink(nullptr)) {
            if (succ == S || !succ->isTaken()) {
              out.emplace(std::move(element));
              return true;
            }
          }
        }
        purgeFront(passed + kPurgeSlack);
        out.emplace(std::move(element));
        return true;
      }
      // Another thread took c between the load and the CAS: go on past it,
      // after a pause that doubles with every take lost in this call, so
      // that takers that collide spread out instead of colliding again.
      for (unsigned i = 0; i < backoff; ++i) cpuRelax();
      if (backoff < kTakeBackoffMax) backoff *= 2;
      contended() = kContendedCalls;
    }
    yieldToPurge();
    ++passed;
  }
  // Only taken nodes: whoever took them may be stalled before unlinking them,
  // and a take that comes back empty-handed has time to spare: no limit.
  if (passed != 0) purgeFront(kNoLimit);
  return false;
}

// isEmpty
//
// Whether no element is present, decided as offer() decides it, without the
// take: linearizable, and it purges what it passed as offer() does. It starts
// from the front, as offer() does, not from S.prev: the pushers write S.prev's
// line on every push, and a taker that polls it first slows every push down.
// It reads S.prev only when the front node is the last one.
template <class T, class Reclaimer>
bool concurrentLinkedQueueRing<T, Reclaimer>::isEmpty() {
  node* const S = this;
  region guard;
  std::size_t passed = 0;
  for (node* c = findFirst().first; c != S; c = step(c, nullptr)) {
    if (!c->isTaken()) {
      if (passed >= kHelpAfter) purgeFront(passed + kPurgeSlack);
      return false;
    }
    yieldToPurge();
    ++passed;
  }
  if (passed != 0) purgeFront(kNoLimit);
  return true;
}

// purgeFront
//
// Unlinks taken nodes at the front until the first node is one not taken, the
// ring is empty, or `limit` nodes have gone (so that a steady stream of takes
// cannot keep one call going for ever; callers pass at least what they passed).
template <class T, class Reclaimer>
void concurrentLinkedQueueRing<T, Reclaimer>::purgeFront(std::size_t limit) {
  node* const S = this;
  region guard;
  for (std::size_t i = 0; i < limit; ++i) {
    firstPair f = findFirst();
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
  if (p == S) return findFirst().first;
  KEEL_QUEUE_STEP(22);
  // (22) synchronizes-with (18), (43) and (10).
  node* y = p->next.load(std::memory_order_seq_cst);
  if (y != S) return y;
  KEEL_QUEUE_STEP(23);
  // (23) synchronizes-with (17), (42) and (30).
  node* last = sentinelPrev_.load(std::memory_order_seq_cst);
  if (last == p || last == S) return S;
  located where = walkBack(p, last);
  if (where.inRing) return where.after;
  KEEL_QUEUE_STEP(24);
  // (24) synchronizes-with (18), (43) and (10).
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
// node that left the ring as the last one. Purges the run of taken nodes it
// found at the front, when that run is long.
template <class T, class Reclaimer>
template <class Visit>
void concurrentLinkedQueueRing<T, Reclaimer>::walk(Visit&& visit) {
  node* const S = this;
  region guard;
  node* c = findFirst().first;
  if (c == S) return;
  KEEL_QUEUE_STEP(25);
  // (25) synchronizes-with (17), (42) and (30).
  node* last = sentinelPrev_.load(std::memory_order_seq_cst);
  if (last == S) return;
  std::size_t takenFront = 0;
  bool atFront = true;
  for (;;) {
    if (atFront) {
      if (c->isTaken()) {
        ++takenFront;
      } else {
        atFront = false;
      }
    }
    if (!visit(c) || c == last) break;
    c = step(c, nullptr);
    if (c == S) break;
  }
  if (takenFront >= kHelpAfter) purgeFront(takenFront + kPurgeSlack);
}

template <class T, class Reclaimer>
std::size_t concurrentLinkedQueueRing<T, Reclaimer>::size() {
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
// onlyFirst), then unlinks the taken nodes at the front, as many as it walked
// and more: a removal pays for unlinking what it took.
template <class T, class Reclaimer>
template <class Pred>
bool concurrentLinkedQueueRing<T, Reclaimer>::takeWhere(Pred&& pred, bool onlyFirst) {
  region guard;
  bool took = false;
  std::size_t walked = 0;
  walk([&](node* c) {
    ++walked;
    if (!c->isTaken() && pred(c->value) && c->take()) took = true;
    return !(took && onlyFirst);
  });
  if (took) purgeFront(walked + kPurgeSlack);
  return took;
}

template <class T, class Reclaimer>
auto concurrentLinkedQueueNode<T, Reclaimer>::unlink(link* p) -> concurrentLinkedQueueNode* {
  if (isSentinel() || !isTaken()) return nullptr;
  KEEL_QUEUE_STEP(26);
  // (26) this load synchronizes-with the claim (17) or (42) that published this node and the swing
  //      (30) that made it the first.
  concurrentLinkedQueueNode* pred = prev.load(std::memory_order_seq_cst);
  if (!pred->isSentinel()) return nullptr;
  auto* ring = static_cast<concurrentLinkedQueueRing<T, Reclaimer>*>(pred);
  // A node leaves the ring only while S.next names it. Once that holds, it
  // holds until the node leaves (S.next passes only nodes that have left), so
  // the swing below, if it succeeds, unlinks the node that S.next names, and
  // the pass after it moves S.next on by exactly one node.
  KEEL_QUEUE_STEP(27);
  // (27) synchronizes-with (12), (14), (19) and (31).
  if (ring->sentinelNext_.load(std::memory_order_seq_cst) != this) return nullptr;
  KEEL_QUEUE_STEP(28);
  // (28) synchronizes-with (18), (43) and (10).
  concurrentLinkedQueueNode* succ = next.load(std::memory_order_seq_cst);
  link* succPrev = &ring->prevOf(succ);
  if (p == nullptr) {
    p = succPrev;
  } else if (p != succPrev) {
    return nullptr;
  }
  // Test before the CAS (a helper usually finds the swing done): a link that
  // has left this node never returns to it while this thread is in its region
  // (S.prev names only the newest node, a node's prev only goes to S), so a
  // load that finds another node decides the CAS's outcome.
  KEEL_QUEUE_STEP(29);
  // (29) synchronizes-with (17), (42) and (30).
  if (p->load(std::memory_order_seq_cst) != this) return nullptr;
  // The last node: a push behind S after the swing counts on from its number.
  if (succ == pred) {
    ring->raiseLastSeq(ring->seqOf(this));
  } else {
    ring->numberSuccessor(this, succ);
  }
  concurrentLinkedQueueNode* expected = this;
  KEEL_QUEUE_STEP(30);
  // (30) the swing: this CAS unlinks the node; it synchronizes-with the loads (4), (6), (9), (20),
  //      (26), (29), (38) and (44) of succ.prev, or (3), (7), (15), (23), (25), (29), (40) and (48)
  //      when succ is S. It fails when the link names another node: the node has left already (the
  //      link holds S), or S.prev has moved on to a push not linked yet (window 1).
  if (!p->compare_exchange_strong(expected, pred, std::memory_order_seq_cst)) return nullptr;
  KEEL_QUEUE_PAUSE(takeSwung);
  if (succ != pred) {
    expected = this;
    KEEL_QUEUE_STEP(31);
    // (31) the swinger's pass: this CAS synchronizes-with the loads (11), (13), (16), (27) and
    //      (41). It fails when a helper (12) passed this node first; whoever passes it retires it.
    if (ring->sentinelNext_.compare_exchange_strong(expected, succ, std::memory_order_seq_cst)) {
      ring->retire(this);
    }
  }
  return succ;
}

// concurrentLinkedQueueIterator
//
// A walk over the live queue, front to back: it gives elements in push order,
// each at most once, skips elements taken before it reaches them, and goes on
// from a node that was taken under its cursor. A failed Next() puts the
// cursor back on the sentinel, so the next Next() starts again at the front;
// but when HasNext() promised an element and another thread took it before
// Next(), the failed Next() leaves the cursor where it was: the walk has not
// ended, and starting again would give earlier elements twice.
//
// The iterator holds a reservation (an epoch region of its own, not of a
// thread): active inside each call, parked between calls. A parked
// reservation that holds reclamation back too long may be revoked; the next
// call then finds its nodes gone, drops them and starts again from the front,
// skipping every node whose push sequence number is at most that of the
// cursor: those are the ones it gave already, and the numbers grow in push
// order, so the walk keeps all its guarantees. It may be used and destroyed
// on another thread than the one that made it, never by two at once.
template <class T, class Reclaimer>
class concurrentLinkedQueueIterator final : public collections::MutableIterator<T> {
  using ring = concurrentLinkedQueueRing<T, Reclaimer>;
  using node = concurrentLinkedQueueNode<T, Reclaimer>;

 public:
  explicit concurrentLinkedQueueIterator(std::shared_ptr<ring> queue)
      : ring_(std::move(queue)), node_(ring_->sentinel()) {
    reservation_.emplace();
    reservation_->park();
  }
  concurrentLinkedQueueIterator(const concurrentLinkedQueueIterator&) = delete;
  concurrentLinkedQueueIterator& operator=(const concurrentLinkedQueueIterator&) = delete;
  ~concurrentLinkedQueueIterator() override {
    // What this walk held back may go now; free it rather than wait for the
    // next batch that some thread seals.
    reservation_.reset();
    ring_->collect();
  }

  // HasNext
  //
  // Whether an element not yet taken follows the cursor. The cursor stays.
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread at a time.
  bool HasNext() override {
    call active(*this);
    promised_ = ahead() != ring_->sentinel();
    return promised_;
  }

  // Next
  //
  // Moves the cursor to the next element not yet taken and gives it with a
  // null Exception; when there is none, gives Nil<T>() and an IndexOutOfBound
  // (and puts the cursor on the sentinel, unless HasNext() had promised an
  // element: see the class comment).
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread at a time.
  exceptions::Result<T> Next() override {
    call active(*this);
    if (node* c = moveCursor()) return {c->value, nullptr};
    return {lang::Nil<T>(), KEEL_INTERNAL_INDEX_OUT_OF_BOUND()};
  }

  // Remove
  //
  // Takes the element that the last Next() gave, as Offer or Remove(x) would.
  // A null Exception on success; an IndexOutOfBound when Next() has given no
  // element since the last Remove(), or when another thread took the element
  // first. The cursor stays, so the walk goes on after it. After a
  // revocation it finds that element again, from the front, by its number.
  //
  // Progress: lock-free. Thread-safe against every operation on the queue;
  // the iterator itself serves one thread at a time.
  [[nodiscard("there may be no element to remove")]] exceptions::Exception Remove() override {
    call active(*this);
    // The region the purge needs, opened before the take: opening it is the
    // one step that can fail (std::bad_alloc), and a Remove() that throws
    // must have taken nothing.
    typename Reclaimer::region guard;
    node* c = std::exchange(given_, nullptr);
    const std::uint64_t s = std::exchange(givenSeq_, 0);
    if (c == nullptr && s != 0) c = find(s);
    if (c != nullptr && c->take()) {
      ring_->purgeFront(ring::kPurgeSlack);
      return nullptr;
    }
    return KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
  }

  // Next() without the exception: the element, or nothing at the end.
  std::optional<T> tryNext() {
    call active(*this);
    if (node* c = moveCursor()) return c->value;
    return std::nullopt;
  }

 private:
  // One call: the reservation is active for its duration. When it was
  // revoked while parked, every node pointer kept is dropped first.
  class call {
   public:
    explicit call(concurrentLinkedQueueIterator& it) noexcept : it_(it) {
      if (!it_.reservation_->resume()) it_.restart();
    }
    call(const call&) = delete;
    call& operator=(const call&) = delete;
    ~call() { it_.reservation_->park(); }

   private:
    concurrentLinkedQueueIterator& it_;
  };

  // After a revocation: back to the front, skipping what was given already.
  // The numbers kept (cursorSeq_, givenSeq_) are all that is left of the walk.
  void restart() noexcept {
    node_ = ring_->sentinel();
    given_ = nullptr;
    deadEnd_ = nullptr;
    skipping_ = cursorSeq_ != 0;
  }

  // The first node after the cursor that is not taken; the sentinel if none.
  node* ahead() {
    node* const S = ring_->sentinel();
    if (node_ == deadEnd_) return S;
    node* c = node_;
    for (;;) {
      bool dead = false;
      c = ring_->step(c, &dead);
      if (c == S) {
        // Every node passed on the way is taken for good and its next final,
        // so nothing can follow this cursor, ever. Not so when the cursor is
        // the sentinel: a walk from it starts at the front, which later
        // pushes reach.
        if (dead && node_ != S) deadEnd_ = node_;
        return S;
      }
      if (skipping_ && ring_->seqOf(c) <= cursorSeq_) continue;  // given before a restart
      if (!c->isTaken()) return c;
    }
  }

  // Moves the cursor onto the next element; null when there is none.
  node* moveCursor() {
    node* c = ahead();
    const bool promised = std::exchange(promised_, false);
    if (c == ring_->sentinel()) {
      if (!promised) {
        // The walk ends; the next Next() begins a new one.
        node_ = c;
        cursorSeq_ = 0;
        skipping_ = false;
      }
      given_ = nullptr;
      givenSeq_ = 0;
      return nullptr;
    }
    node_ = c;
    given_ = c;
    cursorSeq_ = ring_->seqOf(c);
    givenSeq_ = cursorSeq_;
    skipping_ = false;
    return c;
  }

  // The node numbered s, if it is still in the queue (Remove() after a
  // restart): the numbers grow from the front, so the search stops past s.
  node* find(std::uint64_t s) {
    node* const S = ring_->sentinel();
    for (node* c = ring_->step(S, nullptr); c != S; c = ring_->step(c, nullptr)) {
      const std::uint64_t cs = ring_->seqOf(c);
      if (cs == s) return c;
      if (cs > s) break;
    }
    return nullptr;
  }

  std::shared_ptr<ring> ring_;
  std::optional<typename Reclaimer::reservation> reservation_;
  node* node_;                   // the cursor: the node given last, or the sentinel
  node* given_ = nullptr;        // what Remove() would take
  node* deadEnd_ = nullptr;      // a cursor known to have nothing after it
  std::uint64_t cursorSeq_ = 0;  // the cursor's push sequence number; 0 on the sentinel
  std::uint64_t givenSeq_ = 0;   // given_'s, kept across a restart; 0: nothing to remove
  bool skipping_ = false;        // restarted: skip nodes numbered cursorSeq_ or less
  bool promised_ = false;        // the last HasNext() found an element, and no Next() came since
};

}  // namespace keel::collections::internal
