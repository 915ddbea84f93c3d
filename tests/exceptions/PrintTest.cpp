#include <gtest/gtest.h>

#include <string>

#include "TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;
using keel::testing::CaptureFd;
using keel::testing::IsFrameLine;
using keel::testing::Lines;
using keel::testing::RecordingWriter;
using keel::testing::Render;

namespace {

ex::Exception TwoLevel() {
  auto b = ex::NewRuntimeException("", "element not found", false, ex::TextError("T"));
  return ex::NewRuntimeException("test", "", true, b);
}

TEST(PrintTest, PartialWritesAreHandedTheRestAgain) {
  const ex::Exception e = TwoLevel();
  const std::string text = Render(e);
  const std::size_t len = text.size();
  for (std::size_t k : {std::size_t{1}, std::size_t{7}, len / 2, len - 1, len, len + 5}) {
    SCOPED_TRACE(k);
    RecordingWriter w(k);
    e.PrintStackTraceTo(w);
    EXPECT_EQ(w.calls, static_cast<int>((len + k - 1) / k));
    EXPECT_EQ(w.received, text);
    // Each call is handed exactly the part not yet written.
    std::size_t offset = 0;
    for (const auto& h : w.handed) {
      EXPECT_EQ(h, text.substr(offset));
      offset += std::min(k, h.size());
    }
  }
}

TEST(PrintTest, WriteErrorIsReportedThroughPrintAndTheRestDropped) {
  const ex::Exception e = TwoLevel();
  struct Case {
    const char* name;
    RecordingWriter writer;
    int wantCalls;
    std::string wantError;
  } cases[] = {
      {"fails at once", RecordingWriter(SIZE_MAX, 1), 1, "recording writer: broken"},
      {"fails after a partial write", RecordingWriter(10, 2), 2, "recording writer: broken"},
      {"accepts nothing", RecordingWriter(0), 1, "short write: the writer accepted no bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = CaptureFd(2, [&] { e.PrintStackTraceTo(c.writer); });
    EXPECT_EQ(c.writer.calls, c.wantCalls);
    auto lines = Lines(err);
    ASSERT_GE(lines.size(), 2u) << err;
    // Print of a plain error: its text, then the current stack from Print on.
    EXPECT_EQ(lines[0], c.wantError);
    EXPECT_NE(lines[1].find("Exception.cpp("), std::string::npos) << lines[1];
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsFrameLine(lines[i])) << lines[i];
    EXPECT_EQ(err.find("caused by: "), std::string::npos);
  }
}

TEST(PrintTest, FailingStandardErrorEnds) {
  const ex::Exception e = TwoLevel();
  RecordingWriter broken(SIZE_MAX, 1);
  // Standard error on /dev/full: the report of the first failure fails too,
  // and neither loops.
  CaptureFd(2, [&] { e.PrintStackTraceTo(broken); }, "/dev/full");
  EXPECT_EQ(broken.calls, 1);
  CaptureFd(2, [&] { e.PrintStackTrace(); }, "/dev/full");
  CaptureFd(2, [&] { ex::Print(ex::TextError("x")); }, "/dev/full");
  SUCCEED() << "returned";
}

TEST(PrintTest, PrintOfEachKindOfValue) {
  const ex::Exception ioob = ex::NewIndexOutOfBound("", true);
  std::string expected = Render(ioob);
  EXPECT_EQ(CaptureFd(2, [&] { ex::Print(ioob); }), expected);
  EXPECT_EQ(CaptureFd(2, [&] { ioob.PrintStackTrace(); }), expected);

  EXPECT_EQ(CaptureFd(2, [] { ex::Print(nullptr); }), "");
  EXPECT_EQ(CaptureFd(2, [] { ex::Print(ex::Exception()); }), "");

  std::string plain = CaptureFd(2, [] { ex::Print(ex::TextError("plain failure")); });
  auto lines = Lines(plain);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "plain failure");
  EXPECT_NE(lines[1].find("Exception.cpp("), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("PrintTest.cpp("), std::string::npos) << lines[2];
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsFrameLine(lines[i])) << lines[i];
}

TEST(PrintTest, PrintStackTraceByArrayWritesFramesOnly) {
  RecordingWriter w;
  ex::PrintStackTraceByArray(w, std::nullopt);
  ex::PrintStackTraceByArray(w, std::vector<ex::StackTrace>{});
  EXPECT_EQ(w.calls, 0);

  const ex::Exception e = ex::NewIndexOutOfBound("x", true);
  ex::PrintStackTraceByArray(w, e.StackTrace());
  EXPECT_EQ(w.calls, 1);
  auto lines = Lines(w.received);
  ASSERT_EQ(lines.size(), e.StackTrace()->size());
  for (const auto& l : lines) EXPECT_TRUE(IsFrameLine(l)) << l;
}

TEST(PrintTest, StandardWritersReportOsErrors) {
  std::string out = CaptureFd(1, [] {
    auto r = ex::Println({"to", "dev", "full"});
    EXPECT_EQ(r.n, 0u);
    ASSERT_FALSE(r.err.IsNull());
    EXPECT_EQ(r.err.ToString(), "write /dev/stdout: No space left on device");
  }, "/dev/full");
  EXPECT_EQ(out, "");

  std::string ok = CaptureFd(1, [] {
    auto r = ex::Println({"one", "line"});
    EXPECT_EQ(r.n, 9u);
    EXPECT_TRUE(r.err.IsNull());
  });
  EXPECT_EQ(ok, "one line\n");
}

}  // namespace
