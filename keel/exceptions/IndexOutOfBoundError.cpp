#include "keel/exceptions/IndexOutOfBoundError.hpp"

#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  IndexOutOfBound e(internal::inPlace{}, getStackTrace);
  NewRuntimeException(internal::inPlace{}, e, message, kIndexOutOfBoundHeader, getStackTrace,
                      nullptr);
  KEEL_KEEP_FRAME();
  return e;
}

}  // namespace keel::exceptions
