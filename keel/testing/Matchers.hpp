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
/// A failure names the error by its header line (`exception caused: disk
/// full`); the whole trace is the value printer's (PrintTo).
#pragma once

#include <gmock/gmock.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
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

class isOkMatcher {
 public:
  template <class V>
  requires hasError<V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const exceptions::Exception e = errorOf(v);
    if (e && listener->IsInterested()) {
      *listener->stream() << "which is ";
      describeError(e, *listener->stream());
    }
    return !e;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK (a null Exception)"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error (a non-null Exception)"; }
};

template <class K>
class isKindMatcher {
 public:
  template <class V>
  requires hasError<V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const exceptions::Exception e = errorOf(v);
    if (listener->IsInterested()) {
      *listener->stream() << "which is ";
      describeError(e, *listener->stream());
    }
    return e.As<K>() != nullptr;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error of kind " << exceptions::internal::typeName(typeid(K));
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error of another kind than " << exceptions::internal::typeName(typeid(K));
  }
};

class hasMessageMatcher {
 public:
  explicit hasMessageMatcher(::testing::Matcher<std::string_view> text) : text_(std::move(text)) {}

  template <class V>
  requires hasError<V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const exceptions::Exception e = errorOf(v);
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
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose error text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK or an error whose error text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<std::string_view> text_;
};

}  // namespace internal

/// Matches a success: a null Exception, or a `Result<T>` whose error is null
/// (its value is not looked at). Each matcher takes an Exception, a
/// `Result<T>` or a record.
inline ::testing::PolymorphicMatcher<internal::isOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::isOkMatcher());
}

/// Matches an error whose record is of kind `K` or of a kind derived from it
/// (as Exception::As tells): `IsKind<RuntimeException>()` matches every
/// error, `IsKind<IndexOutOfBound>()` the collections' failures. A null
/// Exception never matches.
template <class K>
::testing::PolymorphicMatcher<internal::isKindMatcher<K>> IsKind() {
  static_assert(std::derived_from<K, exceptions::RuntimeException>,
                "IsKind<K>: K is a record kind, RuntimeException or a kind derived from it");
  return ::testing::MakePolymorphicMatcher(internal::isKindMatcher<K>());
}

/// Matches an error whose error text (Exception::Error()) matches `text`: a
/// string for equality, or a gMock string matcher (`HasSubstr`,
/// `StartsWith`, `MatchesRegex`, ...). A null Exception never matches,
/// although its Error() reads `"<nil>"`: it is no error.
template <class M>
::testing::PolymorphicMatcher<internal::hasMessageMatcher> HasMessage(M&& text) {
  return ::testing::MakePolymorphicMatcher(
      internal::hasMessageMatcher(::testing::MatcherCast<std::string_view>(std::forward<M>(text))));
}

}  // namespace keel::testing
