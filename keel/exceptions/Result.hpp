/// @file
/// The two value types that every fallible keel operation speaks:
///
/// - Exception: a small, nullable handle on one immutable exception record.
///   A null Exception means success.
/// - `Result<T>`: a value paired with an Exception, for Go-style returns:
///
///   @code
///   auto [value, err] = queue->Offer();
///   if (err) { err.PrintStackTrace(); }
///   @endcode
///
/// Most users include `<keel/exceptions/Exception.hpp>`, which brings in the
/// whole package.
#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "keel/Export.hpp"

// {fmt}'s buffer is only named here, so it is declared, not included:
// <fmt/format.h> would more than double the parse time of every header built on this
// one. Any.hpp, which formats, checks that the alias is fmt::memory_buffer.
namespace fmt {
inline namespace v9 {
template <typename T, std::size_t SIZE, typename Allocator>
class basic_memory_buffer;
}  // namespace v9
}  // namespace fmt

namespace keel::exceptions {

class RuntimeException;
class Stack;
class Writer;

/// The text builder: a growable byte string that renderings append to
/// (fmt::memory_buffer; complete once `<fmt/format.h>`, or any keel header that
/// renders, is included).
using TextBuilder = fmt::basic_memory_buffer<char, 500, std::allocator<char>>;

/// A nullable handle that shares one immutable record (a RuntimeException or a
/// kind derived from it). Copying it is a reference-count increment; the record
/// lives as long as any handle, any record whose cause it is, or any Any refers
/// to it. Records never change after construction, so handles may be copied and
/// read from any number of threads.
///
/// On a null handle the contract operations are harmless: Error() gives
/// `"<nil>"`, Cause() is null, StackTrace() is absent, and the prints write
/// nothing.
class KEEL_EXPORT Exception {
 public:
  /// A null handle: success.
  constexpr Exception() noexcept = default;
  /// A null handle: success.
  constexpr Exception(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly

  /// Stores a copy of a record (value kinds such as IndexOutOfBound).
  template <class R>
  requires std::derived_from<std::remove_cvref_t<R>, RuntimeException> Exception(
      R&& record)  // NOLINT: a record converts implicitly, as it would to its interface
      : record_(std::make_shared<const std::remove_cvref_t<R>>(std::forward<R>(record))) {}

  /// Shares a record made on the heap (PackageException).
  template <class R>
  requires std::derived_from<R, RuntimeException> Exception(std::shared_ptr<R> record)
  noexcept  // NOLINT
      : record_(std::move(record)) {}

  /// Whether the handle holds a record, that is, whether it is a failure.
  explicit operator bool() const noexcept { return record_ != nullptr; }
  /// Whether the handle is null.
  friend bool operator==(const Exception& e, std::nullptr_t) noexcept { return !e; }
  /// Identity: two handles are equal when they share one record.
  friend bool operator==(const Exception& a, const Exception& b) noexcept {
    return a.record_ == b.record_;
  }

  /// @name The contract
  /// @{

  /// Appends the whole trace (header, frames, then each cause after
  /// "caused by: ") to `builder`.
  void BuildPrintStackTrace(TextBuilder& builder) const;
  /// The cause, or null.
  Exception Cause() const;
  /// The error text: the message, or "index out of bound" when it is empty.
  /// The view lives as long as the record.
  std::string_view Error() const;
  /// Writes the whole trace to standard error.
  void PrintStackTrace() const;
  /// Writes the whole trace to `writer`; a write error is reported with Print().
  void PrintStackTraceTo(Writer& writer) const;
  /// The frames captured at construction, innermost first; absent when none
  /// were asked for.
  const std::optional<keel::exceptions::Stack>& StackTrace() const;

  /// @}

  /// Typed look-up: the record as kind R, or nullptr when it is another kind.
  ///
  /// @code
  /// if (auto* ioob = err.As<IndexOutOfBound>()) { ... }
  /// @endcode
  template <class R>
  const R* As() const noexcept {
    return dynamic_cast<const R*>(record_.get());
  }

  /// The shared record itself (null for a null handle).
  const std::shared_ptr<const RuntimeException>& Record() const noexcept { return record_; }

 private:
  std::shared_ptr<const RuntimeException> record_;
};

// Both printers are declared with the type so that every translation unit
// prints an Exception alike.

/// Output to a std::ostream (include `<ostream>`, or
/// keel/exceptions/Ostream.hpp, to use it): the error text, e.Error(), as the
/// handle reads in a log line.
KEEL_EXPORT std::ostream& operator<<(std::ostream& os, const Exception& e);
/// GoogleTest's printer: the whole trace, as Exception::BuildPrintStackTrace
/// renders it without its last newline (`"<nil>"` when null), so that a
/// failing EXPECT_EQ(err, nullptr) shows what failed and where.
KEEL_EXPORT void PrintTo(const Exception& e, std::ostream* os);

/// A value and an Exception, null on success. An aggregate, so that callers
/// write `auto [value, err] = f();`.
template <class T>
struct [[nodiscard("check the error")]] Result {
  T value{};      ///< The value; on failure, whatever the operation gives beside the error.
  Exception err;  ///< Null on success.
};

}  // namespace keel::exceptions
