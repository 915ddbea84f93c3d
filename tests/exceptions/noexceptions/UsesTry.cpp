// Must not compile: Try where C++ exceptions are off.
#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;

ex::Result<ex::Any> Guarded() {
  return ex::Try(
      []() -> ex::Result<ex::Any> {
        return {1, nullptr};
      },
      [](const ex::Any&) -> ex::Result<ex::Any> { return {}; });
}
