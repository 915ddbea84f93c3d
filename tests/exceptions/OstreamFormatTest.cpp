// std::ostream and {fmt} output of the package's values, and GoogleTest's
// printing of an Exception.
#include <fmt/ranges.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "exceptions/TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/Format.hpp"
#include "keel/exceptions/Ostream.hpp"

namespace ex = keel::exceptions;
using keel::testing::RecordingWriter;
using keel::testing::Render;

namespace app {

// A kind of a user's own, in a namespace of its own, with its own error text.
class ConfigError : public ex::RuntimeException {
 public:
  // Takes a finished record, so message, header, stack and cause come from the package's own
  // functions and this kind replaces the error text alone.
  explicit ConfigError(RuntimeException base) : RuntimeException(std::move(base)) {}
  std::string_view Error() const override { return "config: bad key"; }
};

}  // namespace app

namespace {

// Needs nothing of T but an operator<<. Each call has a fresh stream, so no width or flag carries
// over from one value to the next.
template <class T>
std::string Streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Both outputs of one value, and what they must both read.
struct Case {
  const char* name;
  std::string streamed;
  std::string formatted;
  std::string want;
};

// Uses EXPECT, not ASSERT, so a mismatch in one case does not hide the cases after it; the scoped
// trace puts the case's name in the failure.
void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.streamed, c.want);
    EXPECT_EQ(c.formatted, c.want);
  }
}

// Renders both texts at once, so the Case holds strings only and `v` may be a temporary that ends
// with the calling expression.
template <class T>
Case Both(const char* name, const T& v, std::string want) {
  return {name, Streamed(v), fmt::format("{}", v), std::move(want)};
}

TEST(OstreamFormatTest, ErrorsAndRecordsReadAsTheirErrorText) {
  const ex::IndexOutOfBound ioob = ex::NewIndexOutOfBound("boom", true);
  const ex::IndexOutOfBound empty = ex::NewIndexOutOfBound("", false);
  // The base message is "ignored", so an output that read the stored message instead of calling
  // the virtual Error() would show that word and fail the three user-kind cases.
  const app::ConfigError config(ex::NewRuntimeException("ignored", "config:", false, nullptr));
  const auto package = ex::NewPackageException(42, "", false);
  // None of the wanted texts holds a header: a record's short output is its error text alone. An
  // empty message reads as "index out of bound" whatever the kind, which is why the default-made
  // and the predefined record give the same text.
  ExpectCases({
      Both("null handle", ex::Exception(), "<nil>"),
      Both("handle", ex::Exception(ioob), "boom"),
      Both("handle of an empty message", ex::Exception(empty), "index out of bound"),
      Both("IndexOutOfBound record", ioob, "boom"),
      Both("RuntimeException record", ex::NewRuntimeException("disk full", "", false, nullptr),
           "disk full"),
      Both("record not made by a constructor", ex::RuntimeException(), "index out of bound"),
      Both("PackageException record", *package, "42"),
      Both("predefined record", ex::ElementNotFound, "index out of bound"),
      Both("user kind: its override", config, "config: bad key"),
      Both("user kind through a handle", ex::Exception(config), "config: bad key"),
      Both("user kind through its base", static_cast<const ex::RuntimeException&>(config),
           "config: bad key"),
  });
}

TEST(OstreamFormatTest, AnyReadsAsItsDefaultTextFormatting) {
  // The last case needs fmt/ranges.h: "[1, 2]" is the form {fmt} gives a vector.
  ExpectCases({
      Both("null", ex::Any(), "<nil>"),
      Both("text", ex::Any("a b"), "a b"),
      Both("integer", ex::Any(-5), "-5"),
      Both("exception", ex::Any(ex::NewIndexOutOfBound("", false)), "index out of bound"),
      Both("container", ex::Any(std::vector<int>{1, 2}), "[1, 2]"),
  });
}

TEST(OstreamFormatTest, FramesAndStacksReadAsTheTracePrintsThem) {
  const ex::Exception err = ex::NewIndexOutOfBound("x", true);
  ASSERT_TRUE(err.StackTrace().has_value());
  const ex::Stack& stack = *err.StackTrace();
  ASSERT_GE(stack.size(), 2u);

  // The wanted texts are taken from the writer path, because the frame lines depend on where the
  // test was built and cannot be spelled out here.
  RecordingWriter frameWriter;
  stack[0].Print(frameWriter);
  RecordingWriter stackWriter;
  ex::PrintStackTraceByArray(stackWriter, err.StackTrace());

  ExpectCases({
      Both("frame", stack[0], frameWriter.received),
      Both("stack", stack, stackWriter.received),
      Both("empty stack", ex::Stack(), ""),
  });
  // The frames are the trace's own lines, after its header line.
  EXPECT_EQ(Render(err), "exception caused IndexOutOfBound: x\n" + Streamed(stack));
}

// A text builder formats as the text it holds, not as a range of characters.
TEST(OstreamFormatTest, TextBuilderFormatsAsItsText) {
  ex::TextBuilder b;
  b.append(std::string_view("ab, c"));
  EXPECT_EQ(fmt::to_string(b), "ab, c");
  // The text has 5 characters, so a width of 7 puts two spaces before it. Formatted as a range it
  // would come out as a bracketed list of quoted characters instead.
  EXPECT_EQ(fmt::format("[{:>7}]", b), "[  ab, c]");
}

TEST(OstreamFormatTest, WidthAppliesToTheWholeText) {
  const ex::Exception null;
  const ex::IndexOutOfBound record = ex::NewIndexOutOfBound("ab", false);
  std::ostringstream os;
  // A width set by setw holds for one output and must be set again for each value, while std::left
  // stays in force. Each '|' follows a value directly, so an operator that failed to use up the
  // width would pad the bar instead: "<nil>" in 7 gives two leading spaces, "ab" in 4 two trailing
  // ones.
  os << std::setw(7) << null << '|' << std::left << std::setw(4) << record << '|' << std::setw(3)
     << ex::Any(1) << '|';
  EXPECT_EQ(os.str(), "  <nil>|ab  |1  |");
  EXPECT_EQ(fmt::format("{:>7}|{:<4}|{:*^5}", null, record, ex::Any(1)), "  <nil>|ab  |**1**");

  const ex::Stack stack = ex::GetStackTrace();
  const std::string frame = fmt::format("{}", stack[0]);
  // The inner {} takes the width from the next argument. It is the frame's own length plus 2, so
  // exactly two spaces of padding are expected, whatever the frame's text is.
  EXPECT_EQ(fmt::format("{:>{}}", stack[0], frame.size() + 2), "  " + frame);
}

TEST(OstreamFormatTest, GoogleTestPrintsTheWholeTrace) {
  const ex::Exception err = ex::NewIndexOutOfBound("boom", true);
  std::string trace = Render(err);
  trace.pop_back();  // no last newline
  // The outer record has no stack of its own, so the frames in `chain` come from its cause.
  const ex::Exception caused = ex::NewRuntimeException("outer", "", false, err);
  std::string chain = Render(caused);
  chain.pop_back();

  // The handles print their trace, while a record kind passed by value prints its error text
  // alone: "v", with no header.
  struct PrintCase {
    const char* name;
    std::string printed;
    std::string want;
  } cases[] = {
      {"null", ::testing::PrintToString(ex::Exception()), "<nil>"},
      {"record with a stack", ::testing::PrintToString(err), trace},
      {"cause chain", ::testing::PrintToString(caused), chain},
      {"record kind by value: its error text",
       ::testing::PrintToString(ex::NewIndexOutOfBound("v", false)), "v"},
      {"Any", ::testing::PrintToString(ex::Any("text")), "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.printed, c.want);
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
  // header and the first frame's lead-in, which the comparison with Render's own output would not.
  EXPECT_EQ(trace.rfind("exception caused IndexOutOfBound: boom\n\tat ", 0), 0u) << trace;
}

// The macro passes only if the block produces exactly one non-fatal failure whose message contains
// the given text, so the failing comparison inside does not fail this test.
TEST(OstreamFormatTest, FailingComparisonShowsTheError) {
  // What a user's EXPECT_EQ(err, nullptr) reports: the trace, not the bytes
  // of the handle.
  EXPECT_NONFATAL_FAILURE(
      {
        const ex::Exception err = ex::NewIndexOutOfBound("lost element", true);
        EXPECT_EQ(err, nullptr);
      },
      "Which is: exception caused IndexOutOfBound: lost element\n\tat ");
}

TEST(OstreamFormatTest, OsErrorCarriesItsErrorCode) {
  struct OsCase {
    int code;
    std::errc want;
    const char* text;
  } cases[] = {
      {ENOSPC, std::errc::no_space_on_device, "write f: No space left on device"},
      {EPIPE, std::errc::broken_pipe, "write f: Broken pipe"},
      {EBADF, std::errc::bad_file_descriptor, "write f: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error text is the given prefix, a colon and a space, and the system's message for the
    // code.
    const ex::OsError e("write f", c.code);
    EXPECT_EQ(e.Error(), c.text);
    EXPECT_EQ(e.Code(), c.code);
    // This compares an error_code with a portable std::errc, which works through the category's
    // mapping. The next check therefore also pins the category itself, by address, as categories
    // are told apart by identity.
    EXPECT_EQ(e.ErrorCode(), c.want);
    EXPECT_EQ(&e.ErrorCode().category(), &std::system_category());
    EXPECT_EQ(e.ErrorCode().value(), c.code);
  }
}

}  // namespace
