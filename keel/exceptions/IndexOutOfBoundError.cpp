#include "keel/exceptions/IndexOutOfBoundError.hpp"

#include <memory>

#include "keel/exceptions/internal/Platform.hpp"

namespace keel::exceptions {

IndexOutOfBound NewIndexOutOfBound(const Any& message, bool getStackTrace) {
  IndexOutOfBound e;
  NewRuntimeException(internal::InPlace{}, e, message, kIndexOutOfBoundHeader, getStackTrace,
                      nullptr);
  KEEL_KEEP_FRAME();
  return e;
}

Exception internal::NewIndexOutOfBoundException(const Any& message, bool getStackTrace) {
  auto record = std::make_shared<IndexOutOfBound>();
  NewRuntimeException(InPlace{}, *record, message, kIndexOutOfBoundHeader, getStackTrace, nullptr);
  KEEL_KEEP_FRAME();
  return Exception(std::move(record));
}

}  // namespace keel::exceptions
