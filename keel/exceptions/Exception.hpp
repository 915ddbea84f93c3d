/// @file
/// The exceptions package: failures as values, with Java-style stack traces.
///
/// | Names                       | What                              | Header                   |
/// |-----------------------------|-----------------------------------|--------------------------|
/// | Exception, `Result<T>`      | handle and (value, error) pair    | Result.hpp               |
/// | Any                         | dynamically typed value           | Any.hpp                  |
/// | RuntimeException            | the record                        | RuntimeException.hpp     |
/// | IndexOutOfBound             | the collections' record           | IndexOutOfBoundError.hpp |
/// | PackageException            | a wrapped non-exception value     | PackageException.hpp     |
/// | StackTrace, GetStackTrace() | frames and capture                | StackTrace.hpp           |
/// | Writer, Stdout(), Stderr()  | byte sinks                        | Writer.hpp               |
///
/// and, declared here, the trace rendering and printing operations and Try,
/// guarded execution:
///
/// @code
/// Result<Any> r = Try(
///     []() -> Result<Any> { Panic("test"); },
///     [](Any caught) -> Result<Any> {
///       return {nullptr, NewIndexOutOfBound(caught, true)};
///     });
/// Print(r.err);   // the trace, on standard error
/// @endcode
///
/// A trace reads:
///
/// @code{.unparsed}
/// exception caused IndexOutOfBound: test
/// 	at /src/keel/exceptions/RuntimeException.cpp(42)
/// 	at /src/main.cpp(17)
/// caused by: exception caused: disk full
/// @endcode
///
/// Thread-safe: records are immutable and nothing here keeps shared mutable
/// state; any number of threads may make, render and print records at once.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/CollectionOperations.hpp"
#include "keel/exceptions/IndexOutOfBoundError.hpp"
#include "keel/exceptions/PackageException.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/exceptions/RuntimeException.hpp"
#include "keel/exceptions/StackTrace.hpp"
#include "keel/exceptions/Writer.hpp"

namespace keel::exceptions {

/// Appends e's header line (`"<exceptionMsg> <e.Error()>\n"`, the space there
/// even when exceptionMsg is empty), then one frame line per captured frame.
/// No cause.
KEEL_EXPORT void BuildStackTrace(TextBuilder& builder, const RuntimeException& e,
                                 std::string_view exceptionMsg);
/// The same for the record of a handle; a null handle gives the header line
/// with `<nil>` for its error text, and no frames.
KEEL_EXPORT void BuildStackTrace(TextBuilder& builder, const Exception& e,
                                 std::string_view exceptionMsg);

/// Writes one frame line per frame of `trace` (no header) to `writer`, with
/// the loop of WriteFully. An absent or empty trace writes nothing.
KEEL_EXPORT void PrintStackTraceByArray(Writer& writer, const std::optional<Stack>& trace);
/// The same for a range of frames.
KEEL_EXPORT void PrintStackTraceByArray(Writer& writer, std::span<const StackTrace> trace);

/// Prints any error value to standard error:
///   - null: nothing;
///   - an exception: its whole trace, as PrintStackTrace() writes it;
///   - any other value: its text and a newline, then the frames of the current
///     stack, beginning with Print's own.
[[gnu::noinline]] KEEL_EXPORT void Print(const Any& err);

/// Raises an abrupt failure carrying `value`. Try intercepts it; raised
/// outside any Try it ends the program like any uncaught C++ exception.
[[noreturn]] KEEL_EXPORT void Panic(Any value);

namespace internal {

// A non-owning reference to a callable, so that Try takes lambdas without
// allocating and keeps one out-of-line frame of its own.
template <class Sig>
class functionRef;

template <class R, class... A>
class functionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, functionRef> &&
           std::is_invocable_r_v<R, F&, A...>) functionRef(F&& f)
  noexcept {  // NOLINT: callables convert implicitly
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T> ||
                  std::is_function_v<std::remove_pointer_t<std::decay_t<T>>>) {
      // A function, or a pointer to one: no object to point at (and a
      // function's address converts to no void*), so the function pointer
      // itself is kept, as any function pointer type.
      using P = std::decay_t<T>;
      target_.function = reinterpret_cast<void (*)()>(static_cast<P>(f));
      call_ = [](target t, A... a) -> R {
        return std::invoke(reinterpret_cast<P>(t.function), std::forward<A>(a)...);
      };
    } else {
      target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      call_ = [](target t, A... a) -> R {
        return std::invoke(*static_cast<T*>(t.object), std::forward<A>(a)...);
      };
    }
  }

  R operator()(A... a) const { return call_(target_, std::forward<A>(a)...); }

 private:
  union target {
    void* object;
    void (*function)();
  };
  target target_;
  R (*call_)(target, A...);
};

// What Panic throws. Deliberately no std::exception, so that a
// `catch (const std::exception&)` in user code does not swallow it.
struct KEEL_EXPORT panicSignal {
  Any value;
};

}  // namespace internal

/// Runs `f` under a guard and hands failures to `catchFn`:
///
/// | What happens                                 | What Try gives                   |
/// |----------------------------------------------|----------------------------------|
/// | f gives (v, null)                            | (v, null), catchFn not called    |
/// | f gives (v, e)                               | catchFn(e)'s pair                |
/// | f panics with w (not null)                   | catchFn(w)'s pair                |
/// | f panics with null                           | (null, null), catchFn not called |
/// | f gives (v, e), catchFn(e) panics with w     | catchFn(w)'s pair                |
/// | f gives (v, e), catchFn(e) panics with null  | (v, e)                           |
/// | a panic inside catchFn(w)                    | leaves Try                       |
///
/// A std::exception thrown inside `f` (or inside catchFn(e)) counts as a panic
/// whose value is a TextError with its what() text. Other C++ exceptions pass
/// through untouched. catchFn runs after `f`'s frames are unwound, so a stack
/// captured inside it lists catchFn, Try and Try's callers.
///
/// Only failures raised on the calling thread are intercepted.
[[gnu::noinline]] KEEL_EXPORT Result<Any> Try(internal::functionRef<Result<Any>()> f,
                                              internal::functionRef<Result<Any>(Any)> catchFn);

}  // namespace keel::exceptions
