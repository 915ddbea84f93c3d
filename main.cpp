// keel-demo: the exception demonstration.
//
// Runs a failing action under Try, prints what the catch handler caught on
// standard output and the resulting record's stack trace on standard error.
#include <memory>

#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;

int main() {
  // The shared exception slot.
  auto err = std::make_shared<ex::Exception>();

  auto [ret, caught] = ex::Try(
      []() -> ex::Result<ex::Any> { ex::Panic("test"); },
      [](ex::Any r) -> ex::Result<ex::Any> {
        (void)ex::Println({"recover from panic", r});
        return {nullptr, ex::NewIndexOutOfBound(r.ToString(), true)};
      });
  *err = caught;
  ex::Print(*err);
  return 0;
}
