// An element that counts its live copies, so that a node never freed, or freed
// twice, shows in the count.
#pragma once

#include <atomic>

#include "keel/lang/Lang.hpp"

namespace keel::testsupport {

struct Counted {
  static inline std::atomic<int> live{0};
  lang::Int v = 0;
  Counted() { live.fetch_add(1); }
  explicit Counted(lang::Int value) : v(value) { live.fetch_add(1); }
  Counted(const Counted& o) : v(o.v) { live.fetch_add(1); }
  Counted& operator=(const Counted&) = default;
  ~Counted() { live.fetch_sub(1); }
  bool operator==(const Counted& o) const { return v == o.v; }
};

}  // namespace keel::testsupport
