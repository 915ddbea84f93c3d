// Built with -O2 -g: the failed operations are reached through helpers the
// optimizer merges into their callers, and the trace must still list each
// of them, at the lines addr2line gives for the same return addresses.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "keel/collections/ArrayList.hpp"
#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/internal/Platform.hpp"
#include "keel/lang/Int.hpp"

namespace ex = keel::exceptions;
namespace co = keel::collections;
using keel::lang::Int;
namespace fs = std::filesystem;

namespace {

// The lines of the calls below, in call order from the outside in.
const int addToLine = __LINE__ + 2;
[[gnu::always_inline]] inline ex::Exception AddTo(co::ArrayList<Int>& list, Int v) {
  return list.Add(v);
}
const int fillLine = __LINE__ + 3;
[[gnu::always_inline]] inline ex::Exception Fill(co::ArrayList<Int>& list) {
  (void)list.Add(1);
  return AddTo(list, 2);
}
const int fillFullLine = __LINE__ + 3;
[[gnu::noinline]] ex::Exception FillFull() {
  auto list = co::NewArrayListByCapacity<Int>(1);
  ex::Exception e = Fill(*list);
  KEEL_KEEP_FRAME();
  return e;
}

const int takeLine = __LINE__ + 2;
[[gnu::always_inline]] inline ex::Exception Take(co::ConcurrentLinkedQueue<Int>& queue) {
  return queue.Offer().err;
}
const int drainLine = __LINE__ + 2;
[[gnu::noinline]] ex::Exception Drain() {
  ex::Exception e = Take(*co::NewConcurrentLinkedQueue<Int>());
  KEEL_KEEP_FRAME();
  return e;
}

using keel::testing::Output;

struct Place {
  std::string file;  // the file name only: the tools join directories differently
  long line;
  friend bool operator==(const Place&, const Place&) = default;
};

std::ostream& operator<<(std::ostream& os, const Place& p) {
  return os << p.file << "(" << p.line << ")";
}

// What `addr2line -i` gives for each return address of the executable:
// every inline level of the call just before it, innermost first.
std::map<std::uintptr_t, std::vector<Place>> Addr2line(const std::vector<std::uintptr_t>& pcs) {
  std::uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first entry is the executable
      },
      &bias);
  std::ostringstream command;
  command << "addr2line -a -i -e '" << fs::read_symlink("/proc/self/exe").string() << "'";
  for (std::uintptr_t pc : pcs) command << " 0x" << std::hex << pc - 1 - bias;
  std::istringstream in(Output(command.str() + " 2>/dev/null"));
  std::map<std::uintptr_t, std::vector<Place>> places;
  std::vector<Place>* current = nullptr;
  std::size_t next = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0x")) {
      current = &places[pcs.at(next++)];
      continue;
    }
    if (current == nullptr) continue;
    line = line.substr(0, line.find(" (discriminator"));
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    const long number = std::atol(line.c_str() + colon + 1);
    // "??:0", "file:?": no line, which a frame shows as its object and 0.
    current->push_back(number > 0
                           ? Place{fs::path(line.substr(0, colon)).filename().string(), number}
                           : Place{"", 0});
  }
  return places;
}

Place PlaceOf(const ex::SourceFrame& f) {
  if (f.Line() == 0) return {"", 0};
  return {fs::path(std::string(f.File())).filename().string(), static_cast<long>(f.Line())};
}

TEST(OptimizedTraceTest, InlinedCallsAreFramesOfTheirOwnAsAddr2lineListsThem) {
  const std::string self = fs::path(__FILE__).filename().string();
  struct Case {
    const char* name;
    ex::Exception (*make)();
    std::vector<int> lines;  // the user's calls, innermost first
  } cases[] = {
      {"a failed Add through two helpers", FillFull, {addToLine, fillLine, fillFullLine}},
      {"a failed Offer through one helper", Drain, {takeLine, drainLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ex::Exception e = c.make();
    ASSERT_TRUE(e.StackTrace().has_value());
    const ex::Stack& stack = *e.StackTrace();

    // The printed trace lists the user's calls in order, each once.
    const std::string trace = keel::testing::Render(e);
    std::size_t from = 0;
    for (int line : c.lines) {
      const std::string want = fmt::format("{}({})\n", self, line);
      const std::size_t at = trace.find(want, from);
      ASSERT_NE(at, std::string::npos) << "no " << want << "after the earlier calls in\n" << trace;
      from = at + want.size();
    }

    // Each return address in the executable stands for exactly the levels
    // addr2line finds, in its order, and the trace prints them all.
    std::vector<std::uintptr_t> pcs;
    for (const ex::StackTrace& frame : stack) {
      if (frame.Object() == fs::read_symlink("/proc/self/exe").string()) pcs.push_back(frame.Pc());
    }
    ASSERT_GE(pcs.size(), c.lines.size());
    const auto reference = Addr2line(pcs);
    if (reference.empty()) GTEST_SKIP() << "addr2line is not available";
    std::size_t compared = 0, levels = 0;
    for (std::uintptr_t pc : pcs) {
      // Code without debug information (GoogleTest's main, _start) that the
      // linker placed inside a unit's address range is given that unit's
      // last line by libbacktrace and libdw alike, never by addr2line or
      // gdb: such frames are not compared.
      if (reference.at(pc).size() == 1 && reference.at(pc)[0].line == 0) continue;
      const std::vector<ex::SourceFrame> frames = ex::StackTrace(pc).Frames();
      std::vector<Place> got;
      for (const ex::SourceFrame& f : frames) got.push_back(PlaceOf(f));
      EXPECT_EQ(got, reference.at(pc)) << "at 0x" << std::hex << pc;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].InlineDepth(), frames.size() - 1 - i);
        EXPECT_EQ(frames[i].Pc(), pc);
      }
      ++compared;
      levels += frames.size();
    }
    EXPECT_GT(levels, compared) << "nothing was inlined: the case shows nothing";
    EXPECT_EQ(keel::testing::Lines(trace).size(), 1 + stack.Frames().size());
  }
}

}  // namespace
