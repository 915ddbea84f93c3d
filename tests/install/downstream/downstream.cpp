/*
 * Checks that a record created inside the greeter library keeps its kind and text when this
 * program casts and formats it.
 */
#include <fmt/format.h>

#include <cstdio>
#include <greeter.hpp>
#include <keel/exceptions/Format.hpp>
#include <keel/exceptions/IndexOutOfBoundError.hpp>

int main() {
  const keel::exceptions::Exception err = greeter::NoGreeting(3);
  const bool ok = err.As<keel::exceptions::IndexOutOfBound>() != nullptr &&
                  fmt::format("{}", err) == "no greeting 3";
  std::printf("downstream %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
