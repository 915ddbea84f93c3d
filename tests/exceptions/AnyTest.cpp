/*
 * Checks how ex::Any turns values into text, how it recognises exceptions and how As<T>() finds
 * the stored value. The small types below each offer a different way to be rendered, or none, and
 * go through ToString(), fmt, the exception constructors, Panic and Print, which must agree on the
 * text. The last test covers Sprintln, which joins a list of such values into a line.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "TestSupport.hpp"
#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/Exception.hpp"

namespace ex = keel::exceptions;

namespace {

// Has String() alone, so that is what gives its text, both directly and through a shared_ptr.
struct Named {
  std::string String() const { return "named"; }
};
// Has no Error(), no String() and no formatter, which leaves only the type name to show.
struct Opaque {
  int x = 0;
};
struct Both {  // an error value is rendered by Error(), not String()
  std::string_view Error() const { return "as error"; }
  std::string String() const { return "as string"; }
};

TEST(AnyTest, DefaultTextFormatting) {
  struct Case {
    const char* name;
    ex::Any value;
    std::string want;
  } cases[] = {
      {"null", nullptr, "<nil>"},
      {"default", ex::Any(), "<nil>"},
      {"null C string", static_cast<const char*>(nullptr), "<nil>"},
      {"text", "test", "test"},
      {"empty text", "", ""},
      {"std::string", std::string("a b"), "a b"},
      {"int", 42, "42"},
      {"negative", -5, "-5"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"bool", true, "true"},
      {"double", 1.5, "1.5"},
      {"record", ex::NewIndexOutOfBound("boom", false), "boom"},
      {"empty record", ex::NewIndexOutOfBound("", false), "index out of bound"},
      {"package ref", ex::NewPackageException("wrapped", "", false), "wrapped"},
      {"plain error", ex::TextError("disk full"), "disk full"},
      {"error before String", Both{}, "as error"},
      {"stringer", Named{}, "named"},
      {"pointer to stringer", std::make_shared<Named>(), "named"},
      {"null pointer", std::shared_ptr<Named>(), "<nil>"},
      {"formattable", std::vector<int>{1, 2}, "[1, 2]"},
  };
  // Each value is rendered twice, since ToString() and the fmt formatter must give the same text.
  // Null values of every kind in the table, a null C string and a null shared_ptr included, give
  // "<nil>", while an empty string stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.ToString(), c.want);
    EXPECT_EQ(fmt::format("{}", c.value), c.want);
  }
}

// Error() gives a fresh std::string, longer than any short-string buffer, so
// that a rendering which keeps a view of it past the call reads freed memory.
struct OwnedError {
  std::string Error() const { return kText; }
  static constexpr const char* kText = "an error text made afresh by every call of Error()";
};

TEST(AnyTest, ErrorGivenByValueRendersEverywhere) {
  const std::string want = OwnedError::kText;
  // The same error goes through each path that renders it: directly, as an exception's message, as
  // its cause, as a panic value handed to the catch handler, and printed to standard error.
  EXPECT_EQ(ex::Any(OwnedError{}).ToString(), want);
  EXPECT_EQ(ex::NewRuntimeException(OwnedError{}, "", false, nullptr).Error(), want);
  EXPECT_EQ(ex::NewRuntimeException("m", "", false, OwnedError{}).Cause().Error(), want);
  std::string caught;
  (void)ex::Try([]() -> ex::Result<ex::Any> { ex::Panic(OwnedError{}); },
                [&](ex::Any value) -> ex::Result<ex::Any> {
                  caught = value.ToString();
                  return {};
                });
  EXPECT_EQ(caught, want);
  const std::string printed = keel::testing::CaptureFd(2, [] { ex::Print(OwnedError{}); });
  // Only the first line is compared, so whatever Print writes after the message does not matter.
  EXPECT_EQ(printed.substr(0, printed.find('\n')), want);
}

TEST(AnyTest, UnformattableValueShowsItsTypeName) {
  EXPECT_EQ(ex::Any(Opaque{}).ToString(), "<(anonymous namespace)::Opaque>");
}

TEST(AnyTest, ExceptionTestAndTypedLookUp) {
  ex::Any record = ex::NewIndexOutOfBound("x", false);
  ex::Any ref = ex::NewPackageException("y", "", false);
  ex::Any handle = ex::Exception(ex::NewRuntimeException("z", "", false, nullptr));
  // A record, a package exception and an ex::Exception handle all count as exceptions.
  for (const ex::Any* a : {&record, &ref, &handle}) EXPECT_TRUE(a->IsException());
  // The lookup goes by the type held: an index record is not found as a PackageException, though
  // both are exceptions.
  EXPECT_NE(record.As<ex::IndexOutOfBound>(), nullptr);
  EXPECT_EQ(record.As<ex::PackageException>(), nullptr);
  EXPECT_EQ(ref.As<ex::PackageException>()->Err().ToString(), "y");

  // An error value that is no exception, such as TextError, is on this side too, and ToException()
  // gives a null handle for it.
  for (const ex::Any& a : {ex::Any("t"), ex::Any(3), ex::Any(ex::TextError("e")), ex::Any()}) {
    EXPECT_FALSE(a.IsException());
    EXPECT_FALSE(a.ToException());
  }
  // A null Exception is a null value.
  EXPECT_TRUE(ex::Any(ex::Exception()).IsNull());

  // Values are found under the type they are stored as: a string literal as std::string, and an
  // int as std::int64_t.
  EXPECT_EQ(*ex::Any("t").As<std::string>(), "t");
  EXPECT_EQ(*ex::Any(7).As<std::int64_t>(), 7);
  // A mismatch gives a null pointer; the number is not converted to text.
  EXPECT_EQ(ex::Any(7).As<std::string>(), nullptr);
  EXPECT_EQ(ex::Any(Named{}).As<Opaque>(), nullptr);
  EXPECT_NE(ex::Any(Named{}).As<Named>(), nullptr);
}

TEST(AnyTest, SprintlnSeparatesOperandsWithSpaces) {
  EXPECT_EQ(ex::Sprintln({"recover from panic", "test"}), "recover from panic test\n");
  // A space goes between operands whatever their types, with none before the newline.
  EXPECT_EQ(ex::Sprintln({"target:", -1, nullptr}), "target: -1 <nil>\n");
  // An empty list still ends the line.
  EXPECT_EQ(ex::Sprintln({}), "\n");
}

}  // namespace
