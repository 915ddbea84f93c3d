#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

#include "keel/exceptions/Result.hpp"

namespace ex = keel::exceptions;

namespace {

// Texts that stay in the inline room, that fill it exactly, and that
// outgrow it (once, and many times over), each through every way of
// appending and every way of handing the builder on.
TEST(TextBuilderTest, KeepsEveryByteThroughGrowthCopiesAndMoves) {
  for (std::size_t n : {0, 1, 499, 500, 501, 5000}) {
    SCOPED_TRACE(n);
    std::string want;
    for (std::size_t i = 0; i < n; ++i) want.push_back(static_cast<char>('a' + i % 26));
    ex::TextBuilder b;
    for (std::size_t i = 0; i < n; i += 3) {
      if (i % 2 == 0) {
        b.append(std::string_view(want).substr(i, 3));
      } else {
        for (char c : std::string_view(want).substr(i, 3)) b.push_back(c);
      }
    }
    ASSERT_EQ(b.ToString(), want);
    ASSERT_GE(b.capacity(), n);

    ex::TextBuilder copy = b;
    ex::TextBuilder moved = std::move(b);
    EXPECT_EQ(copy.View(), want);
    EXPECT_EQ(moved.View(), want);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from builder is empty
    b.append("reused");
    EXPECT_EQ(b.View(), "reused");

    ex::TextBuilder assigned;
    assigned.append("old");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.View(), want);
    assigned = copy;
    EXPECT_EQ(assigned.View(), want);
    assigned.resize(n / 2);
    EXPECT_EQ(assigned.View(), want.substr(0, n / 2));
  }
}

TEST(TextBuilderTest, TakesFormattedOutput) {
  ex::TextBuilder b;
  b.append("n=");
  fmt::format_to(std::back_inserter(b), "{:>6}|{}", 42, std::string(600, 'x'));
  EXPECT_EQ(b.ToString(), "n=    42|" + std::string(600, 'x'));
}

}  // namespace
