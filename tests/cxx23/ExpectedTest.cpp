#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "keel/collections/ArrayList.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/testing/Matchers.hpp"

#if !defined(__cpp_lib_expected)
#error "this test is built only where <expected> is there"
#endif

namespace ex = keel::exceptions;
using keel::testing::HasMessage;
using keel::testing::IsKind;
using keel::testing::IsOk;

namespace {

ex::Exception DiskFull() { return ex::NewRuntimeException("disk full", "", false, nullptr); }

// A null error gives the value; any other error gives std::unexpected of that
// very record, whatever value came with it.
TEST(ExpectedTest, ToExpectedKeepsTheValueOnlyOnSuccess) {
  const ex::Exception err = DiskFull();
  struct Case {
    ex::Result<std::string> result;
    bool hasValue;
  };
  const Case cases[] = {
      {{"seven", nullptr}, true},
      {{"", nullptr}, true},
      {{"seven", err}, false},
      {{"", err}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.value);
    const std::expected<std::string, ex::Exception> e = ToExpected(c.result);
    ASSERT_EQ(e.has_value(), c.hasValue);
    if (c.hasValue) {
      EXPECT_EQ(*e, c.result.value);
    } else {
      EXPECT_EQ(e.error(), err);  // the same record, not a copy
    }
  }
}

TEST(ExpectedTest, FromExpectedGivesTheValueOrTheZeroValueWithTheError) {
  const ex::Exception err = DiskFull();

  const ex::Result<int> ok = FromExpected(std::expected<int, ex::Exception>(7));
  EXPECT_EQ(ok.value, 7);
  EXPECT_THAT(ok, IsOk());

  const ex::Result<int> failed =
      FromExpected(std::expected<int, ex::Exception>(std::unexpected(err)));
  EXPECT_EQ(failed.value, 0);
  EXPECT_EQ(failed.err, err);
}

// An unexpected null Exception says "failed" without saying how: it stays a
// failure, with a record of its own that says so and where.
TEST(ExpectedTest, AnUnexpectedNullExceptionStaysAFailure) {
  const ex::Result<std::string> r =
      FromExpected(std::expected<std::string, ex::Exception>(std::unexpected(ex::Exception())));
  EXPECT_EQ(r.value, "");
  ASSERT_THAT(r, IsKind<ex::RuntimeException>());
  EXPECT_THAT(r, HasMessage("std::expected held a null Exception as its error"));
  EXPECT_EQ(r.err.Record()->ExceptionMessage(), ex::kDefaultExceptionMessage);
  ASSERT_TRUE(r.err.StackTrace().has_value());
  EXPECT_FALSE(r.err.StackTrace()->empty());
  EXPECT_EQ(r.err.Cause(), nullptr);
}

// Move-only values pass through both ways without a copy.
TEST(ExpectedTest, ConversionsMoveTheValue) {
  auto owned = std::make_unique<int>(42);
  int* const at = owned.get();
  std::expected<std::unique_ptr<int>, ex::Exception> e =
      ToExpected(ex::Result<std::unique_ptr<int>>{std::move(owned), nullptr});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get(), at);
  ex::Result<std::unique_ptr<int>> back = FromExpected(std::move(e));
  EXPECT_EQ(back.value.get(), at);
  EXPECT_THAT(back, IsOk());
}

// A collection's failure, through std::expected and back.
TEST(ExpectedTest, ACollectionsFailureRoundTrips) {
  auto list = keel::collections::NewArrayListByCapacity<int>(4);
  const ex::Result<int> got = list->Get(0);
  const std::expected<int, ex::Exception> e = ToExpected(got);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error(), IsKind<ex::IndexOutOfBound>());
  const ex::Result<int> back = FromExpected(e);
  EXPECT_EQ(back.err, got.err);
  EXPECT_EQ(back.value, 0);
}

// Try's Result<Any>: an Any converts from almost anything, std::expected
// among them, so the conversions must not wrap one in the other.
TEST(ExpectedTest, TrysResultsConvertLikeAnyOther) {
  const ex::Result<ex::Any> caught = ex::Try([]() -> ex::Result<ex::Any> { ex::Panic("test"); },
                                             [](ex::Any value) -> ex::Result<ex::Any> {
                                               return {value, DiskFull()};
                                             });
  const std::expected<ex::Any, ex::Exception> failed = ToExpected(caught);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), caught.err);

  const std::expected<ex::Any, ex::Exception> ok =
      ToExpected(ex::Result<ex::Any>{ex::Any(std::string("seven")), nullptr});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ToString(), "seven");
  const ex::Result<ex::Any> back = FromExpected(ok);
  EXPECT_EQ(back.value.ToString(), "seven");
  EXPECT_THAT(back, IsOk());
}

}  // namespace
