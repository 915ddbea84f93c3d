/*
 * Exercises ArrayList<Int> as a list of fixed capacity, where copies of a list share one storage
 * but each counts its own elements in use. Lists are built through Add by listOf, or by watched
 * when a test must also see the storage beyond the elements in use. Most operations run from
 * tables of cases, each on a list built anew, so one case cannot disturb the next. Failures go to
 * expectOutOfBound or expectNotFound, which tell the two kinds apart by record type, message and
 * captured stack. The later tests cover what follows from the sharing: iterators, sublists,
 * windows, copies and standard range algorithms.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/collections/ArrayList.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/lang/Lang.hpp"

namespace {

namespace ex = keel::exceptions;
using keel::collections::ArrayList;
using keel::collections::Iterable;
using keel::collections::NewArrayListByCapacity;
using keel::lang::Int;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The largest index a caller can pass. Adding 1 to it wraps to 0, so a bounds check of the form
// index + 1 <= used would accept it; the range tests include it for that reason.
constexpr std::uint32_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

// Checked when compiling: a list that stops being contiguous or sized breaks the build before a
// test runs. The const forms are checked separately because they depend on begin and end being
// callable on a const list.
static_assert(std::ranges::contiguous_range<ArrayList<Int>>);
static_assert(std::ranges::sized_range<ArrayList<Int>>);
static_assert(std::ranges::contiguous_range<const ArrayList<Int>>);
static_assert(std::ranges::sized_range<const ArrayList<Int>>);
static_assert(std::is_same_v<std::ranges::range_value_t<ArrayList<Int>>, Int>);

// Builds a list of capacity `cap` by adding the elements in order. With more elements than `cap`
// the surplus Adds fail; each is reported, but the short list is still returned, since the fatal
// gtest macros work only in functions returning void.
std::shared_ptr<ArrayList<Int>> listOf(std::uint32_t cap, std::initializer_list<Int> elements) {
  auto list = NewArrayListByCapacity<Int>(cap);
  for (Int e : elements) {
    if (ex::Exception err = list->Add(e)) {
      ADD_FAILURE() << "setup: Add(" << e << ") failed: " << err.Error();
    }
  }
  return list;
}

// Every element an iterator gives until HasNext() says no.
std::vector<Int> drain(keel::collections::Iterator<Int>& it) {
  std::vector<Int> got;
  while (it.HasNext()) {
    // A failed Next() is reported and its value still collected, so the zero value shows up in the
    // result. The loop ends only through HasNext(): an iterator that fails without moving while
    // HasNext() stays true would never leave it.
    auto [value, err] = it.Next();
    EXPECT_FALSE(err) << "Next() after HasNext() failed: " << err.Error();
    got.push_back(value);
  }
  return got;
}

// A list holding `elements` in a storage of `cap`, and a record of the same
// storage that sees all `cap` positions, in use or not: it shows whether an
// operation wrote where it should not.
struct Watched {
  std::shared_ptr<ArrayList<Int>> list;
  // Copied while the list was full, so its own count stays at `cap` however the list shrinks or
  // grows later.
  ArrayList<Int> storage;
};

// For cap 5 and {1, 2, 3}: two zeros fill the list to 5, the copy is taken, then RemoveAt(4) and
// RemoveAt(3) bring the list back to [1, 2, 3] while the copy reads [1, 2, 3, 0, 0].
Watched watched(std::uint32_t cap, std::initializer_list<Int> elements) {
  auto list = listOf(cap, elements);
  while (list->Size() < cap) (void)list->Add(0);
  // Must come between filling and shrinking: a copy keeps the count it was made with, so one taken
  // earlier or later would not see the free positions.
  ArrayList<Int> storage = *list;
  while (list->Size() > elements.size()) (void)list->RemoveAt(list->Size() - 1);
  return {list, storage};
}

// A failure of a position or of room: a new IndexOutOfBound whose stack was
// captured inside the list's code.
void expectOutOfBound(const ex::Exception& err) {
  // A failed ASSERT leaves only this helper, not the test that called it. It stops the lines below
  // from inspecting an exception that holds no failure.
  ASSERT_TRUE(err) << "expected an IndexOutOfBound, got success";
  EXPECT_NE(err.As<ex::IndexOutOfBound>(), nullptr) << "another kind: " << err.Error();
  const auto& trace = err.StackTrace();
  ASSERT_TRUE(trace.has_value()) << "no stack captured";
  // Any frame may match, because the capturing code itself can sit above the list's frames. Only
  // the end of the path is compared, so the directory the sources were built from does not matter.
  EXPECT_TRUE(std::ranges::any_of(*trace, [](const ex::StackTrace& frame) {
    return frame.File().ends_with("keel/collections/ArrayList.hpp");
  })) << "no frame inside ArrayList.hpp";
}

// An element that is not there: the predefined ElementNotFound, no stack.
void expectNotFound(const ex::Exception& err) {
  ASSERT_TRUE(err) << "expected ElementNotFound, got success";
  // Compares the message with that of the predefined record; together with the absent stack this
  // separates it from a failure of position or room.
  EXPECT_EQ(err.Record()->ExceptionMessage(), ex::ElementNotFound.ExceptionMessage());
  EXPECT_FALSE(err.StackTrace().has_value());
}

TEST(ArrayListTest, NewListIsEmptyWhateverItsCapacity) {
  for (std::uint32_t cap : {0u, 1u, 10000u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << cap);
    auto list = NewArrayListByCapacity<Int>(cap);
    EXPECT_EQ(list->Capacity(), cap);
    EXPECT_EQ(list->Size(), 0u);
    EXPECT_TRUE(list->IsEmpty());
    EXPECT_EQ(list->begin(), list->end());
    EXPECT_EQ(list->String(), "[]");
    EXPECT_FALSE(list->Iterator()->HasNext());
    EXPECT_FALSE(list->MutableIterator()->HasNext());
    // Half the capacity is inside the storage but not in use, and `cap` is just past it. For
    // capacity 0 the first three indexes are all 0, which only repeats a check.
    for (std::uint32_t index : {0u, cap / 2, cap, kMaxIndex}) {
      SCOPED_TRACE(testing::Message() << "Get(" << index << ")");
      auto [value, err] = list->Get(index);
      EXPECT_EQ(value, 0);
      expectOutOfBound(err);
    }
  }
}

TEST(ArrayListTest, CapacityIsExactlyTheStorageLength) {
  for (std::uint32_t cap : {0u, 1u, 10000u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << cap);
    auto list = NewArrayListByCapacity<Int>(cap);
    for (std::uint32_t i = 0; i < cap; ++i) {
      if (ex::Exception err = list->Add(static_cast<Int>(i))) {
        FAIL() << "Add #" << i << ": " << err.Error();
      }
    }
    // The storage is full here, so one more Add must fail, and the size checked next shows it was
    // not counted.
    expectOutOfBound(list->Add(-1));
    EXPECT_EQ(list->Size(), cap);
    // With capacity 0, cap - 1 would wrap to the largest index and there is no last element to
    // read.
    if (cap > 0) {
      EXPECT_EQ(list->Get(cap - 1).value, static_cast<Int>(cap - 1));
    }
  }
}

TEST(ArrayListTest, GetSucceedsExactlyBelowUsed) {
  auto list = listOf(5, {10, 20, 30});
  struct Case {
    std::uint32_t index;
    bool ok;
    // Refused indexes expect 0, the zero value returned beside the exception.
    Int want;
  } cases[] = {
      {0, true, 10},         {2, true, 30},  // used - 1: the last element
      {3, false, 0},                         // used: inside the storage, not in use
      {4, false, 0},                         // the storage's last position
      {5, false, 0},                         // the storage's length
      {kMaxIndex, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Get(" << c.index << ")");
    auto [value, err] = list->Get(c.index);
    EXPECT_EQ(value, c.want);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Error();
    } else {
      expectOutOfBound(err);
    }
  }
}

TEST(ArrayListTest, FailuresAreFreshRecords) {
  auto list = listOf(2, {1});
  // Index 1 equals the number of elements in use, so it fails even though the storage has a second
  // position.
  ex::Exception first = list->Get(1).err;
  ex::Exception second = list->Get(1).err;
  ASSERT_TRUE(first);
  // Both calls fail in the same way, so this holds only if == compares the records themselves and
  // not their texts.
  EXPECT_FALSE(first == second) << "two failures share one record";
}

// Every failing operation, on a list [1, 2, 3]: it reports the failure and
// leaves the list as it was.
TEST(ArrayListTest, FailuresLeaveTheListUnchanged) {
  enum Kind { kOutOfBound, kNotFound };
  using Op = std::function<ex::Exception(ArrayList<Int>&)>;
  struct Case {
    const char* name;
    std::uint32_t cap;
    Op op;
    // Selects the checker: kOutOfBound expects a captured stack, kNotFound expects none.
    Kind kind;
  } cases[] = {
      // A full storage.
      {"Add when full", 3, [](auto& l) { return l.Add(4); }, kOutOfBound},
      {"AddAtIndex(0) when full", 3, [](auto& l) { return l.AddAtIndex(0, 4); }, kOutOfBound},
      {"AddAtIndex(used) when full", 3, [](auto& l) { return l.AddAtIndex(3, 4); }, kOutOfBound},
      {"AddAll of one when full", 3, [](auto& l) { return l.AddAll(*listOf(1, {4})); },
       kOutOfBound},
      {"AddAll one more than the room", 5,
       [](auto& l) {
         // Two positions are free and three elements come in. The whole call must fail, without
         // adding the two that would fit.
         return l.AddAll(*listOf(3, {4, 5, 6}));
       },
       kOutOfBound},
      {"AddAll of itself without the room", 5, [](auto& l) { return l.AddAll(l); }, kOutOfBound},
      // Positions out of range (the storage has room: only `used` counts).
      {"Set(used)", 5,
       [](auto& l) {
         auto [old, err] = l.Set(3, 9);
         EXPECT_EQ(old, 0);
         return err;
       },
       kOutOfBound},
      {"Set(UINT32_MAX)", 5, [](auto& l) { return l.Set(kMaxIndex, 9).err; }, kOutOfBound},
      {"RemoveAt(used)", 5,
       [](auto& l) {
         auto [removed, err] = l.RemoveAt(3);
         EXPECT_EQ(removed, 0);
         return err;
       },
       kOutOfBound},
      {"RemoveAt(UINT32_MAX)", 5, [](auto& l) { return l.RemoveAt(kMaxIndex).err; }, kOutOfBound},
      {"AddAtIndex(used + 1)", 5, [](auto& l) { return l.AddAtIndex(4, 9); }, kOutOfBound},
      {"AddAtIndex(UINT32_MAX)", 5, [](auto& l) { return l.AddAtIndex(kMaxIndex, 9); },
       kOutOfBound},
      {"SubList(2, 1)", 5,
       [](auto& l) {
         auto [sub, err] = l.SubList(2, 1);
         // A failed SubList gives a null pointer, so a caller has to look at the exception before
         // using the list.
         EXPECT_EQ(sub, nullptr);
         return err;
       },
       kOutOfBound},
      {"SubList(0, used + 1)", 5, [](auto& l) { return l.SubList(0, 4).err; }, kOutOfBound},
      {"SubList(UINT32_MAX, UINT32_MAX)", 5,
       [](auto& l) { return l.SubList(kMaxIndex, kMaxIndex).err; }, kOutOfBound},
      {"SubMutableList(0, used + 1)", 5,
       [](auto& l) {
         auto [window, err] = l.SubMutableList(0, 4);
         EXPECT_TRUE(window.empty());
         return err;
       },
       kOutOfBound},
      {"SubMutableList(3, 2)", 5, [](auto& l) { return l.SubMutableList(3, 2).err; }, kOutOfBound},
      // Elements that are not there.
      {"Remove(absent)", 5, [](auto& l) { return l.Remove(9); }, kNotFound},
      {"IndexOf(absent)", 5,
       [](auto& l) {
         auto [index, err] = l.IndexOf(9);
         // The index beside the failure is 0, which is also a valid position; only the exception
         // tells the two apart.
         EXPECT_EQ(index, 0u);
         return err;
       },
       kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second record is needed because the list's own text ends at its used count and would
    // hide a stray write behind it.
    auto [list, storage] = watched(c.cap, {1, 2, 3});
    ex::Exception err = c.op(*list);
    if (c.kind == kOutOfBound) {
      expectOutOfBound(err);
    } else {
      expectNotFound(err);
    }
    EXPECT_EQ(list->String(), "[1, 2, 3]");
    EXPECT_EQ(list->Capacity(), c.cap);
    // Nothing was written past the elements in use either.
    std::vector<Int> want(c.cap, 0);
    // For capacity 5 this gives [1, 2, 3, 0, 0], for capacity 3 just [1, 2, 3].
    std::ranges::copy(std::vector<Int>{1, 2, 3}, want.begin());
    EXPECT_THAT(storage, ElementsAreArray(want));
  }
}

// Changes on a list [1, 2, 3, 2] with room for two more.
TEST(ArrayListTest, ChangesMoveTheOtherElements) {
  using Op = std::function<ex::Result<Int>(ArrayList<Int>&)>;
  struct Case {
    const char* name;
    Op op;
    std::vector<Int> want;
    Int wantValue;  // what the operation gives (0 for those that give nothing)
  } cases[] = {
      {"Add",
       [](auto& l) {
         // Add returns only an exception, so it is paired with a 0 to fit the table's common
         // result type. The other operations without a value are wrapped the same way.
         return ex::Result<Int>{0, l.Add(9)};
       },
       {1, 2, 3, 2, 9},
       0},
      {"AddAtIndex(0)",
       [](auto& l) {
         return ex::Result<Int>{0, l.AddAtIndex(0, 9)};
       },
       {9, 1, 2, 3, 2},
       0},
      {"AddAtIndex(2)",
       [](auto& l) {
         return ex::Result<Int>{0, l.AddAtIndex(2, 9)};
       },
       {1, 2, 9, 3, 2},
       0},
      {"AddAtIndex(used) appends",
       [](auto& l) {
         // Position 4 equals the used count, the highest one AddAtIndex accepts; it moves nothing
         // and acts as Add.
         return ex::Result<Int>{0, l.AddAtIndex(4, 9)};
       },
       {1, 2, 3, 2, 9},
       0},
      {"Set(1)", [](auto& l) { return l.Set(1, 9); }, {1, 9, 3, 2}, 2},
      {"RemoveAt(0)", [](auto& l) { return l.RemoveAt(0); }, {2, 3, 2}, 1},
      {"RemoveAt(1)", [](auto& l) { return l.RemoveAt(1); }, {1, 3, 2}, 2},
      {"RemoveAt(used - 1)", [](auto& l) { return l.RemoveAt(3); }, {1, 2, 3}, 2},
      {"Remove takes the first equal",
       [](auto& l) {
         // The argument is a value, not a position: the 2 at position 1 goes and the equal one at
         // the end stays.
         return ex::Result<Int>{0, l.Remove(2)};
       },
       {1, 3, 2},
       0},
      {"Clear",
       [](auto& l) {
         l.Clear();
         return ex::Result<Int>{};
       },
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = listOf(6, {1, 2, 3, 2});
    auto [value, err] = c.op(*list);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(value, c.wantValue);
    EXPECT_THAT(*list, ElementsAreArray(c.want));
    EXPECT_EQ(list->Size(), c.want.size());
    // Removing or clearing does not give room back, and adding does not grow the storage.
    EXPECT_EQ(list->Capacity(), 6u);
  }
}

TEST(ArrayListTest, RemovalsGiveFreedPositionsTheZeroValue) {
  auto list = listOf(4, {1, 2, 3, 4});
  ArrayList<Int> snapshot = *list;  // same storage, keeps used == 4
  // The three elements behind position 0 move down by one and the last position in use, 3, is
  // zeroed. The snapshot still counts four, so it shows that zero.
  ASSERT_FALSE(list->RemoveAt(0).err);
  EXPECT_EQ(snapshot.String(), "[2, 3, 4, 0]");
  // The list is [2, 3, 4] now. Taking out 3 moves 4 to position 1 and zeroes position 2.
  ASSERT_FALSE(list->Remove(3));
  EXPECT_EQ(snapshot.String(), "[2, 4, 0, 0]");
  list->Clear();
  EXPECT_EQ(snapshot.String(), "[0, 0, 0, 0]");
}

TEST(ArrayListTest, ReadingByValue) {
  auto list = listOf(6, {1, 2, 3, 2});
  struct Case {
    Int value;
    bool contained;
    // Compared only when the value is contained; the 0 in the other cases is a filler.
    std::uint32_t index;
  } cases[] = {
      {1, true, 0},   {2, true, 1},   // the first of two
      {3, true, 2},   {0, false, 0},  // the free positions hold zeros, yet 0 is no element
      {-1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    EXPECT_EQ(list->Contains(c.value), c.contained);
    auto [index, err] = list->IndexOf(c.value);
    if (c.contained) {
      EXPECT_FALSE(err) << err.Error();
      EXPECT_EQ(index, c.index);
    } else {
      expectNotFound(err);
    }
  }
}

// RemoveAll, RetainAll, ContainsAll and AddAll on a list [1, 2, 3, 2], with
// another list or the list itself as the argument.
TEST(ArrayListTest, BulkOperations) {
  enum Op { kRemoveAll, kRetainAll, kContainsAll, kAddAll };
  struct Case {
    const char* name;
    Op op;
    std::uint32_t cap;
    std::vector<Int> other;  // empty and `self` false: an empty argument
    bool self;
    std::vector<Int> want;
    std::uint32_t wantCount;  // removed, or 1/0 for ContainsAll's answer
    // Read only for kAddAll, which in turn ignores wantCount.
    bool ok;
  } cases[] = {
      {"RemoveAll every copy", kRemoveAll, 6, {2}, false, {1, 3}, 2, true},
      {"RemoveAll absent", kRemoveAll, 6, {5}, false, {1, 2, 3, 2}, 0, true},
      {"RemoveAll empty", kRemoveAll, 6, {}, false, {1, 2, 3, 2}, 0, true},
      {"RemoveAll itself", kRemoveAll, 6, {}, true, {}, 4, true},
      {"RetainAll keeps order", kRetainAll, 6, {2, 5, 1}, false, {1, 2, 2}, 1, true},
      {"RetainAll empty", kRetainAll, 6, {}, false, {}, 4, true},
      {"RetainAll itself", kRetainAll, 6, {}, true, {1, 2, 3, 2}, 0, true},
      {"ContainsAll subset", kContainsAll, 6, {3, 1, 1}, false, {1, 2, 3, 2}, 1, true},
      {"ContainsAll one absent", kContainsAll, 6, {1, 5}, false, {1, 2, 3, 2}, 0, true},
      {"ContainsAll empty", kContainsAll, 6, {}, false, {1, 2, 3, 2}, 1, true},
      {"ContainsAll itself", kContainsAll, 6, {}, true, {1, 2, 3, 2}, 1, true},
      {"AddAll in order", kAddAll, 6, {7, 8}, false, {1, 2, 3, 2, 7, 8}, 0, true},
      {"AddAll empty when full", kAddAll, 4, {}, false, {1, 2, 3, 2}, 0, true},
      {"AddAll itself", kAddAll, 8, {}, true, {1, 2, 3, 2, 1, 2, 3, 2}, 0, true},
      {"AddAll too many: nothing", kAddAll, 6, {7, 8, 9}, false, {1, 2, 3, 2}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = listOf(c.cap, {1, 2, 3, 2});
    auto otherList = NewArrayListByCapacity<Int>(static_cast<std::uint32_t>(c.other.size()));
    for (Int v : c.other) {
      ASSERT_FALSE(otherList->Add(v));
    }
    // Bound by reference, so in the `self` cases the argument is the very list being changed.
    // RemoveAll and RetainAll must then cope with a source that changes under them, and AddAll
    // must add the original four elements once instead of chasing its own additions.
    const Iterable<Int>& other = c.self ? static_cast<const Iterable<Int>&>(*list) : *otherList;
    switch (c.op) {
      case kRemoveAll:
        EXPECT_EQ(list->RemoveAll(other), c.wantCount);
        break;
      case kRetainAll:
        EXPECT_EQ(list->RetainAll(other), c.wantCount);
        break;
      case kContainsAll:
        // ContainsAll answers with a bool, so the table's 1 or 0 is turned into one. Repeats in
        // the argument do not matter: {3, 1, 1} is contained although the list has a single 1.
        EXPECT_EQ(list->ContainsAll(other), c.wantCount == 1);
        break;
      case kAddAll: {
        ex::Exception err = list->AddAll(other);
        if (c.ok) {
          EXPECT_FALSE(err) << err.Error();
        } else {
          expectOutOfBound(err);
        }
        break;
      }
    }
    EXPECT_THAT(*list, ElementsAreArray(c.want));
  }
}

// An Iterable whose walk gives `first`, then fails with `failure` although
// HasNext() said yes (an element another thread took).
class VanishingIterable : public Iterable<Int> {
 public:
  VanishingIterable(Int first, ex::Exception failure)
      : first_(first), failure_(std::move(failure)) {}

  std::unique_ptr<keel::collections::Iterator<Int>> Iterator() const override {
    struct it : keel::collections::Iterator<Int> {
      it(Int f, ex::Exception e) : first(f), failure(std::move(e)) {}
      // Says yes twice, once for the element and once for the failure. A failed Next() counts as
      // well, so callers that skip failures still reach the end.
      bool HasNext() override { return given < 2; }
      ex::Result<Int> Next() override {
        // The increment happens on every call: the first sees 0 and gives the element, later ones
        // give the failure.
        if (given++ == 0) return {first, nullptr};
        return {0, failure};
      }
      Int first;
      ex::Exception failure;
      int given = 0;
    };
    return std::make_unique<it>(first_, failure_);
  }

 private:
  Int first_;
  ex::Exception failure_;
};

TEST(ArrayListTest, AddAllPassesOnTheSourcesFailureAndAddsNothing) {
  auto [list, storage] = watched(6, {1, 2});
  ex::Exception failure = ex::NewIndexOutOfBound("gone", false);
  ex::Exception err = list->AddAll(VanishingIterable(7, failure));
  // The source's own record must come back, not a new one describing the same failure.
  EXPECT_TRUE(err == failure);
  EXPECT_THAT(*list, ElementsAre(1, 2));
  // The element given before the failure was not written into the free room.
  EXPECT_THAT(storage, ElementsAre(1, 2, 0, 0, 0, 0));
  // The other bulk operations skip an element that could not be given.
  EXPECT_TRUE(list->ContainsAll(VanishingIterable(2, failure)));
  // Placed after the ContainsAll check because it removes the 2 which that check needs. The count
  // of 1 is for that 2; the failed element adds nothing.
  EXPECT_EQ(list->RemoveAll(VanishingIterable(2, failure)), 1u);
  EXPECT_THAT(*list, ElementsAre(1));
}

// Both iterators, walked to the end and past it.
TEST(ArrayListTest, IteratorStopsAtTheEndAndStaysThere) {
  struct Case {
    const char* name;
    bool mutableIterator;
  } cases[] = {{"Iterator", false}, {"MutableIterator", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = listOf(5, {1, 2, 3});
    std::unique_ptr<keel::collections::Iterator<Int>> it;
    if (c.mutableIterator) {
      it = list->MutableIterator();
    } else {
      it = list->Iterator();
    }
    EXPECT_THAT(drain(*it), ElementsAre(1, 2, 3));
    // Repeated, because a failed Next() that still advanced could pass the first round and go
    // wrong later.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(it->HasNext());
      auto [value, err] = it->Next();
      EXPECT_EQ(value, 0);
      expectOutOfBound(err);
    }
    // The failed calls did not move the iterator: once the list grows, the
    // iterator over the record itself gives exactly the new element.
    ASSERT_FALSE(list->Add(4));
    // MutableIterator works on the list record and sees its count go from 3 to 4. Iterator works
    // on a copy whose count stays at 3, so for it the walk is over.
    if (c.mutableIterator) {
      EXPECT_THAT(drain(*it), ElementsAre(4));
    } else {
      EXPECT_FALSE(it->HasNext());
    }
  }
}

TEST(ArrayListTest, IteratorKeepsUsedMutableIteratorFollowsIt) {
  auto list = listOf(5, {1, 2});
  auto copyIt = list->Iterator();
  auto recordIt = list->MutableIterator();
  ASSERT_FALSE(list->Add(3));
  ASSERT_FALSE(list->Set(0, 9).err);  // a write into the shared storage
  // The 9 shows through because the elements are shared, while the added 3 stays unseen because
  // this iterator counted two elements when it was made.
  EXPECT_THAT(drain(*copyIt), ElementsAre(9, 2));
  EXPECT_THAT(drain(*recordIt), ElementsAre(9, 2, 3));

  // Shrinking: the copy still reads its three positions, now zeroed.
  auto copyIt2 = list->Iterator();
  auto recordIt2 = list->MutableIterator();
  // Both iterators have to exist before this call, since the copy takes its count of 3 at
  // creation.
  list->Clear();
  EXPECT_FALSE(recordIt2->HasNext());
  EXPECT_THAT(drain(*copyIt2), ElementsAre(0, 0, 0));
}

TEST(ArrayListTest, IteratorsKeepASharedListAlive) {
  auto list = listOf(3, {1, 2, 3});
  auto copyIt = list->Iterator();
  auto recordIt = list->MutableIterator();
  // Drops the test's own share. An iterator that held a plain pointer would read freed memory in
  // the two walks below.
  list.reset();  // the iterators are the only owners now
  EXPECT_THAT(drain(*copyIt), ElementsAre(1, 2, 3));
  EXPECT_THAT(drain(*recordIt), ElementsAre(1, 2, 3));
}

TEST(ArrayListTest, ListHeldByValue) {
  ArrayList<Int> list(3);
  ASSERT_FALSE(list.Add(1));
  ASSERT_FALSE(list.Add(2));
  auto recordIt = list.MutableIterator();  // the caller keeps `list` alive
  EXPECT_THAT(drain(*recordIt), ElementsAre(1, 2));
  ASSERT_FALSE(list.Add(3));
  // The earlier walk stopped at position 2, where the new element lands, so the iterator resumes
  // there without starting over.
  EXPECT_THAT(drain(*recordIt), ElementsAre(3));
  EXPECT_EQ(list.String(), "[1, 2, 3]");
}

TEST(ArrayListTest, IteratorRemove) {
  {
    SCOPED_TRACE("removing while walking sees every element once");
    auto list = listOf(6, {1, 2, 4, 6, 3});
    auto it = list->MutableIterator();
    std::vector<Int> seen;
    while (it->HasNext()) {
      auto [value, err] = it->Next();
      ASSERT_FALSE(err);
      seen.push_back(value);
      if (value % 2 == 0) {
        // Removal moves the following elements down, so the iterator has to step back with them.
        // After 2 is taken from position 1 the list is [1, 4, 6, 3] and the next element must come
        // from position 1 again; staying at 2 would skip the 4.
        ASSERT_FALSE(it->Remove());
      }
    }
    EXPECT_THAT(seen, ElementsAre(1, 2, 4, 6, 3));
    EXPECT_THAT(*list, ElementsAre(1, 3));
  }
  {
    SCOPED_TRACE("nothing to remove before the first Next");
    auto list = listOf(3, {1, 2});
    expectOutOfBound(list->MutableIterator()->Remove());
    EXPECT_THAT(*list, ElementsAre(1, 2));
  }
  {
    SCOPED_TRACE("one Remove per Next");
    auto list = listOf(3, {1, 2, 3});
    auto it = list->MutableIterator();
    ASSERT_FALSE(it->Next().err);
    ASSERT_FALSE(it->Next().err);
    EXPECT_FALSE(it->Remove());
    // The first Remove used up the element given last, the 2. A second one without a Next()
    // between has nothing to act on and must not take a neighbour.
    expectOutOfBound(it->Remove());
    EXPECT_THAT(*list, ElementsAre(1, 3));
    EXPECT_THAT(drain(*it), ElementsAre(3));
  }
  {
    SCOPED_TRACE("a failed Next keeps the last element removable");
    auto list = listOf(3, {1, 2});
    auto it = list->MutableIterator();
    EXPECT_THAT(drain(*it), ElementsAre(1, 2));
    ASSERT_TRUE(it->Next().err);
    // Removes the 2, the last element successfully given; the failed Next() did not replace or
    // forget it.
    EXPECT_FALSE(it->Remove());
    EXPECT_THAT(*list, ElementsAre(1));
  }
  {
    SCOPED_TRACE("the list shrank under the iterator");
    auto list = listOf(3, {1, 2});
    auto it = list->MutableIterator();
    ASSERT_FALSE(it->Next().err);
    list->Clear();
    // The element given last was at position 0, which is no longer below the used count of 0.
    expectOutOfBound(it->Remove());
  }
}

TEST(ArrayListTest, SubListIsAnIndependentCopy) {
  auto list = listOf(6, {1, 2, 3, 2});
  struct Case {
    // `from` is included and `to` is not, so {1, 3} covers positions 1 and 2. Equal bounds give an
    // empty list, even at 4, the used count.
    std::uint32_t from, to;
    std::vector<Int> want;
  } cases[] = {{1, 3, {2, 3}}, {0, 4, {1, 2, 3, 2}}, {0, 0, {}}, {4, 4, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SubList(" << c.from << ", " << c.to << ")");
    auto [sub, err] = list->SubList(c.from, c.to);
    ASSERT_FALSE(err) << err.Error();
    // An empty range also yields a real list; null is what a failed call returns.
    ASSERT_NE(sub, nullptr);
    EXPECT_THAT(*sub, ElementsAreArray(c.want));
    // The copy has exactly the room for its elements and no share in the source's six positions.
    EXPECT_EQ(sub->Capacity(), c.want.size());
  }

  auto [sub, err] = list->SubList(1, 3);
  ASSERT_FALSE(err);
  ASSERT_FALSE(list->Set(1, 9).err);
  // Position 0 here was copied from position 1 of the source. Both are written, so a shared
  // storage would show in either comparison below.
  ASSERT_FALSE(sub->Set(0, 8).err);
  EXPECT_THAT(*sub, ElementsAre(8, 3));
  EXPECT_THAT(*list, ElementsAre(1, 9, 3, 2));
}

TEST(ArrayListTest, SubMutableListWritesThrough) {
  auto list = listOf(6, {1, 2, 3, 2});
  auto [window, err] = list->SubMutableList(1, 3);
  ASSERT_FALSE(err) << err.Error();
  // Captures a copy of the window, which still refers to the list's storage, and reads the
  // elements again on each call. The same lambda can thus show later changes.
  auto elements = [w = window] { return std::vector<Int>(w.begin(), w.end()); };
  EXPECT_THAT(elements(), ElementsAre(2, 3));
  std::ranges::fill(window, 7);
  EXPECT_THAT(*list, ElementsAre(1, 7, 7, 2));
  // The window keeps its positions while the list changes around it.
  ASSERT_FALSE(list->RemoveAt(0).err);
  // After the removal the list is [7, 7, 2], and positions 1 and 2 now hold 7 and 2.
  EXPECT_THAT(elements(), ElementsAre(7, 2));

  auto [empty, emptyErr] = list->SubMutableList(3, 3);
  EXPECT_FALSE(emptyErr) << emptyErr.Error();
  EXPECT_TRUE(empty.empty());
}

TEST(ArrayListTest, CopiesShareElementsButNotUsed) {
  auto list = listOf(4, {1, 2});
  ArrayList<Int> copy = *list;
  // Writes 7 to position 2 of the shared storage, a position the original list still regards as
  // free.
  ASSERT_FALSE(copy.Add(7));  // the copy's own used grows; the list's does not
  EXPECT_EQ(copy.String(), "[1, 2, 7]");
  EXPECT_EQ(list->String(), "[1, 2]");
  ASSERT_FALSE(list->Add(8));  // same storage position as the copy's 7
  // The copy counts three elements, so it reads the 8 that the list wrote over its 7.
  EXPECT_EQ(copy.String(), "[1, 2, 8]");

  // A moved-from list is a copy, never a list without storage.
  ArrayList<Int> moved = std::move(copy);  // NOLINT(performance-move-const-arg): what a move does
  EXPECT_EQ(moved.String(), "[1, 2, 8]");
  // The source keeps its storage and count after the move, so its methods can still be called.
  EXPECT_EQ(copy.String(), "[1, 2, 8]");  // NOLINT(bugprone-use-after-move): intended
}

TEST(ArrayListTest, TextConversion) {
  auto list = listOf(5, {1, -2, 3});
  const ArrayList<Int> value = *list;
  EXPECT_EQ(list->String(), "[1, -2, 3]");
  EXPECT_EQ(value.String(), list->String());
  // The free function renders through the Iterable interface and must agree with the member.
  EXPECT_EQ(keel::collections::String<Int>(*list), "[1, -2, 3]");
  // The default formatting, as the program prints a list: by reference or by value.
  EXPECT_EQ(ex::Any(list).ToString(), "[1, -2, 3]");
  EXPECT_EQ(ex::Any(value).ToString(), "[1, -2, 3]");
}

TEST(ArrayListTest, IsAContiguousRange) {
  auto list = listOf(8, {5, 3, 8, 1});
  Int sum = 0;
  for (Int v : *list) sum += v;
  EXPECT_EQ(sum, 17);
  EXPECT_EQ(std::accumulate(list->begin(), list->end(), Int{0}), 17);
  EXPECT_EQ(std::ranges::size(*list), 4u);
  // The data pointer is the address of the first element, so pointer-based code sees the same
  // elements as the iterators.
  EXPECT_EQ(std::ranges::data(*list), &*list->begin());
  EXPECT_EQ(*std::ranges::max_element(*list), 8);

  // Sorts only the four elements in use, in place. If the range covered all eight positions, the
  // free zeros would sort to the front and the text would read [0, 0, 0, 0].
  std::ranges::sort(*list);
  EXPECT_EQ(list->String(), "[1, 3, 5, 8]");
  // Relies on the sort above, since a binary search needs ordered elements.
  EXPECT_TRUE(std::ranges::binary_search(*list, 5));

  const ArrayList<Int>& view = *list;
  EXPECT_THAT(std::vector<Int>(view.begin(), view.end()), ElementsAre(1, 3, 5, 8));
}

}  // namespace
