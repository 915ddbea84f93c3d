/// @file
/// `Nil<T>()`: the zero value of an element type, which a failed collection
/// operation returns beside its exception (0 for Int).
#pragma once

#include <type_traits>

#include "keel/lang/Int.hpp"

namespace keel::lang {

/// The zero value of `T`, `T{}`: what a failed collection operation returns
/// beside its exception (0 for Int).
template <class T>
requires std::is_default_constructible_v<T>
constexpr T Nil() noexcept(std::is_nothrow_default_constructible_v<T>) { return T{}; }

}  // namespace keel::lang
