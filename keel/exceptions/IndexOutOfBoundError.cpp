#include "keel/exceptions/IndexOutOfBoundError.hpp"

#include "keel/exceptions/internal/Platform.hpp"

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  IndexOutOfBound e;
  NewRuntimeException(internal::InPlace{}, e, message, kIndexOutOfBoundHeader, getStackTrace,
                      nullptr);
  KEEL_KEEP_FRAME();
  return e;
}

}  // namespace keel::exceptions
