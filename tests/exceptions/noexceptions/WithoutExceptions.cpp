// Built with -fno-exceptions: every part of the exceptions package but Try
// and Panic compiles and works there.
#include <fmt/format.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/Format.hpp"
#include "keel/exceptions/Ostream.hpp"

namespace ex = keel::exceptions;

int main() {
  ex::Exception err = ex::NewIndexOutOfBound("full", true);
  ex::TextBuilder trace;
  err.BuildPrintStackTrace(trace);
  std::ostringstream streamed;
  streamed << err << ' ' << ex::Any(3);
  const bool ok = trace.View().starts_with("exception caused IndexOutOfBound: full\n\tat ") &&
                  streamed.str() == "full 3" && fmt::format("{}", err) == "full" &&
                  ex::Sprintln({"n", 1}) == "n 1\n" &&
                  ex::NewRuntimeException("m", "", false, err).Cause() == err;
  std::puts(ok ? "ok" : trace.ToString().c_str());
  return ok ? 0 : 1;
}
