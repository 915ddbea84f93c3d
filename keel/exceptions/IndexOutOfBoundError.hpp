/// @file
/// IndexOutOfBound: the record of every failed collection operation. It is a
/// RuntimeException and nothing more; its header is
/// "exception caused IndexOutOfBound:" and it never has a cause.
#pragma once

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

/// The header of the IndexOutOfBound records that NewIndexOutOfBound and the
/// collections make.
inline constexpr std::string_view kIndexOutOfBoundHeader = "exception caused IndexOutOfBound:";

/// The record of every failed collection operation; see IndexOutOfBoundError.hpp.
class KEEL_EXPORT IndexOutOfBound : public RuntimeException {
 public:
  /// A record not made by a constructor, as RuntimeException's default one.
  IndexOutOfBound() = default;
  /// The record `base`, as an IndexOutOfBound.
  explicit IndexOutOfBound(const RuntimeException& base) : RuntimeException(base) {}

 private:
  friend IndexOutOfBound NewRuntimeException(internal::inPlace, const Any& message,
                                             bool getStackTrace);
  // A record with an empty stack present (or none), for its NewRuntimeException
  // to capture into: the default constructor would zero the absent stack's
  // whole room first.
  IndexOutOfBound(internal::inPlace, bool withStack) noexcept : RuntimeException(withStack) {}
};

/// An IndexOutOfBound whose message is the default text formatting of
/// `message`, with the stack captured during this call when `getStackTrace`
/// is true (first frame NewRuntimeException, then NewIndexOutOfBound, then
/// its caller).
///
/// @code
/// Exception err = NewIndexOutOfBound("", true);
/// err.Error() == "index out of bound"
/// @endcode
[[nodiscard, gnu::noinline]] KEEL_EXPORT IndexOutOfBound NewIndexOutOfBound(const Any& message,
                                                                            bool getStackTrace);

}  // namespace keel::exceptions

// What the collections return from a failed operation: NewIndexOutOfBound's
// record with an empty message and the stack, made directly inside the shared
// allocation of the Exception that holds it (one allocation, no move). A macro, so
// that the stack begins with NewRuntimeException and then the failed
// operation at the line of the failure: a function of its own would add a
// frame to walk and keep, and inlined it would show its own line instead.
#define KEEL_INTERNAL_INDEX_OUT_OF_BOUND()                                                       \
  ::keel::exceptions::NewRuntimeException(::keel::exceptions::internal::sharedIndexOutOfBound{}, \
                                          true)
