#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;
using keel::testing::CaptureFd;
using keel::testing::IsFrameLine;
using keel::testing::Lines;
using keel::testing::RecordingWriter;
using keel::testing::Render;

namespace {

// The outer record has a cause, which in turn has the plain error T as its cause, so the trace has
// several parts.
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
    // The number of calls is len / k rounded up: for 20 bytes taken 7 at a time, 26 / 7 gives 3
    // calls, of 7, 7 and 6 bytes.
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

// A writer that takes what it is handed but claims, once, to have written
// `claim` bytes: more than it was handed, up to the largest count.
class OverclaimingWriter final : public ex::Writer {
 public:
  OverclaimingWriter(std::size_t first, std::size_t claim) : first_(first), claim_(claim) {}
  ex::WriteResult Write(std::string_view bytes) override {
    ++calls;
    const std::size_t n = calls == 1 ? std::min(first_, bytes.size()) : bytes.size();
    received.append(bytes.substr(0, n));
    return {calls == 2 ? claim_ : n, nullptr};
  }
  int calls = 0;
  std::string received;

 private:
  std::size_t first_;
  std::size_t claim_;
};

TEST(PrintTest, AWriterThatClaimsMoreThanItWasHandedHasWrittenItAll) {
  const ex::Exception e = TwoLevel();
  const std::string text = Render(e);
  // After a partial write, a claim that would carry the count past the end,
  // or around to before where it stood.
  for (std::size_t claim : {text.size() + 1, SIZE_MAX, SIZE_MAX - 1}) {
    SCOPED_TRACE(claim);
    OverclaimingWriter w(3, claim);
    e.PrintStackTraceTo(w);
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(w.received, text);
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
    // A failed write is reported on standard error, so descriptor 2 is captured while the trace
    // goes to the writer.
    std::string err = CaptureFd(2, [&] { e.PrintStackTraceTo(c.writer); });
    EXPECT_EQ(c.writer.calls, c.wantCalls);
    auto lines = Lines(err);
    ASSERT_GE(lines.size(), 2u) << err;
    // Print of a plain error: its text, then the current stack from Print on.
    EXPECT_EQ(lines[0], c.wantError);
    EXPECT_NE(lines[1].find("Exception.cpp("), std::string::npos) << lines[1];
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsFrameLine(lines[i])) << lines[i];
    // The cause lines of the dropped trace must not turn up in the report.
    EXPECT_EQ(err.find("caused by: "), std::string::npos);
  }
}

TEST(PrintTest, FailingStandardErrorEnds) {
  const ex::Exception e = TwoLevel();
  RecordingWriter broken(SIZE_MAX, 1);
  // Standard error on /dev/full: the report of the first failure fails too,
  // and neither loops.
  CaptureFd(
      2, [&] { e.PrintStackTraceTo(broken); }, "/dev/full");
  // After its failure the writer is not called again, even when the report fails as well.
  EXPECT_EQ(broken.calls, 1);
  CaptureFd(
      2, [&] { e.PrintStackTrace(); }, "/dev/full");
  CaptureFd(
      2, [&] { ex::Print(ex::TextError("x")); }, "/dev/full");
  // Getting here is the check; a loop would never return.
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
  // The frame after Print's own is its caller in this file.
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
  // The whole stack goes out in a single call, however many frames it has.
  EXPECT_EQ(w.calls, 1);
  auto lines = Lines(w.received);
  ASSERT_EQ(lines.size(), e.StackTrace()->size());
  for (const auto& l : lines) EXPECT_TRUE(IsFrameLine(l)) << l;
}

TEST(PrintTest, StandardWritersReportOsErrors) {
  std::string out = CaptureFd(
      1,
      [] {
        auto r = ex::Println({"to", "dev", "full"});
        EXPECT_EQ(r.n, 0u);
        ASSERT_FALSE(r.err.IsNull());
        EXPECT_EQ(r.err.ToString(), "write /dev/stdout: No space left on device");
        const auto* os = r.err.As<ex::OsError>();
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(os->ErrorCode(), std::errc::no_space_on_device);
      },
      "/dev/full");
  EXPECT_EQ(out, "");

  std::string ok = CaptureFd(1, [] {
    auto r = ex::Println({"one", "line"});
    // Eight characters and the newline.
    EXPECT_EQ(r.n, 9u);
    EXPECT_TRUE(r.err.IsNull());
  });
  EXPECT_EQ(ok, "one line\n");
}

TEST(PrintTest, FullNonBlockingPipeIsWaitedOnNotDropped) {
  // Standard error handed down non-blocking by a parent, read slowly: a full
  // pipe must hold the writer back, not count as a write error.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);  // a small buffer, so that it fills often
  // The kernel may round the requested size or refuse it, so the real capacity is read back.
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Far more than the pipe holds: with a capacity of 4096 this is 262144 bytes, so Write cannot
  // finish before the reader takes some.
  std::string text(64 * static_cast<std::size_t>(capacity), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  std::string got;
  std::thread reader([&] {
    // Not a byte taken before the pipe is full: the writer has met EAGAIN.
    for (int queued = 0; ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity;) {
      std::this_thread::yield();
    }
    char buf[1000];  // less than the pipe holds: the writer keeps finding it full
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        // Zero bytes means end of file. EAGAIN means the pipe is empty for now, and the loop tries
        // again.
        break;
      }
      std::this_thread::yield();
    }
  });
  ex::FdWriter w(fds[1], "pipe");
  ex::WriteResult r = w.Write(text);
  // Closed before the join: the reader stops at end of file, which comes once the last write end
  // is gone.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(r.err.IsNull()) << r.err.ToString();
  EXPECT_EQ(r.n, text.size());
  EXPECT_EQ(got.size(), text.size());
  // EXPECT_TRUE keeps a mismatch from printing both long texts.
  EXPECT_TRUE(got == text);
}

}  // namespace
