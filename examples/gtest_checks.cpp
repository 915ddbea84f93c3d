// GoogleTest checks of keel errors: an Exception compares with nullptr, its
// kind is found with As<Kind>(), and its text with Error(). A failing
// EXPECT_EQ(err, nullptr) prints the error's whole trace.
#include <gtest/gtest.h>

#include <keel/collections/ArrayList.hpp>
#include <keel/exceptions/Exception.hpp>

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;

TEST(ArrayListChecks, AddWithinCapacitySucceeds) {
  auto list = coll::NewArrayListByCapacity<Int>(2);
  EXPECT_EQ(list->Add(1), nullptr);
  auto [v, err] = list->Get(0);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(v, 1);
}

TEST(ArrayListChecks, AGetPastTheEndFailsWithIndexOutOfBound) {
  auto list = coll::NewArrayListByCapacity<Int>(2);
  auto [v, err] = list->Get(5);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.As<ex::IndexOutOfBound>(), nullptr);
  EXPECT_EQ(err.Error(), "index out of bound");
  EXPECT_TRUE(err.StackTrace().has_value());  // captured where it failed
  EXPECT_EQ(v, 0);
}

TEST(ExceptionChecks, ACauseIsKeptAndNamed) {
  ex::Exception cause = ex::NewIndexOutOfBound("block 7", false);
  ex::Exception err = ex::NewRuntimeException("cannot load", "config error:", false, cause);
  EXPECT_EQ(err.Error(), "cannot load");
  EXPECT_EQ(err.As<ex::IndexOutOfBound>(), nullptr);  // the outer record is not one
  EXPECT_EQ(err.Cause(), cause);                      // the same record, shared
  EXPECT_EQ(err.Cause().Error(), "block 7");
}
