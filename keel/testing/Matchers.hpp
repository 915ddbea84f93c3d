/// @file
/// GoogleTest matchers for keel's errors: an Exception, or a `Result<T>`
/// through its error. Link the CMake target keel::testing (it brings
/// GTest::gmock), then:
///
/// @code
/// using keel::testing::HasMessage;
/// using keel::testing::IsKind;
/// using keel::testing::IsOk;
///
/// EXPECT_THAT(queue->Push(1), IsOk());
/// EXPECT_THAT(list->Get(7), IsKind<keel::exceptions::IndexOutOfBound>());
/// EXPECT_THAT(err, HasMessage(testing::HasSubstr("disk")));
/// @endcode
///
/// The matchers live in keel's namespace `testing`, beside GoogleTest's
/// global one: where `using namespace keel;` is in force, name GoogleTest's
/// with its leading `::`, or the two are ambiguous.
///
/// A failure names the error by its header line (`exception caused: disk
/// full`); the whole trace is the value printer's (PrintTo).
#pragma once

#include <gmock/gmock.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "keel/exceptions/Exception.hpp"

namespace keel::testing {

namespace internal {

// By value: a record converts to a new Exception, which must outlive the
// match (a handle's copy is a reference-count increment).
inline exceptions::Exception errorOf(const exceptions::Exception& e) noexcept { return e; }
template <class T>
exceptions::Exception errorOf(const exceptions::Result<T>& r) noexcept {
  return r.err;
}

// Whether errorOf takes a V: the matchers accept an Exception, a Result, or
// a record (which converts to an Exception).
template <class V>
concept hasError = requires(const V& v) {
  errorOf(v);
};

// The error as a failure names it: its kind and its header line, as the
// first line of its trace reads.
inline void describeError(const exceptions::Exception& e, std::ostream& os) {
  if (!e) {
    os << "OK (a null Exception)";
    return;
  }
  const exceptions::RuntimeException& record = *e.Record();
  os << "a " << exceptions::internal::typeName(typeid(record)) << ": " << record.ExceptionMessage()
     << " " << e.Error();
}

// Each matcher is a check over the error (lowerCamel, as internal names are),
// put behind gMock's interface for each type it is asked to match.
class isOkCheck {
 public:
  bool matchAndExplain(const exceptions::Exception& e,
                       ::testing::MatchResultListener* listener) const {
    if (e && listener->IsInterested()) {
      *listener->stream() << "which is ";
      describeError(e, *listener->stream());
    }
    return !e;
  }
  void describe(std::ostream& os, bool negated) const {
    os << (negated ? "is an error (a non-null Exception)" : "is OK (a null Exception)");
  }
};

template <class K>
class isKindCheck {
 public:
  bool matchAndExplain(const exceptions::Exception& e,
                       ::testing::MatchResultListener* listener) const {
    if (listener->IsInterested()) {
      *listener->stream() << "which is ";
      describeError(e, *listener->stream());
    }
    return e.As<K>() != nullptr;
  }
  void describe(std::ostream& os, bool negated) const {
    os << (negated ? "is OK or an error of another kind than " : "is an error of kind ")
       << exceptions::internal::typeName(typeid(K));
  }
};

class hasMessageCheck {
 public:
  explicit hasMessageCheck(::testing::Matcher<std::string_view> text) : text_(std::move(text)) {}

  bool matchAndExplain(const exceptions::Exception& e,
                       ::testing::MatchResultListener* listener) const {
    if (!e) {
      *listener << "which is OK (a null Exception)";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = text_.MatchAndExplain(e.Error(), &inner);
    if (listener->IsInterested()) {
      *listener->stream() << "which is ";
      describeError(e, *listener->stream());
      if (!inner.str().empty()) *listener->stream() << ", whose error text " << inner.str();
    }
    return matched;
  }
  void describe(std::ostream& os, bool negated) const {
    if (negated) {
      os << "is OK or an error whose error text ";
      text_.DescribeNegationTo(&os);
    } else {
      os << "is an error whose error text ";
      text_.DescribeTo(&os);
    }
  }

 private:
  ::testing::Matcher<std::string_view> text_;
};

// A check as gMock's matcher of V (const Exception&, const Result<int>&, ...).
template <class V, class Check>
class errorMatcher final : public ::testing::MatcherInterface<V> {
 public:
  explicit errorMatcher(Check check) : check_(std::move(check)) {}
  bool MatchAndExplain(V v, ::testing::MatchResultListener* listener) const override {
    return check_.matchAndExplain(errorOf(v), listener);
  }
  void DescribeTo(std::ostream* os) const override { check_.describe(*os, false); }
  void DescribeNegationTo(std::ostream* os) const override { check_.describe(*os, true); }

 private:
  Check check_;
};

// What the factories give: converts to the matcher of whatever type it is
// asked to match, among those errorOf takes.
template <class Check>
class polymorphicErrorMatcher {
 public:
  explicit polymorphicErrorMatcher(Check check) : check_(std::move(check)) {}
  template <class V>
  requires hasError<std::remove_cvref_t<V>>
  operator ::testing::Matcher<V>() const {  // NOLINT: converts implicitly, as gMock's own do
    return ::testing::MakeMatcher(new errorMatcher<V, Check>(check_));
  }

 private:
  Check check_;
};

}  // namespace internal

/// Matches a success: a null Exception, or a `Result<T>` whose error is null
/// (its value is not looked at). Each matcher takes an Exception, a
/// `Result<T>` or a record.
inline internal::polymorphicErrorMatcher<internal::isOkCheck> IsOk() {
  return internal::polymorphicErrorMatcher(internal::isOkCheck());
}

/// Matches an error whose record is of kind `K` or of a kind derived from it
/// (as Exception::As tells): `IsKind<RuntimeException>()` matches every
/// error, `IsKind<IndexOutOfBound>()` the collections' failures. A null
/// Exception never matches.
template <class K>
internal::polymorphicErrorMatcher<internal::isKindCheck<K>> IsKind() {
  static_assert(std::derived_from<K, exceptions::RuntimeException>,
                "IsKind<K>: K is a record kind, RuntimeException or a kind derived from it");
  return internal::polymorphicErrorMatcher(internal::isKindCheck<K>());
}

/// Matches an error whose error text (Exception::Error()) matches `text`: a
/// string for equality, or a gMock string matcher (`HasSubstr`,
/// `StartsWith`, `MatchesRegex`, ...). A null Exception never matches,
/// although its Error() reads `"<nil>"`: it is no error.
template <class M>
internal::polymorphicErrorMatcher<internal::hasMessageCheck> HasMessage(M&& text) {
  return internal::polymorphicErrorMatcher(
      internal::hasMessageCheck(::testing::MatcherCast<std::string_view>(std::forward<M>(text))));
}

}  // namespace keel::testing
