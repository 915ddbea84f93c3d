// -----------------------------------------------------------------------------
// File: tests/support/QueueProbe.hpp
// -----------------------------------------------------------------------------
//
// Test-only access to the inside of a ConcurrentLinkedQueue: the sentinel, the
// raw links, the taken flags. Tests only; it is not installed.
//
// The raw views (backwardNodes, forwardNodes) read links without helping and
// without a region: call them only while no other thread uses the queue.
// dump() is safe while other threads run.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"

namespace keel::collections::internal {

template <class T, class Reclaimer>
struct queueProbe<ConcurrentLinkedQueue<T, Reclaimer>> {
  using queue = ConcurrentLinkedQueue<T, Reclaimer>;
  using node = concurrentLinkedQueueNode<T, Reclaimer>;
  using link = typename node::link;
  using ring = concurrentLinkedQueueRing<T, Reclaimer>;

  // The sentinel's slots live in the ring, apart from its node.
  static ring* ringOf(node* sentinel) { return static_cast<ring*>(sentinel); }

  static node* sentinel(const queue& q) { return q.ring_->sentinel(); }
  static node* next(node* n) {
    return n->isSentinel() ? ringOf(n)->sentinelNext_.load() : n->next.load();
  }
  static node* prev(node* n) {
    return n->isSentinel() ? ringOf(n)->sentinelPrev_.load() : n->prev.load();
  }
  static link* prevLink(node* n) { return n->isSentinel() ? &ringOf(n)->sentinelPrev_ : &n->prev; }
  static const T& value(const node* n) { return n->value; }
  static bool taken(const node* n) { return n->isTaken(); }
  // The push sequence number, 0 while it is not fixed.
  static std::uint64_t number(const node* n) { return n->state_.load() >> 1; }
  // Sets the taken flag, as the first step of Offer or Remove(x) does.
  static bool take(node* n) { return n->take(); }

  // The ring as the backward links give it: S.prev, its prev, ..., oldest
  // node first in the result.
  static std::vector<node*> backwardNodes(const queue& q, std::size_t limit = 1u << 20) {
    node* S = sentinel(q);
    std::vector<node*> nodes;
    for (node* c = prev(S); c != S && nodes.size() < limit; c = prev(c)) nodes.push_back(c);
    return {nodes.rbegin(), nodes.rend()};
  }

  // S.next, its next, ... as the forward links give them, without helping.
  static std::vector<node*> forwardNodes(const queue& q, std::size_t limit = 1u << 20) {
    node* S = sentinel(q);
    std::vector<node*> nodes;
    for (node* c = next(S); c != S && nodes.size() < limit; c = next(c)) nodes.push_back(c);
    return nodes;
  }

  // The values of the nodes not taken.
  static std::vector<T> elements(const std::vector<node*>& nodes) {
    std::vector<T> values;
    for (node* n : nodes) {
      if (!taken(n)) values.push_back(n->value);
    }
    return values;
  }

  // One line about the two ends of the ring, for a stall report.
  static std::string dump(const queue& q) {
    node* S = sentinel(q);
    typename Reclaimer::region guard;
    node* first = next(S);
    node* last = prev(S);
    std::size_t backward = 0;
    for (node* c = last; c != S && backward < (1u << 24); c = prev(c)) ++backward;
    auto describe = [S](node* n) -> std::string {
      if (n == S) return "S";
      return fmt::format("{} (value {}, taken {}, prev {}, next {})", static_cast<const void*>(n),
                         n->value, n->isTaken(), prev(n) == S ? "S" : "node",
                         next(n) == S ? "S" : "node");
    };
    return fmt::format("S.next = {}; S.prev = {}; nodes on the backward chain: {}", describe(first),
                       describe(last), backward);
  }
};

}  // namespace keel::collections::internal
