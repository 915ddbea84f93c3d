#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/StackTrace.hpp"
#include "keel/internal/Platform.hpp"

namespace ex = keel::exceptions;
using keel::testing::IsFrameLine;
using keel::testing::Lines;
using keel::testing::Render;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Site {
  ex::Stack stack;
  int line = 0;
};

[[gnu::noinline]] Site CaptureHere() {
  Site s;
  // The capture and __LINE__ share a line:
  // clang-format off
  s.stack = ex::GetStackTrace(); s.line = __LINE__;  // NOLINT: same line on purpose
  // clang-format on
  KEEL_KEEP_FRAME();
  return s;
}

struct RecordSite {
  ex::Exception e;
  int line = 0;
};

[[gnu::noinline]] RecordSite MakeIndexOutOfBound() {
  RecordSite s;
  // The capture and __LINE__ share a line:
  // clang-format off
  s.e = ex::NewIndexOutOfBound("", true); s.line = __LINE__;  // NOLINT
  // clang-format on
  KEEL_KEEP_FRAME();
  return s;
}

[[gnu::noinline]] RecordSite MakeSharedIndexOutOfBound() {
  RecordSite s;
  // The capture and __LINE__ share a line:
  // clang-format off
  s.e = KEEL_INTERNAL_INDEX_OUT_OF_BOUND(); s.line = __LINE__;  // NOLINT
  // clang-format on
  KEEL_KEEP_FRAME();
  return s;
}

[[gnu::noinline]] RecordSite MakePackageException() {
  RecordSite s;
  // The capture and __LINE__ share a line:
  // clang-format off
  s.e = ex::NewPackageException("p", "", true); s.line = __LINE__;  // NOLINT
  // clang-format on
  KEEL_KEEP_FRAME();
  return s;
}

TEST(StackTraceTest, FirstFrameIsTheCallerAtTheLineOfTheCall) {
  // The capture and __LINE__ share a line:
  // clang-format off
  Site s = CaptureHere(); const int callerLine = __LINE__;  // NOLINT
  // clang-format on
  ASSERT_GE(s.stack.size(), 2u);
  EXPECT_TRUE(EndsWith(s.stack[0].File(), "StackTraceTest.cpp")) << s.stack[0].File();
  EXPECT_EQ(s.stack[0].Line(), s.line);
  EXPECT_TRUE(EndsWith(s.stack[1].File(), "StackTraceTest.cpp")) << s.stack[1].File();
  EXPECT_EQ(s.stack[1].Line(), callerLine);
}

TEST(StackTraceTest, ConstructorFramesComeFirst) {
  // NewRuntimeException first, then the constructor that called it (none for
  // the collections' record, which is made inline in the failed operation),
  // then the line that made the record.
  struct Case {
    const char* name;
    RecordSite (*make)();
    const char* constructorFile;
  } cases[] = {
      {"NewIndexOutOfBound", MakeIndexOutOfBound, "IndexOutOfBoundError.cpp"},
      {"NewPackageException", MakePackageException, "PackageException.cpp"},
      {"the collections' shared record", MakeSharedIndexOutOfBound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSite s = c.make();
    ASSERT_TRUE(s.e.StackTrace().has_value());
    EXPECT_TRUE(s.e.Record()->ExceptionMessage().starts_with("exception caused"));
    const auto& st = *s.e.StackTrace();
    const std::size_t site = c.constructorFile != nullptr ? 2 : 1;
    ASSERT_GE(st.size(), site + 1);
    EXPECT_TRUE(EndsWith(st[0].File(), "RuntimeException.cpp")) << st[0].File();
    if (c.constructorFile != nullptr) {
      EXPECT_TRUE(EndsWith(st[1].File(), c.constructorFile)) << st[1].File();
    }
    EXPECT_TRUE(EndsWith(st[site].File(), "StackTraceTest.cpp")) << st[site].File();
    EXPECT_EQ(st[site].Line(), s.line);
  }
}

[[gnu::noinline]] ex::Stack CaptureAtDepth(int remaining) {
  if (remaining == 0) return ex::GetStackTrace();
  auto stack = CaptureAtDepth(remaining - 1);
  KEEL_KEEP_FRAME();
  return stack;
}

TEST(StackTraceTest, DeepStacksAreCapturedWhole) {
  // On a thread of its own the frames below the recursion are fixed.
  std::thread([] {
    const std::size_t base = CaptureAtDepth(0).size();
    ASSERT_GE(base, 2u);
    ASSERT_LT(base, 16u);
    struct Case {
      std::size_t frames;
      std::size_t room;
    } cases[] = {{16, 16}, {17, 32}, {40, 64}, {300, 512}, {1000, 1024}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.frames);
      auto stack = CaptureAtDepth(static_cast<int>(c.frames - base));
      EXPECT_EQ(stack.size(), c.frames);
      EXPECT_EQ(stack.capacity(), c.room);
      // All recursion frames resolve to this file.
      for (std::size_t i = 0; i + base < c.frames; ++i) {
        ASSERT_TRUE(EndsWith(stack[i].File(), "StackTraceTest.cpp")) << i;
      }
    }
  }).join();
}

// A capture and both record paths at one site: the records' own frames come
// first, then the same frames as the capture's, from the site's caller out.
struct SiteCaptures {
  ex::Stack stack;
  ex::RuntimeException runtime;
  ex::Exception shared;
};

[[gnu::noinline]] SiteCaptures CaptureAllAtDepth(int remaining) {
  if (remaining == 0) {
    SiteCaptures c;
    c.stack = ex::GetStackTrace();
    c.runtime = ex::NewRuntimeException("", "", true, nullptr);
    c.shared = KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
    KEEL_KEEP_FRAME();
    return c;
  }
  SiteCaptures c = CaptureAllAtDepth(remaining - 1);
  KEEL_KEEP_FRAME();
  return c;
}

// The room a stack of n frames takes: 16 inline, else a power-of-two
// multiple of 16.
std::size_t RoomFor(std::size_t n) {
  std::size_t room = ex::stackTraceMax;
  while (room < n) room *= 2;
  return room;
}

// `record` holds `own` frames of its constructors, then the frames of
// `stack` from its second on (the first lies elsewhere in the same function).
std::string CompareRecordStack(const ex::Stack& record, std::size_t own, const ex::Stack& stack) {
  if (record.size() != stack.size() + own) {
    return fmt::format("{} frames, expected {}", record.size(), stack.size() + own);
  }
  if (record.capacity() != RoomFor(record.size())) {
    return fmt::format("room {} for {} frames", record.capacity(), record.size());
  }
  for (std::size_t i = 1; i < stack.size(); ++i) {
    if (record[i + own] != stack[i]) return fmt::format("frame {} differs", i + own);
  }
  return "";
}

TEST(StackTraceTest, RecordStacksAreTheFramesOfTheirSite) {
  // Around the inline room (16), the first heap rooms, and beyond the
  // unwinder's buffer on the stack (128), where the capture runs again.
  const std::size_t sizes[] = {15, 16, 17, 31, 32, 33, 40, 127, 128, 129, 300};
  std::thread([&] {
    const std::size_t base = CaptureAllAtDepth(0).stack.size();
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      ASSERT_GE(size, base);
      SiteCaptures c = CaptureAllAtDepth(static_cast<int>(size - base));
      ASSERT_EQ(c.stack.size(), size);
      ASSERT_TRUE(c.runtime.StackTrace().has_value());
      ASSERT_TRUE(c.shared.StackTrace().has_value());
      EXPECT_EQ(CompareRecordStack(*c.runtime.StackTrace(), 1, c.stack), "")
          << "NewRuntimeException";
      EXPECT_EQ(CompareRecordStack(*c.shared.StackTrace(), 1, c.stack), "") << "the shared record";
    }
  }).join();
}

struct MadeRecord {
  ex::Exception record;
  ex::Stack reference;
};

[[gnu::noinline]] MadeRecord MakeRecordWithReference() {
  MadeRecord m;
  m.reference = ex::GetStackTrace();
  m.record = KEEL_INTERNAL_INDEX_OUT_OF_BOUND();
  KEEL_KEEP_FRAME();
  return m;
}

TEST(StackTraceTest, RecordsKeepTheirFramesWhicheverThreadDropsThem) {
  // Each thread makes records and hands each one to the next thread, which
  // checks and drops it: blocks are freed by threads that did not make them
  // and made again from what those threads keep.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  struct Inbox {
    std::mutex lock;
    std::vector<MadeRecord> records;
  };
  std::vector<Inbox> inboxes(kThreads);
  std::vector<std::string> failures(kThreads);
  auto check = [](const MadeRecord& m) {
    if (!m.record.StackTrace()) return std::string("no stack");
    return CompareRecordStack(*m.record.StackTrace(), 1, m.reference);
  };
  auto drain = [&](Inbox& inbox, std::string& failure) {
    std::vector<MadeRecord> taken;
    {
      std::lock_guard<std::mutex> guard(inbox.lock);
      taken.swap(inbox.records);
    }
    for (const MadeRecord& m : taken) {
      if (std::string f = check(m); !f.empty() && failure.empty()) failure = "handed over: " + f;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        MadeRecord m = MakeRecordWithReference();
        if (std::string f = check(m); !f.empty() && failures[t].empty()) failures[t] = "made: " + f;
        {
          Inbox& next = inboxes[(t + 1) % kThreads];
          std::lock_guard<std::mutex> guard(next.lock);
          next.records.push_back(std::move(m));
        }
        drain(inboxes[t], failures[t]);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string left;
  for (auto& inbox : inboxes) drain(inbox, left);
  EXPECT_EQ(left, "");
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(StackTraceTest, FrameLineFormat) {
  Site s = CaptureHere();
  const ex::StackTrace& f = s.stack[0];
  const std::string want = fmt::format("\tat {}({})", f.File(), f.Line());

  ex::TextBuilder b;
  f.WriteTo(b);
  EXPECT_EQ(b.ToString(), want + "\n");

  keel::testing::RecordingWriter w;
  f.Print(w);
  f.PrintLn(w);
  EXPECT_EQ(w.received, want + want + "\n");
  EXPECT_NE(f.Pc(), 0u);
}

TEST(StackTraceTest, FrameWithoutLineInformationNamesItsObject) {
  // libstdc++ carries no line information unless its debug package is
  // installed.
  ex::StackTrace f(reinterpret_cast<std::uintptr_t>(&std::terminate) + 1);
  if (f.Line() != 0) GTEST_SKIP() << "libstdc++ has line information here";
  EXPECT_NE(f.File().find("libstdc++.so"), std::string_view::npos) << f.File();
  ex::TextBuilder b;
  f.WriteTo(b);
  EXPECT_TRUE(IsFrameLine(b.ToString().substr(0, b.size() - 1)));
  EXPECT_TRUE(EndsWith(b.ToString(), "(0)\n"));
}

TEST(StackTraceTest, ThreadsMakeAndPrintRecordsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      keel::testing::RecordingWriter w;
      for (int i = 0; i < kRecords; ++i) {
        ex::Exception e = ex::NewIndexOutOfBound(fmt::format("t{} r{}", t, i), true);
        e.PrintStackTraceTo(w);
        auto lines = Lines(Render(e));
        // One line per source-level frame: inlined calls have lines of their own.
        if (lines.size() != e.StackTrace()->Frames().size() + 1 ||
            lines[0] != fmt::format("exception caused IndexOutOfBound: t{} r{}", t, i) ||
            lines[1].find("RuntimeException.cpp(") == std::string::npos) {
          failures[t] = "bad trace: " + Render(e);
          return;
        }
        for (std::size_t k = 1; k < lines.size(); ++k) {
          if (!IsFrameLine(lines[k])) {
            failures[t] = "bad frame line: " + lines[k];
            return;
          }
        }
      }
      if (w.calls != kRecords) failures[t] = "writer calls: " + std::to_string(w.calls);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
