#include <fmt/format.h>
#include <fmt/ranges.h>  // its range formatter must not claim keel's collections
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "keel/collections/ArrayList.hpp"
#include "keel/collections/Collection.hpp"
#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/Iterable.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/lang/Lang.hpp"

namespace {

namespace ex = keel::exceptions;
using keel::collections::Iterable;
using keel::collections::String;
using keel::lang::Int;

// One element of a scripted walk: either `value`, or a Next() that fails
// after HasNext() said yes (an element that vanished, as in a concurrent
// collection).
struct Step {
  Int value;
  bool fails = false;
};

constexpr Step kVanished{0, true};

// An Iterable that plays back a fixed script and counts every call the
// rendering makes on it.
class ScriptedIterable : public Iterable<Int> {
 public:
  struct Calls {
    int iterator = 0;
    int hasNext = 0;
    int next = 0;
  };

  explicit ScriptedIterable(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::unique_ptr<keel::collections::Iterator<Int>> Iterator() const override {
    ++calls_.iterator;
    return std::make_unique<scriptedIterator>(steps_, calls_);
  }

  const Calls& calls() const { return calls_; }

 private:
  class scriptedIterator : public keel::collections::Iterator<Int> {
   public:
    scriptedIterator(const std::vector<Step>& steps, Calls& calls) : steps_(steps), calls_(calls) {}

    bool HasNext() override {
      ++calls_.hasNext;
      return index_ < steps_.size();
    }

    ex::Result<Int> Next() override {
      ++calls_.next;
      if (index_ >= steps_.size())
        return {keel::lang::Nil<Int>(), ex::NewIndexOutOfBound("", false)};
      const Step& step = steps_[index_++];
      if (step.fails) return {keel::lang::Nil<Int>(), ex::NewIndexOutOfBound("", false)};
      return {step.value, nullptr};
    }

   private:
    const std::vector<Step>& steps_;
    Calls& calls_;
    std::size_t index_ = 0;
  };

  std::vector<Step> steps_;
  mutable Calls calls_;
};

TEST(CollectionStringTest, RendersEveryWalk) {
  constexpr Int kMin = std::numeric_limits<Int>::min();
  constexpr Int kMax = std::numeric_limits<Int>::max();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
  } cases[] = {
      {"empty", {}, "[]"},
      {"one element", {{7}}, "[7]"},
      {"three in order", {{1}, {2}, {3}}, "[1, 2, 3]"},
      {"negative", {{-5}}, "[-5]"},
      {"zero", {{0}}, "[0]"},
      {"extremes: plain digits, no grouping",
       {{kMin}, {kMax}},
       "[-9223372036854775808, 9223372036854775807]"},
      {"failed Next in the middle", {{1}, kVanished, {3}}, "[1, 0, 3]"},
      {"failed Next first", {kVanished, {2}}, "[0, 2]"},
      {"failed Next last", {{1}, kVanished}, "[1, 0]"},
      {"only a failed Next", {kVanished}, "[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIterable iterable(c.steps);
    const int n = static_cast<int>(c.steps.size());

    EXPECT_EQ(String(iterable), c.want);
    EXPECT_EQ(iterable.calls().iterator, 1);
    EXPECT_EQ(iterable.calls().hasNext, n + 1);
    EXPECT_EQ(iterable.calls().next, n);

    // A second rendering walks a new iterator and gives the same text.
    EXPECT_EQ(String(iterable), c.want);
    EXPECT_EQ(iterable.calls().iterator, 2);
    EXPECT_EQ(iterable.calls().hasNext, 2 * (n + 1));
    EXPECT_EQ(iterable.calls().next, 2 * n);
  }
}

// Each collection kind, formatted by {fmt} and streamed: both read as its
// String(), never as fmt's range rendering (which quotes texts).
TEST(CollectionStringTest, FmtAndStreamsRenderAsString) {
  auto strings = keel::collections::NewArrayListByCapacity<std::string>(3);
  ASSERT_FALSE(strings->Add("a b"));
  ASSERT_FALSE(strings->Add(""));
  auto ints = keel::collections::NewArrayListByCapacity<Int>(2);
  ASSERT_FALSE(ints->Add(-1));
  auto queue = keel::collections::NewConcurrentLinkedQueue<Int>();
  for (Int i = 1; i <= 3; ++i) (void)queue->Push(i);
  const ScriptedIterable scripted({{4}, kVanished});
  const auto empty = keel::collections::NewArrayListByCapacity<Int>(0);

  struct Case {
    const char* name;
    std::string formatted;
    std::string streamed;
    std::string want;
  };
  auto of = [](const char* name, const auto& c, std::string want) {
    std::ostringstream os;
    os << c;
    return Case{name, fmt::format("{}", c), os.str(), std::move(want)};
  };
  const Case cases[] = {
      of("list of texts", *strings, "[a b, ]"),
      of("list of Int", *ints, "[-1]"),
      of("list by value", keel::collections::ArrayList<Int>(*ints), "[-1]"),
      of("empty list", *empty, "[]"),
      of("queue", *queue, "[1, 2, 3]"),
      of("an Iterable of the user's own", scripted, "[4, 0]"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.formatted, c.want);
    EXPECT_EQ(c.streamed, c.want);
  }
  EXPECT_EQ(fmt::format("{}", *strings), strings->String());
  EXPECT_EQ(fmt::format("{}", *queue), queue->String());

  // fmt's and streams' width apply to the whole rendering.
  EXPECT_EQ(fmt::format("{:>6}|{:-<5}", *ints, *empty), "  [-1]|[]---");
  std::ostringstream os;
  os << std::setw(6) << *ints << '|';
  EXPECT_EQ(os.str(), "  [-1]|");
  // Other ranges keep fmt's rendering.
  EXPECT_EQ(fmt::format("{}", std::vector<std::string>{"a b"}), "[\"a b\"]");
}

}  // namespace
