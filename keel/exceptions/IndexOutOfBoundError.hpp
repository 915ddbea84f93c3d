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

namespace internal {

// NewIndexOutOfBound's record, made directly inside the shared block of the
// Exception that holds it (one allocation, no move): what the collections
// return from every failed operation. Its stack begins with
// NewRuntimeException, then this function, then the failed operation.
[[nodiscard, gnu::noinline]] KEEL_EXPORT Exception newIndexOutOfBoundException(const Any& message,
                                                                               bool getStackTrace);

// The same for the empty message the collections pass (""): a non-template
// overload that only an array of one char binds to, so that no Any is built
// for it, while any other argument (a 0, a pointer, another text) takes the
// form above as before.
[[nodiscard, gnu::noinline]] KEEL_EXPORT Exception
newIndexOutOfBoundException(const char (&message)[1], bool getStackTrace);

}  // namespace internal

}  // namespace keel::exceptions
