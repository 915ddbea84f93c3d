/*
 * Checks the gMock matchers IsOk, IsKind and HasMessage on two sides: which errors they accept,
 * and what text they give to a reader of a failed test. Small factory functions build the sample
 * errors, and tables pair these with the expected verdict, description or explanation. The last
 * test captures real EXPECT_THAT failures and reads their messages. Expected strings repeat the
 * factories' texts and the qualified names of the kinds, so a change to either must be carried
 * into the tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "keel/exceptions/Exception.hpp"
#include "keel/testing/Matchers.hpp"

namespace ex = keel::exceptions;
using keel::testing::HasMessage;
using keel::testing::IsKind;
using keel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fixture {
// A kind of the user's own, derived as RuntimeException.hpp shows.
class ParseError : public ex::RuntimeException {
 public:
  // Copies an already built RuntimeException, so the text and header come from NewRuntimeException
  // and this type adds only its kind.
  explicit ParseError(const RuntimeException& base) : RuntimeException(base) {}
};
}  // namespace fixture

namespace {

// The tables depend on this exact text: the SizeIs row expects its length, 9, and other rows
// compare it whole.
ex::Exception DiskFull(bool stack = false) {
  return ex::NewRuntimeException("disk full", "", stack, nullptr);
}
ex::Exception OutOfBound() { return ex::NewIndexOutOfBound("", false); }
// "parse error:" leads the header line, so the explanation for this error ends in "parse error:
// bad token".
ex::Exception BadToken() {
  return fixture::ParseError(ex::NewRuntimeException("bad token", "parse error:", false, nullptr));
}

// What each matcher says of each error, given as an Exception and as a
// Result (whose value the matchers never look at).
TEST(MatchersTest, EachMatcherTellsEachErrorApart) {
  // The flags are the expected verdicts, one per matcher. Rows fill them by position, so a new
  // flag must go in the same place in each row.
  struct Case {
    const char* name;
    ex::Exception err;
    bool ok, outOfBound, runtime, parse, diskFullText, textHasBound;
  };
  // IsKind accepts derived kinds too: IndexOutOfBound and the user kind both expect true under
  // runtime. The "caused" row has an OutOfBound cause yet expects false for outOfBound and
  // textHasBound, since neither IsKind nor HasMessage looks into causes.
  const Case cases[] = {
      {"null", nullptr, true, false, false, false, false, false},
      {"RuntimeException", DiskFull(), false, false, true, false, true, false},
      {"IndexOutOfBound", OutOfBound(), false, true, true, false, false, true},
      {"user kind", BadToken(), false, false, true, true, false, false},
      {"caused", ex::NewRuntimeException("disk full", "", false, OutOfBound()), false, false, true,
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ex::Result<int> result{7, c.err};
    // Generic, so that the same checks compile once for an Exception and once for a Result<int>,
    // which proves the matchers work with both types.
    const auto check = [&](const auto& value) {
      EXPECT_EQ(::testing::Matches(IsOk())(value), c.ok);
      EXPECT_EQ(::testing::Matches(IsKind<ex::IndexOutOfBound>())(value), c.outOfBound);
      EXPECT_EQ(::testing::Matches(IsKind<ex::RuntimeException>())(value), c.runtime);
      EXPECT_EQ(::testing::Matches(IsKind<fixture::ParseError>())(value), c.parse);
      // The expected text is given as a literal here and as a std::string below; both forms must
      // compile and agree.
      EXPECT_EQ(::testing::Matches(HasMessage("disk full"))(value), c.diskFullText);
      EXPECT_EQ(::testing::Matches(HasMessage(std::string("disk full")))(value), c.diskFullText);
      EXPECT_EQ(::testing::Matches(HasMessage(HasSubstr("bound")))(value), c.textHasBound);
      // Negated, a matcher says the opposite, null included.
      EXPECT_EQ(::testing::Matches(Not(HasMessage(HasSubstr("bound"))))(value), !c.textHasBound);
    };
    check(c.err);
    check(result);
  }
}

// A null Exception reads "<nil>" as its error text, yet it is no error.
TEST(MatchersTest, HasMessageNeverMatchesANullException) {
  EXPECT_THAT(ex::Exception(), Not(HasMessage("<nil>")));
  // The wildcard accepts any text, so only the null check can make this match fail. The next line
  // shows that the wildcard does match once there is an error.
  EXPECT_THAT(ex::Exception(), Not(HasMessage(::testing::_)));
  EXPECT_THAT(DiskFull(), HasMessage(::testing::_));
}

// A record given as it is converts to an Exception for the match.
TEST(MatchersTest, MatchARecordDirectly) {
  EXPECT_THAT(ex::NewIndexOutOfBound("", false), IsKind<ex::IndexOutOfBound>());
  EXPECT_THAT(ex::NewIndexOutOfBound("", false), HasMessage("index out of bound"));
  // Kinds match in one direction only: a plain RuntimeException isn't an IndexOutOfBound, though
  // the reverse holds.
  EXPECT_THAT(ex::NewRuntimeException("x", "", false, nullptr), Not(IsKind<ex::IndexOutOfBound>()));
}

TEST(MatchersTest, DescriptionsSayWhatIsExpected) {
  // The matcher functions return different types; converting each to one Matcher type lets them
  // share an array.
  struct Case {
    ::testing::Matcher<const ex::Exception&> matcher;
    const char* description;
    const char* negation;
  };
  const Case cases[] = {
      {IsOk(), "is OK (a null Exception)", "is an error (a non-null Exception)"},
      {IsKind<ex::IndexOutOfBound>(), "is an error of kind keel::exceptions::IndexOutOfBound",
       "is OK or an error of another kind than keel::exceptions::IndexOutOfBound"},
      {HasMessage("disk full"), "is an error whose error text is equal to \"disk full\"",
       "is OK or an error whose error text isn't equal to \"disk full\""},
      {HasMessage(HasSubstr("disk")), "is an error whose error text has substring \"disk\"",
       "is OK or an error whose error text has no substring \"disk\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(::testing::DescribeMatcher<const ex::Exception&>(c.matcher), c.description);
    // The second argument, true, asks for the negated description, the one shown when the matcher
    // is wrapped in Not.
    EXPECT_EQ(::testing::DescribeMatcher<const ex::Exception&>(c.matcher, true), c.negation);
  }
}

// Returns only what the matcher writes to the listener. The verdict is dropped, so a row here
// doesn't say whether the error matched.
std::string Explain(const ::testing::Matcher<const ex::Exception&>& m, const ex::Exception& e) {
  ::testing::StringMatchResultListener listener;
  m.MatchAndExplain(e, &listener);
  return listener.str();
}

// An explanation names the error by its kind and header line: neither its
// frames nor its causes.
TEST(MatchersTest, ExplanationsNameTheErrorByItsHeaderLine) {
  // Carries both a stack trace and a cause, the two things an explanation must leave out.
  const ex::Exception traced = ex::NewRuntimeException("disk full", "", true, OutOfBound());
  // Without a captured trace, the rows below would pass without proving that frames are left out,
  // so the test stops here.
  ASSERT_TRUE(traced.StackTrace().has_value());
  struct Case {
    ::testing::Matcher<const ex::Exception&> matcher;
    ex::Exception err;
    const char* explanation;
  };
  const Case cases[] = {
      {IsOk(), traced,
       "which is a keel::exceptions::RuntimeException: exception caused: disk full"},
      {IsOk(), nullptr, ""},
      {IsKind<ex::IndexOutOfBound>(), traced,
       "which is a keel::exceptions::RuntimeException: exception caused: disk full"},
      {IsKind<ex::IndexOutOfBound>(), nullptr, "which is OK (a null Exception)"},
      {IsKind<fixture::ParseError>(), BadToken(),
       "which is a fixture::ParseError: parse error: bad token"},
      {HasMessage("disk"), nullptr, "which is OK (a null Exception)"},
      {HasMessage("disk"), OutOfBound(),
       "which is a keel::exceptions::IndexOutOfBound: exception caused IndexOutOfBound: index out "
       "of bound"},
      // The inner matcher's own explanation follows.
      {HasMessage(::testing::SizeIs(4)), DiskFull(),
       "which is a keel::exceptions::RuntimeException: exception caused: disk full, whose error "
       "text whose size 9 doesn't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::DescribeMatcher<const ex::Exception&>(c.matcher));
    // Compares the whole text, so a stray frame or cause after the header line would fail the row.
    EXPECT_EQ(Explain(c.matcher, c.err), c.explanation);
  }
}

// The failure of an EXPECT_THAT, as a test run shows it: the expectation,
// then the error by its header line.
TEST(MatchersTest, AFailedExpectationShowsTheExpectationAndTheError) {
  const ex::Result<int> result{0, OutOfBound()};
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // These three fail on purpose. The reporter stores the failures in the array instead of
    // failing this test, and its destructor ends the capture at the closing brace, so the
    // assertions after it count as usual.
    EXPECT_THAT(DiskFull(), IsOk());
    EXPECT_THAT(result, HasMessage(HasSubstr("disk")));
    EXPECT_THAT(result, IsOk());
  }
  // Must be an ASSERT: the lines below index the array, and GetTestPartResult aborts the program
  // on an index out of range.
  ASSERT_EQ(failures.size(), 3);
  // Results keep the order of the expectations above: 0 is DiskFull with IsOk, 1 and 2 are the
  // Result. The newline in the expected text pins the end of the description.
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              ::testing::AllOf(
                  HasSubstr("Expected: is OK (a null Exception)\n"),
                  HasSubstr("which is a keel::exceptions::RuntimeException: exception caused: disk "
                            "full")));
  EXPECT_THAT(
      failures.GetTestPartResult(1).message(),
      ::testing::AllOf(HasSubstr("Expected: is an error whose error text has substring \"disk\"\n"),
                       HasSubstr("which is a keel::exceptions::IndexOutOfBound: exception caused "
                                 "IndexOutOfBound: index out of bound")));
  EXPECT_THAT(failures.GetTestPartResult(2).message(),
              HasSubstr("which is a keel::exceptions::IndexOutOfBound: exception caused "
                        "IndexOutOfBound: index out of bound"));
}

}  // namespace
