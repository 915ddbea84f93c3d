// A program that uses the package but names none of its predefined records:
// they must be part of it anyway, made before any static initializer runs.
// Found by their symbols (the program exports its own), so that nothing
// here refers to them and pulls them in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;

namespace {

struct Predefined {
  const char* symbol;
  std::string_view header;
};
constexpr Predefined kPredefined[] = {
    {"_ZN4keel10exceptions12ElementFoundE", "element found"},
    {"_ZN4keel10exceptions15ElementNotFoundE", "element not found"},
    {"_ZN4keel10exceptions22CollectionLoopFinishedE", "collection loop finished"},
};
constexpr std::size_t kCount = std::size(kPredefined);

// What the earliest initializer found: zero-initialized, so that it is set
// before any initializer of this file could overwrite it.
enum class Seen { kNotLooked, kNotInProgram, kNotMadeYet, kMade };
Seen seen[kCount];
const ex::RuntimeException* record[kCount];
bool headerThen[kCount];

// As early as a static initializer can run.
[[gnu::constructor(101)]] void LookBeforeMain() {
  for (std::size_t i = 0; i < kCount; ++i) {
    // A reference at namespace scope is stored as the address it refers to.
    const auto* ref =
        static_cast<const ex::RuntimeException* const*>(dlsym(RTLD_DEFAULT, kPredefined[i].symbol));
    if (ref == nullptr) {
      seen[i] = Seen::kNotInProgram;
    } else if (*ref == nullptr) {
      seen[i] = Seen::kNotMadeYet;
    } else {
      seen[i] = Seen::kMade;
      record[i] = *ref;
      headerThen[i] = (*ref)->ExceptionMessage() == kPredefined[i].header;
    }
  }
}

TEST(PredefinedRecordsTest, MadeBeforeMainInAProgramThatDoesNotNameThem) {
  // The program's own use of the package: a text, nothing more.
  EXPECT_EQ(ex::Sprintln({"uses", "the", "package"}), "uses the package\n");
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(kPredefined[i].symbol);
    ASSERT_EQ(seen[i], Seen::kMade);
    EXPECT_TRUE(headerThen[i]);
    EXPECT_EQ(record[i]->ExceptionMessage(), kPredefined[i].header);
    EXPECT_EQ(record[i]->Error(), "index out of bound");
    EXPECT_FALSE(record[i]->StackTrace().has_value());
    EXPECT_FALSE(record[i]->Cause());
  }
}

}  // namespace
