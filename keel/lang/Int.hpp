/// @file
/// Int: the element type of keel's collections in the demo, a signed 64-bit
/// integer. Its default text formatting is its decimal digits.
#pragma once

#include <compare>
#include <cstdint>

namespace keel::lang {

/// The element type of keel's collections in the demo, a signed 64-bit integer.
using Int = std::int64_t;

/// -1, 0 or 1 as `a` is below, equal to or above `b`.
constexpr int Compare(Int a, Int b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }
/// Whether `a` equals `b`: Compare(a, b) == 0.
constexpr bool Equals(Int a, Int b) noexcept { return a == b; }

}  // namespace keel::lang
