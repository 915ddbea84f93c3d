// Built as C++23 against an installed keel; prints "cxx23 consumer ok" when
// every check passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <iostream>
#include <string>

#include "keel/exceptions/Exception.hpp"
#include "keel/testing/Matchers.hpp"

namespace ex = keel::exceptions;
using keel::testing::HasMessage;
using keel::testing::IsKind;
using keel::testing::IsOk;

namespace {

TEST(Cxx23Consumer, ResultsAndExpectedConvertBothWays) {
  const ex::Exception err = ex::NewIndexOutOfBound("", true);
  const std::expected<std::string, ex::Exception> failed =
      ToExpected(ex::Result<std::string>{"x", err});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), IsKind<ex::IndexOutOfBound>());
  EXPECT_THAT(FromExpected(failed), HasMessage("index out of bound"));

  EXPECT_EQ(ToExpected(ex::Result<int>{5, nullptr}), 5);
  EXPECT_THAT(FromExpected(std::expected<int, ex::Exception>(5)), IsOk());

  // The record the library makes for an unexpected null Exception.
  const ex::Result<int> null =
      FromExpected(std::expected<int, ex::Exception>(std::unexpected(nullptr)));
  EXPECT_THAT(null, IsKind<ex::RuntimeException>());
  EXPECT_THAT(null, HasMessage(testing::HasSubstr("null Exception")));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  std::cout << "cxx23 consumer ok\n";
  return 0;
}
