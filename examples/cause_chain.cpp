// A cause chain: each layer wraps the error it got in one of its own, so the
// trace tells the whole story, outermost first, each cause after "caused by: ".
#include <keel/exceptions/Exception.hpp>
#include <string>

namespace ex = keel::exceptions;

ex::Exception ReadBlock(int block) {
  return ex::NewIndexOutOfBound("block " + std::to_string(block) + " is past the end", true);
}

ex::Exception LoadConfig() {
  if (ex::Exception err = ReadBlock(7))
    return ex::NewRuntimeException("cannot load the config", "config error:", true, err);
  return nullptr;
}

int main() {
  ex::Exception err = LoadConfig();
  err.PrintStackTrace();

  // The chain is also a plain list to walk.
  for (ex::Exception e = err; e; e = e.Cause()) {
    (void)ex::Println(
        {"cause:", e.Error(), "IndexOutOfBound:", e.As<ex::IndexOutOfBound>() != nullptr});
  }
}
