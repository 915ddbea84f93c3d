/*
 * Checks how exception records are made, read, linked to causes, rendered and moved. The tests
 * make records with the package's factory functions, keep them by value or in an Exception handle,
 * and compare their accessors and their rendered trace, where each cause follows the record it
 * belongs to behind "caused by: ". Tests that spell out a whole trace ask for no stack, since
 * frame lines depend on the build. The later tests turn to lifetime and structure: moved-from
 * records, a very long cause chain, kinds that override the rendering, and handles that share a
 * record.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.hpp"
#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;
using keel::testing::IsFrameLine;
using keel::testing::Lines;
using keel::testing::Render;

namespace {

// Empty arguments fall back to defaults: an empty header to "exception caused:" (or the
// IndexOutOfBound form of it), an empty message to "index out of bound". A null message is not an
// empty one and reads "<nil>".
TEST(RecordTest, HeaderAndErrorText) {
  struct Case {
    const char* name;
    ex::Exception e;
    std::string_view header;
    std::string_view error;
  } cases[] = {
      {"empty header", ex::NewRuntimeException("m", "", false, nullptr), "exception caused:", "m"},
      {"own header", ex::NewRuntimeException("m", "mine:", false, nullptr), "mine:", "m"},
      {"empty message", ex::NewRuntimeException("", "h", false, nullptr), "h",
       "index out of bound"},
      {"null message", ex::NewRuntimeException(nullptr, "h", false, nullptr), "h", "<nil>"},
      {"number message", ex::NewRuntimeException(-12, "h", false, nullptr), "h", "-12"},
      {"error message", ex::NewRuntimeException(ex::TextError("t"), "h", false, nullptr), "h", "t"},
      {"ioob empty", ex::NewIndexOutOfBound("", false),
       "exception caused IndexOutOfBound:", "index out of bound"},
      {"ioob text", ex::NewIndexOutOfBound("test", false),
       "exception caused IndexOutOfBound:", "test"},
      {"package empty", ex::NewPackageException("", "", false),
       "exception caused:", "index out of bound"},
      {"package own header", ex::NewPackageException(5, "pkg:", false), "pkg:", "5"},
      {"predefined found", ex::ElementFound, "element found", "index out of bound"},
      {"predefined not found", ex::ElementNotFound, "element not found", "index out of bound"},
      {"predefined loop", ex::CollectionLoopFinished, "collection loop finished",
       "index out of bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ExceptionMessage() is the header, not the message passed in; the message shows through
    // Error().
    EXPECT_EQ(c.e.Record()->ExceptionMessage(), c.header);
    EXPECT_EQ(c.e.Error(), c.error);
    EXPECT_FALSE(c.e.StackTrace().has_value());
    EXPECT_FALSE(c.e.Cause());
    // Without a stack or cause the trace is exactly the header line.
    EXPECT_EQ(Render(c.e), std::string(c.header) + " " + std::string(c.error) + "\n");
  }
}

TEST(RecordTest, CollectionsRecordIsNewIndexOutOfBoundsRecord) {
  // The collections' record made in its Exception's block, without an Any
  // for the empty message the collections pass, or with any other message
  // through Any as NewIndexOutOfBound's is.
  const std::string empty, text = "t";
  // A null pointer typed as text, which must give the same record as NewIndexOutOfBound does for
  // it, apart from the bare nullptr of the case before.
  const char* noText = nullptr;
  // Passed as the first argument, it selects the form of NewRuntimeException under test here.
  constexpr ex::internal::sharedIndexOutOfBound kShared{};
  struct Case {
    const char* name;
    ex::Exception shared;
    ex::IndexOutOfBound value;
  } cases[] = {
      {"no message", ex::NewRuntimeException(kShared, false), ex::NewIndexOutOfBound("", false)},
      {"empty literal", ex::NewRuntimeException(kShared, "", false),
       ex::NewIndexOutOfBound("", false)},
      {"empty string", ex::NewRuntimeException(kShared, empty, false),
       ex::NewIndexOutOfBound(empty, false)},
      {"text literal", ex::NewRuntimeException(kShared, "t", false),
       ex::NewIndexOutOfBound("t", false)},
      {"text string", ex::NewRuntimeException(kShared, text, false),
       ex::NewIndexOutOfBound(text, false)},
      {"zero", ex::NewRuntimeException(kShared, 0, false), ex::NewIndexOutOfBound(0, false)},
      {"null", ex::NewRuntimeException(kShared, nullptr, false),
       ex::NewIndexOutOfBound(nullptr, false)},
      {"null text", ex::NewRuntimeException(kShared, noText, false),
       ex::NewIndexOutOfBound(noText, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is made through NewRuntimeException but must still be found as an
    // IndexOutOfBound.
    ASSERT_NE(c.shared.As<ex::IndexOutOfBound>(), nullptr);
    // The message is compared as well as the error text, because Error() turns an empty message
    // into "index out of bound" and so could not tell it from a message with those very words.
    EXPECT_EQ(c.shared.Record()->Message(), c.value.Message());
    EXPECT_EQ(c.shared.Error(), c.value.Error());
    EXPECT_EQ(c.shared.Record()->ExceptionMessage(), c.value.ExceptionMessage());
    EXPECT_FALSE(c.shared.StackTrace().has_value());
    EXPECT_FALSE(c.shared.Cause());
    EXPECT_EQ(Render(c.shared), Render(c.value));
  }
  // The two texts that tell the forms apart, spelled out.
  EXPECT_EQ(cases[0].shared.Error(), "index out of bound");
  // Index 5 is the "zero" case, so a case added before it moves this index. A zero is a message
  // like any other and must not be taken for an empty one.
  EXPECT_EQ(cases[5].shared.Error(), "0");
}

// The header line is the header, a space and the error text. A default-made record has an empty
// header, with no "exception caused:" put in its place, so the line begins with the space.
TEST(RecordTest, RecordNotMadeByAConstructorPrintsLeadingSpace) {
  EXPECT_EQ(Render(ex::RuntimeException()), " index out of bound\n");
}

TEST(RecordTest, CauseThatIsAnExceptionIsKeptAsItIs) {
  auto inner = ex::NewIndexOutOfBound("inner", true);
  auto pkg = ex::NewPackageException("p", "", false);
  ex::Exception handle = ex::NewRuntimeException("h", "", false, nullptr);

  // `inner` is a record by value, so its kind, text and stack are compared. The two checks after
  // it pass a shared record and a handle, where the cause must be the very same record.
  ex::RuntimeException outer1 = ex::NewRuntimeException("o", "", false, inner);
  ASSERT_NE(outer1.Cause().As<ex::IndexOutOfBound>(), nullptr);
  EXPECT_EQ(outer1.Cause().Error(), "inner");
  ASSERT_TRUE(outer1.Cause().StackTrace().has_value());
  EXPECT_EQ(*outer1.Cause().StackTrace(), *inner.StackTrace());

  // Shared records keep their identity.
  EXPECT_EQ(ex::NewRuntimeException("o", "", false, pkg).Cause().Record(), pkg);
  // Handles compare by the record they hold, not by its contents, so equality here proves that no
  // copy was made.
  EXPECT_EQ(ex::NewRuntimeException("o", "", false, handle).Cause(), handle);
}

TEST(RecordTest, CauseThatIsNoExceptionIsWrapped) {
  struct Case {
    const char* name;
    ex::Any cause;
    std::string_view error;
  } cases[] = {
      {"plain error", ex::TextError("T"), "T"},
      {"text", "why", "why"},
      {"empty text", "", "index out of bound"},
      {"number", 404, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer record has its own header and asks for a stack. The checks below show that neither
    // is passed on to the wrapper, which has the default header and no stack.
    auto r = ex::NewRuntimeException("m", "outer header:", true, c.cause);
    const auto* pkg = r.Cause().As<ex::PackageException>();
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(pkg->ExceptionMessage(), "exception caused:");
    EXPECT_EQ(pkg->Error(), c.error);
    EXPECT_FALSE(pkg->StackTrace().has_value());
    EXPECT_FALSE(pkg->Cause());
    // Err() gives back the value that was wrapped, whereas Error() above applies the fallback for
    // an empty text.
    EXPECT_EQ(pkg->Err().ToString(), c.cause.ToString());
  }
}

TEST(RecordTest, WorkedTwoLevelChainByteForByte) {
  // `b` has an empty message, so its line is its header followed by "index out of bound". Its
  // cause is a plain error, so it is wrapped in a record with the default header, which gives the
  // third line.
  auto b = ex::NewRuntimeException("", "element not found", false, ex::TextError("T"));
  auto a = ex::NewRuntimeException("test", "", false, b);
  EXPECT_EQ(Render(a),
            "exception caused: test\n"
            "caused by: element not found index out of bound\n"
            "caused by: exception caused: T\n");
}

TEST(RecordTest, WorkedTwoLevelChainWithStacks) {
  auto b = ex::NewRuntimeException("", "element not found", false, ex::TextError("T"));
  auto a = ex::NewRuntimeException("test", "", true, b);
  auto lines = Lines(Render(a));
  const std::size_t n = a.StackTrace()->size();
  ASSERT_GE(n, 2u);
  // The header line, n frame lines and two cause lines, as neither cause has a stack. With n = 5
  // that is 8 lines: frames at 1 to 5, causes at 6 and 7.
  ASSERT_EQ(lines.size(), n + 3);
  EXPECT_EQ(lines[0], "exception caused: test");
  for (std::size_t i = 1; i <= n; ++i) EXPECT_TRUE(IsFrameLine(lines[i])) << lines[i];
  // The stack starts inside the package, in the function that made the record; the caller in this
  // file comes second.
  EXPECT_NE(lines[1].find("RuntimeException.cpp("), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("RecordTest.cpp("), std::string::npos) << lines[2];
  EXPECT_EQ(lines[n + 1], "caused by: element not found index out of bound");
  EXPECT_EQ(lines[n + 2], "caused by: exception caused: T");
}

// A kind of the user's own, derived from RuntimeException.
class ParseError : public ex::RuntimeException {
 public:
  explicit ParseError(RuntimeException base) : RuntimeException(std::move(base)) {}
};

TEST(RecordTest, UserKindsDeriveFromRuntimeException) {
  // The handle keeps the derived kind, so As finds ParseError again, and gives null for
  // IndexOutOfBound, which is no base of it.
  ex::Exception e = ParseError(ex::NewRuntimeException("line 3", "parse error:", false, nullptr));
  ASSERT_NE(e.As<ParseError>(), nullptr);
  EXPECT_EQ(e.As<ex::IndexOutOfBound>(), nullptr);
  EXPECT_EQ(Render(e), "parse error: line 3\n");
  // It passes the exception test: kept as a cause, not wrapped.
  auto outer = ex::NewRuntimeException("o", "", false, e);
  EXPECT_NE(outer.Cause().As<ParseError>(), nullptr);
}

// Renders the object it is given, without putting it in a handle first. The move test needs that:
// a handle would hold a record of its own, not the moved-from one.
std::string RenderRecord(const ex::RuntimeException& r) {
  ex::TextBuilder b;
  r.BuildPrintStackTrace(b);
  return b.ToString();
}

TEST(RecordTest, MovedFromRecordStaysWhole) {
  const ex::Exception cause = ex::NewIndexOutOfBound("inner", false);
  // The 100-character message is there because a string that long is normally kept on the heap,
  // where a plain move would take it away and leave the source empty.
  struct Case {
    const char* name;
    ex::RuntimeException record;
  } cases[] = {
      {"own header", ex::NewRuntimeException("m", "own header:", false, nullptr)},
      {"own header, stack and cause", ex::NewRuntimeException("m", "own header:", true, cause)},
      {"package header", ex::NewRuntimeException("m", "", true, "why")},
      {"long message", ex::NewRuntimeException(std::string(100, 'x'), "h:", false, nullptr)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken from `c.record`, which is copied but never moved from, so it stays the reference for
    // the checks below.
    const std::string want = RenderRecord(c.record);
    ex::RuntimeException source = c.record;
    {
      ex::Exception handle = std::move(source);  // into the handle's own block
      EXPECT_EQ(Render(handle), want);
    }
    // The handle is gone: nothing that `source` reads may have gone with it.
    EXPECT_EQ(RenderRecord(source), want);  // NOLINT(bugprone-use-after-move): the point
    ex::RuntimeException assigned;
    // This is the second move out of `source`, now by assignment over a default-made record. Both
    // sides must read the same afterwards.
    assigned = std::move(source);
    EXPECT_EQ(RenderRecord(source), want);  // NOLINT(bugprone-use-after-move): the point
    EXPECT_EQ(RenderRecord(assigned), want);
    // Handles compare by identity, so the moved-from record must still refer to the same cause,
    // not to an equal copy.
    EXPECT_EQ(source.Cause(), c.record.Cause());
  }

  // A kind with a field of its own keeps it too.
  ex::PackageException pkg = *ex::NewPackageException(ex::TextError("wrapped"), "pkg:", false);
  // The wrapped error belongs to PackageException, not to the base, so the base's move alone would
  // not show whether it is kept.
  ex::PackageException moved = std::move(pkg);
  EXPECT_EQ(pkg.Err().ToString(), "wrapped");  // NOLINT(bugprone-use-after-move): the point
  EXPECT_EQ(moved.Err().ToString(), "wrapped");
  EXPECT_EQ(RenderRecord(pkg), "pkg: wrapped\n");
}

TEST(RecordTest, CauseChainOfAMillionLinks) {
  // Long enough that rendering or destroying the chain with one nested call per link would need a
  // million stack frames.
  constexpr int kLinks = 1'000'000;
  ex::Exception chain = ex::NewRuntimeException("root", "", false, nullptr);
  for (int i = 1; i < kLinks; ++i)
    chain = ex::NewRuntimeException("", "element found", false, chain);
  const ex::Exception keep = chain.Cause();  // a link someone else holds survives the unlinking

  const std::string text = Render(chain);
  std::size_t lines = 0, causedBy = 0;
  // Steps from line start to line start. The text ends in a newline, so the last find returns the
  // last index and `at` becomes text.size(), which ends the loop.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    ++lines;
    if (text.compare(at, 11, "caused by: ") == 0) ++causedBy;
  }
  // The records have no stack, so each gives one line, and only the top one lacks the "caused by:
  // " prefix.
  EXPECT_EQ(lines, static_cast<std::size_t>(kLinks));
  EXPECT_EQ(causedBy, static_cast<std::size_t>(kLinks - 1));
  EXPECT_TRUE(text.starts_with("element found index out of bound\ncaused by: element found"));
  EXPECT_TRUE(text.ends_with("\ncaused by: exception caused: root\n"));

  chain = nullptr;  // destroys the top link only: `keep` holds the rest
  ASSERT_TRUE(keep);
  // The top link held the other share in this record; a count of 1 shows that it was given up when
  // that link was destroyed.
  EXPECT_EQ(keep.Record().use_count(), 1);
  // Walks the links that are left, 999,999 of them, to show that none was cut off. They are
  // destroyed when `keep` goes out of scope at the end of the test, again a chain too long for a
  // nested call per link.
  std::size_t depth = 0;
  for (ex::Exception e = keep; e; e = e.Cause()) ++depth;
  EXPECT_EQ(depth, static_cast<std::size_t>(kLinks - 1));
}

// A kind that wraps its own rendering around the base one; each record
// closes with its own tag, so that the order of the closing lines shows.
class Bracketed : public ex::RuntimeException {
 public:
  Bracketed(RuntimeException base, char tag) : RuntimeException(std::move(base)), tag_(tag) {}
  // The base call stands between the opening and closing marks, so what follows from it, the
  // causes included, has to come before the tag.
  void BuildPrintStackTrace(ex::TextBuilder& b) const override {
    b.push_back('<');
    RuntimeException::BuildPrintStackTrace(b);
    b.push_back(tag_);
    b.push_back('>');
    b.push_back('\n');
  }

 private:
  char tag_;
};

// Plain and overriding kinds alternate from `a` to `e`, so an override is reached from a plain
// record and a plain record from an override. `d` lies inside `b`, hence "d>" before "b>".
TEST(RecordTest, OverridingKindsInAChainKeepTheirPlace) {
  auto e = ex::NewRuntimeException("e", "", false, nullptr);
  ex::Exception d = Bracketed(ex::NewRuntimeException("d", "", false, e), 'd');
  auto c = ex::NewRuntimeException("c", "", false, d);
  ex::Exception b = Bracketed(ex::NewRuntimeException("b", "", false, c), 'b');
  auto a = ex::NewRuntimeException("a", "", false, b);
  // As a rendering that recurses into each cause would put it: the inner
  // kind closes first.
  EXPECT_EQ(Render(a),
            "exception caused: a\n"
            "caused by: <exception caused: b\n"
            "caused by: exception caused: c\n"
            "caused by: <exception caused: d\n"
            "caused by: exception caused: e\n"
            "d>\n"
            "b>\n");
}

// Reading a null handle gives "<nil>" as its error text, but its trace is empty: no header line is
// printed for it.
TEST(RecordTest, NullHandleIsHarmless) {
  ex::Exception none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(none.Error(), "<nil>");
  EXPECT_FALSE(none.Cause());
  EXPECT_FALSE(none.StackTrace().has_value());
  EXPECT_EQ(Render(none), "");
}

TEST(RecordTest, CopiesShareOneImmutableRecord) {
  ex::Exception a = ex::NewIndexOutOfBound("x", true);
  ex::Exception b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Record().get(), b.Record().get());
  // A second record made from the same arguments is a different one, so it compares unequal to `a`
  // although both have the same kind and message.
  ex::Exception c = ex::NewIndexOutOfBound("x", true);
  EXPECT_NE(a, c);
}

}  // namespace
