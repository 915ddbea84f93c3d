// A first error: a failing operation returns an Exception that holds the
// stack captured where it failed; the caller decides whether to print it.
#include <keel/exceptions/Exception.hpp>
#include <string_view>

namespace ex = keel::exceptions;

ex::Result<int> ParsePort(std::string_view text) {
  if (text.empty()) return {0, ex::NewIndexOutOfBound("empty port", true)};
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, ex::NewRuntimeException(text, "bad port:", true, nullptr)};
    port = port * 10 + (c - '0');
  }
  return {port, nullptr};
}

int main() {
  auto [port, err] = ParsePort("8080");
  (void)ex::Println({"port", port, "error", err});  // a null Exception prints <nil>

  auto [bad, badErr] = ParsePort("80a");
  if (badErr) badErr.PrintStackTrace();  // on standard error
}
