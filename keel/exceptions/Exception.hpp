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

#include <exception>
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
#include "keel/exceptions/internal/Panic.hpp"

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

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)

/// Raises an abrupt failure carrying `value`. Try intercepts it; raised
/// outside any Try it ends the program like any uncaught C++ exception.
///
/// A panic is a C++ exception: it unwinds every frame between Panic and Try,
/// running their destructors, only where those frames were compiled with
/// exceptions. Frames of code built with `-fno-exceptions` that it crosses
/// have no unwind tables: their destructors are skipped without a word (or
/// the program ends). A translation unit built with `-fno-exceptions` cannot
/// use Try or Panic at all: they fail to compile there.
[[noreturn]] KEEL_EXPORT void Panic(Any value);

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
/// `f` is any callable of no arguments and `catchFn` any callable of one Any
/// (functions, lambdas, function objects), each giving a `Result<Any>`. Try
/// calls them directly: a stack captured inside either lists it, then Try's
/// own frame, then Try's caller, and no frame between.
///
/// A std::exception thrown inside `f` (or inside catchFn(e)) counts as a panic
/// whose value is a TextError with its what() text. Other C++ exceptions pass
/// through untouched. catchFn runs after `f`'s frames are unwound, so a stack
/// captured inside it lists catchFn, Try and Try's callers. Panic's note on
/// code built with `-fno-exceptions` holds for Try too.
///
/// Only failures raised on the calling thread are intercepted.
template <class F, class C>
requires std::is_invocable_r_v<Result<Any>, F&>&&
    std::is_invocable_r_v<Result<Any>, C&, Any> [[gnu::noinline]] Result<Any>
    Try(F&& f, C&& catchFn) {
  Result<Any> result;
  Any caught;
  try {
    KEEL_INTERNAL_TRY_CALL(result, f);
    if (result.err) {
      // Assigned only once catchFn returns: if it panics with a null value,
      // f's own pair stands.
      Result<Any> handled;
      KEEL_INTERNAL_TRY_CALL(handled, catchFn, Any(result.err));
      result = std::move(handled);
    }
    return result;
  } catch (internal::panicSignal& failure) {
    caught = std::move(failure.value);
  } catch (const std::exception& failure) {
    caught = TextError(failure.what());
  }
  // Outside the guard: a panic raised by this call of catchFn leaves Try.
  if (!caught.IsNull()) KEEL_INTERNAL_TRY_CALL(result, catchFn, std::move(caught));
  // Not a tail call: Try's frame stays in the stacks captured below it.
  asm volatile("" ::: "memory");
  return result;
}

#else  // built with -fno-exceptions

namespace internal {
template <class...>
inline constexpr bool kNeedsExceptions = false;
}  // namespace internal

/// Refused: this translation unit is built without C++ exceptions.
template <class V>
[[noreturn]] void Panic(V&&) {
  static_assert(internal::kNeedsExceptions<V>,
                "keel: Panic needs C++ exceptions (this file is built with -fno-exceptions)");
}

/// Refused: this translation unit is built without C++ exceptions.
template <class F, class C>
Result<Any> Try(F&&, C&&) {
  static_assert(internal::kNeedsExceptions<F, C>,
                "keel: Try needs C++ exceptions (this file is built with -fno-exceptions)");
  return {};
}

#endif

}  // namespace keel::exceptions
