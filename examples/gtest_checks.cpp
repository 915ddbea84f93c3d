// GoogleTest checks of keel errors with the matchers of keel::testing
// (keel/testing/Matchers.hpp): IsOk(), IsKind<Kind>() and HasMessage(...)
// take an Exception or a Result, and a failure names the error by its kind
// and header line. Plain checks work too: an Exception compares with nullptr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <keel/collections/ArrayList.hpp>
#include <keel/exceptions/Exception.hpp>
#include <keel/testing/Matchers.hpp>

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;
using keel::testing::HasMessage;
using keel::testing::IsKind;
using keel::testing::IsOk;

TEST(ArrayListChecks, AddWithinCapacitySucceeds) {
  auto list = coll::NewArrayListByCapacity<Int>(2);
  EXPECT_THAT(list->Add(1), IsOk());
  auto got = list->Get(0);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got.value, 1);
}

TEST(ArrayListChecks, AGetPastTheEndFailsWithIndexOutOfBound) {
  auto list = coll::NewArrayListByCapacity<Int>(2);
  auto [v, err] = list->Get(5);
  EXPECT_THAT(err, IsKind<ex::IndexOutOfBound>());
  EXPECT_THAT(err, HasMessage("index out of bound"));
  EXPECT_TRUE(err.StackTrace().has_value());  // captured where it failed
  EXPECT_EQ(v, 0);
}

TEST(ExceptionChecks, ACauseIsKeptAndNamed) {
  ex::Exception cause = ex::NewIndexOutOfBound("block 7", false);
  ex::Exception err = ex::NewRuntimeException("cannot load", "config error:", false, cause);
  EXPECT_THAT(err, HasMessage(::testing::StartsWith("cannot")));
  EXPECT_THAT(err, ::testing::Not(IsKind<ex::IndexOutOfBound>()));  // the outer record is not one
  EXPECT_EQ(err.Cause(), cause);                                    // the same record, shared
  EXPECT_THAT(err.Cause(), HasMessage("block 7"));
}
