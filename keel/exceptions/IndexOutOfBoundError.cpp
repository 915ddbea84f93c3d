#include "keel/exceptions/IndexOutOfBoundError.hpp"

#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  IndexOutOfBound e;
  NewRuntimeException(internal::inPlace{}, e, message, kIndexOutOfBoundHeader, getStackTrace,
                      nullptr);
  KEEL_KEEP_FRAME();
  return e;
}

Exception internal::newIndexOutOfBoundException(const Any& message, bool getStackTrace) {
  Exception e = NewRuntimeException(sharedIndexOutOfBound{}, message, getStackTrace);
  KEEL_KEEP_FRAME();
  return e;
}

namespace {

// Out of line, so that the path of "" saves no registers for it.
[[gnu::noinline]] Any TextOf(const char* text) { return Any(text); }

}  // namespace

Exception internal::newIndexOutOfBoundException(const char (&message)[1], bool getStackTrace) {
  // Anything but "" takes the general path, with the text as Any holds it.
  Exception e = message[0] == '\0'
                    ? NewRuntimeException(sharedIndexOutOfBound{}, getStackTrace)
                    : NewRuntimeException(sharedIndexOutOfBound{}, TextOf(message), getStackTrace);
  KEEL_KEEP_FRAME();
  return e;
}

}  // namespace keel::exceptions
