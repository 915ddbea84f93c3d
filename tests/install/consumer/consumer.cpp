// A program that uses an installed keel.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <iostream>
#include <keel/Version.hpp>
#include <keel/collections/ArrayList.hpp>
#include <keel/collections/ConcurrentLinkedQueue.hpp>
#include <keel/exceptions/Exception.hpp>
#include <keel/exceptions/Format.hpp>
#include <keel/exceptions/Ostream.hpp>
#include <keel/lang/Lang.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;

int main() {
  ex::Exception err = ex::NewIndexOutOfBound("", true);
  ex::TextBuilder trace;
  err.BuildPrintStackTrace(trace);
  const std::string text = trace.ToString();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  bool ok = text.rfind("exception caused IndexOutOfBound: index out of bound\n\tat ", 0) == 0 &&
            text.find("consumer.cpp(") != std::string::npos && keel::lang::Nil<Int>() == 0;

  auto queue = coll::NewConcurrentLinkedQueue<Int>();
  std::thread pusher([queue] {
    for (Int i = 1; i <= 3; ++i) (void)queue->Push(i);
  });
  // Joined before the first Offer, so all three pushes are complete; one thread made them in
  // order, so 1 comes out and [2, 3] remains.
  pusher.join();
  auto [first, offerErr] = queue->Offer();
  ok = ok && first == 1 && !offerErr && queue->String() == "[2, 3]";

  auto list = coll::NewArrayListByCapacity<Int>(2);
  // With capacity 2 the first two adds give a null error and the third gives IndexOutOfBound,
  // leaving [5, 6]. The operands run left to right, and none of the adds happens if ok is already
  // false.
  ok = ok && !list->Add(5) && !list->Add(6) && list->Add(7).As<ex::IndexOutOfBound>() != nullptr &&
       ex::Sprintln({"target:", list}) == "target: [5, 6]\n";

  // Streamed and formatted, a record reads as its error text and a
  // collection as its String().
  const ex::IndexOutOfBound record = ex::NewIndexOutOfBound("full", false);
  std::ostringstream streamed;
  streamed << record << ' ' << *list << ' ' << err << ' ' << *err.StackTrace();
  const std::string formatted = fmt::format("{} {} {} {}", record, *list, err, *err.StackTrace());
  // Both outputs must agree with each other and also start with the expected text, so an identical
  // mistake in the two paths still shows.
  ok = ok && streamed.str() == formatted &&
       formatted.rfind("full [5, 6] index out of bound \tat ", 0) == 0 &&
       fmt::format("{}", *queue) == queue->String();

  // Checked while compiling, so a mismatch between the version macros stops the build.
  static_assert(KEEL_VERSION ==
                KEEL_MAKE_VERSION(KEEL_VERSION_MAJOR, KEEL_VERSION_MINOR, KEEL_VERSION_PATCH));
  std::printf("consumer %s %s\n", ok ? "ok" : "FAILED", KEEL_VERSION_STRING);
  std::fflush(stdout);
  std::cout << "record: " << record << "\nlist: " << *list << '\n';
  fmt::print("queue: {}\n", *queue);
  if (!ok) std::fputs((text + streamed.str() + "\n" + formatted + "\n").c_str(), stderr);
  // The exit status carries the verdict to whatever runs the program.
  return ok ? 0 : 1;
}
