#include "keel/exceptions/IndexOutOfBoundError.hpp"

#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  // Made in the return slot by its NewRuntimeException (no copy: the
  // record has no move).
  IndexOutOfBound e = NewRuntimeException(internal::inPlace{}, message, getStackTrace);
  KEEL_KEEP_FRAME();
  return e;
}

}  // namespace keel::exceptions
