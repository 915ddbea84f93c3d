// Shared by the ConcurrentLinkedQueue tests: the reclaimer they run with and a
// check of the ring's invariants in a quiescent queue.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/internal/Platform.hpp"
#include "keel/lang/Lang.hpp"
#include "support/QueueProbe.hpp"

namespace keel::queuetest {

#if defined(KEEL_ASAN) || defined(KEEL_TSAN)
#define KEEL_QUEUE_TEST_SANITIZED 1
#endif
#if defined(KEEL_TSAN)
#define KEEL_QUEUE_TEST_TSAN 1
#endif

// Under the sanitizers, free retired nodes as early as the epoch scheme allows,
// so that a node retired too early is freed while someone still reads it. A
// parked walk is revoked after a few seals, so that walks under load start
// again from the front often, and one that read a node it no longer holds
// reads freed memory.
#ifdef KEEL_QUEUE_TEST_SANITIZED
using TestReclaimer = collections::internal::epochReclaimer<1, 4>;
#else
using TestReclaimer = collections::internal::epochReclaimer<64, 4>;
#endif

using Int = lang::Int;
using Queue = collections::ConcurrentLinkedQueue<Int, TestReclaimer>;
using Probe = collections::internal::queueProbe<Queue>;

inline std::string Render(const std::vector<Int>& values) {
  return values.empty() ? "[]" : fmt::format("[{}]", fmt::join(values, ", "));
}

// ExpectRing
//
// For a queue that no other thread is using: the backward links and the
// forward links describe the same ring (prev of next is the node itself for
// every node), S.next names its first node, or, when the ring is empty, at most
// the node taken last; and the elements not taken are `expected`, which is
// also what String() shows.
inline void ExpectRing(const Queue& q, const std::vector<Int>& expected) {
  auto* S = Probe::sentinel(q);
  auto ring = Probe::backwardNodes(q);
  auto forward = Probe::forwardNodes(q);
  if (ring.empty()) {
    EXPECT_EQ(Probe::prev(S), S);
    ASSERT_LE(forward.size(), 1u) << "S.next leads past an empty ring";
    if (!forward.empty()) {
      EXPECT_TRUE(Probe::taken(forward[0]));
      EXPECT_EQ(Probe::prev(forward[0]), S);
    }
  } else {
    EXPECT_EQ(forward, ring) << "forward and backward links disagree";
    EXPECT_EQ(Probe::prev(ring.front()), S);
  }
  EXPECT_EQ(Probe::elements(ring), expected);
  EXPECT_EQ(q.String(), Render(expected));
}

}  // namespace keel::queuetest
