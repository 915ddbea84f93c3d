// -----------------------------------------------------------------------------
// File: keel/exceptions/IndexOutOfBoundError.hpp
// -----------------------------------------------------------------------------
//
// IndexOutOfBound: the record of every failed collection operation. It is a
// RuntimeException and nothing more; its header is
// "exception caused IndexOutOfBound:" and it never has a cause.
#pragma once

#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

inline constexpr std::string_view kIndexOutOfBoundHeader = "exception caused IndexOutOfBound:";

class IndexOutOfBound : public RuntimeException {
 public:
  IndexOutOfBound() = default;
  explicit IndexOutOfBound(RuntimeException base) : RuntimeException(std::move(base)) {}
};

// NewIndexOutOfBound
//
// An IndexOutOfBound whose message is the default text formatting of
// `message`, with the stack captured during this call when `getStackTrace`
// is true (first frame NewRuntimeException, then NewIndexOutOfBound, then
// its caller).
//
// **Example**:
//
//   Exception err = NewIndexOutOfBound("", true);
//   err.Error() == "index out of bound"
[[nodiscard, gnu::noinline]] IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace);

namespace internal {

// NewIndexOutOfBound's record, made directly inside the shared block of the
// Exception that holds it (one allocation, no move): what the collections
// return from every failed operation. Its stack begins with
// NewRuntimeException, then this function, then the failed operation.
[[nodiscard, gnu::noinline]] Exception NewIndexOutOfBoundException(const Any& message, bool getStackTrace);

// The same for the empty message the collections pass (""): a non-template
// overload that only an array of one char binds to, so that no Any is built
// for it, while any other argument (a 0, a pointer, another text) takes the
// form above as before.
[[nodiscard, gnu::noinline]] Exception NewIndexOutOfBoundException(const char (&message)[1],
                                                                   bool getStackTrace);

}  // namespace internal

}  // namespace keel::exceptions
