// The package's own ways of making records (installed with the API, not
// part of it): the forms of NewRuntimeException that its record kinds and
// the collections call.
#pragma once

#include <string_view>

#include "keel/Export.hpp"

namespace keel::exceptions {

class Any;
class Exception;
class IndexOutOfBound;
class RuntimeException;

namespace internal {
// Selects the NewRuntimeException that fills a record in place, so that the
// package's own kinds (IndexOutOfBound) are built without a move.
struct inPlace {};
// Selects the NewRuntimeException that makes the collections' record, an
// IndexOutOfBound, directly inside the shared allocation of its Exception.
struct sharedIndexOutOfBound {};
// The storage of the package's predefined records (CollectionOperations.hpp).
union predefinedRecord;
}  // namespace internal

// NewRuntimeException's steps for NewIndexOutOfBound: its record, made in
// the caller's return slot, header "exception caused IndexOutOfBound:", no
// cause, the stack captured here when `getStackTrace` is true. A form of its
// own, so that the value record pays no cause, no header look-up, and no
// construction or move in NewIndexOutOfBound's frame.
[[nodiscard, gnu::noinline]] KEEL_EXPORT IndexOutOfBound NewRuntimeException(internal::inPlace,
                                                                             const Any& message,
                                                                             bool getStackTrace);

// The same steps for the collections' failures: an IndexOutOfBound made
// inside the shared allocation of the Exception returned, header "exception
// caused IndexOutOfBound:", no cause. Its stack begins with this function,
// then its caller.
[[nodiscard, gnu::noinline]] KEEL_EXPORT Exception
NewRuntimeException(internal::sharedIndexOutOfBound, const Any& message, bool getStackTrace);
// The same with an empty message.
[[nodiscard, gnu::noinline]] KEEL_EXPORT Exception
NewRuntimeException(internal::sharedIndexOutOfBound, bool getStackTrace);

}  // namespace keel::exceptions
