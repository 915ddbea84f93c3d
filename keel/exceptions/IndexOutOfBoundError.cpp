#include "keel/exceptions/IndexOutOfBoundError.hpp"

#define KEEL_KEEP_FRAME() asm volatile("" ::: "memory")

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  IndexOutOfBound e;
  NewRuntimeException(internal::InPlace{}, e, message, kIndexOutOfBoundHeader, getStackTrace, nullptr);
  KEEL_KEEP_FRAME();
  return e;
}

}  // namespace keel::exceptions
