// What Panic throws and Try catches, and how Try calls its callables
// (installed with the API, not part of it).
#pragma once

#include <type_traits>

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"

namespace keel::exceptions::internal {

// Deliberately no std::exception, so that a `catch (const std::exception&)`
// in user code does not swallow it.
struct KEEL_EXPORT panicSignal {
  Any value;
};

// Hides a value from the optimizer: the callee that Try calls through it
// cannot be inlined into Try, where its frame would merge into Try's and a
// trace would lose one of the two. Nothing but the asm is left of it.
template <class P>
[[gnu::always_inline]] inline P opaque(P p) noexcept {
  asm volatile("" : "+m"(p));
  return p;
}

template <class D>
concept oneCallOperator = std::is_class_v<D> && requires {
  &D::operator();
};

template <class D>
concept functionLike = std::is_function_v<D> ||
    (std::is_pointer_v<D>&& std::is_function_v<std::remove_pointer_t<D>>);

}  // namespace keel::exceptions::internal

// Assigns `fn(args...)` to `target`, calling fn through its hidden address (a
// function's, or the member pointer of a class's one call operator); a
// callable with several call operators (a generic lambda) is called as it
// is. A macro, so that the call stands in Try's own body: a helper function
// would be a frame, or an inlined level, of its own.
#define KEEL_INTERNAL_TRY_CALL(target, fn, ...)                                               \
  do {                                                                                        \
    using keelCallee = std::remove_cvref_t<decltype(fn)>;                                     \
    if constexpr (::keel::exceptions::internal::oneCallOperator<keelCallee>) {                \
      (target) =                                                                              \
          ((fn).*::keel::exceptions::internal::opaque(&keelCallee::operator()))(__VA_ARGS__); \
    } else if constexpr (::keel::exceptions::internal::functionLike<keelCallee>) {            \
      (target) = ::keel::exceptions::internal::opaque(&*(fn))(__VA_ARGS__);                   \
    } else {                                                                                  \
      (target) = (fn)(__VA_ARGS__);                                                           \
    }                                                                                         \
  } while (false)
