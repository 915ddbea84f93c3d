// A program that uses an installed keel.
#include <keel/exceptions/Exception.hpp>
#include <keel/lang/Lang.hpp>

#include <cstdio>
#include <string>

namespace ex = keel::exceptions;

int main() {
  ex::Exception err = ex::NewIndexOutOfBound("", true);
  ex::TextBuilder trace;
  err.BuildPrintStackTrace(trace);
  const std::string text = fmt::to_string(trace);
  const bool ok = text.rfind("exception caused IndexOutOfBound: index out of bound\n\tat ", 0) == 0 &&
                  text.find("consumer.cpp(") != std::string::npos &&
                  keel::lang::Nil<keel::lang::Int>() == 0;
  std::printf("consumer %s\n", ok ? "ok" : "FAILED");
  if (!ok) std::fputs(text.c_str(), stderr);
  return ok ? 0 : 1;
}
