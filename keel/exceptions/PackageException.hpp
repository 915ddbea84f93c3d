/// @file
/// PackageException: a record that wraps a value which is no exception (a
/// text, a number, a plain error value). It is made on the heap and shared.
#pragma once

#include <memory>
#include <string_view>

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

/// A record that wraps a value which is no exception; see PackageException.hpp.
class KEEL_EXPORT PackageException : public RuntimeException {
 public:
  /// The record `base`, wrapping `err`.
  PackageException(const RuntimeException& base, Any err)
      : RuntimeException(base), err_(std::move(err)) {}
  /// Copied even from an rvalue, as its base is: a record never changes.
  PackageException(const PackageException&) = default;
  /// Makes this record a copy of the source, wrapped value included.
  PackageException& operator=(const PackageException&) = default;

  /// The wrapped value.
  const Any& Err() const noexcept { return err_; }

 private:
  Any err_;
};

/// A new shared PackageException whose message is the default text
/// formatting of `err`; an empty header becomes "exception caused:"; when
/// `getStackTrace` is true the stack begins with NewRuntimeException, then
/// NewPackageException, then its caller.
[[nodiscard, gnu::noinline]] KEEL_EXPORT std::shared_ptr<const PackageException>
NewPackageException(const Any& err, std::string_view exceptionMessage, bool getStackTrace);

}  // namespace keel::exceptions
