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
#include <cstring>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#endif

#include "keel/Export.hpp"

namespace keel::exceptions {

class RuntimeException;
class Stack;
class Writer;

/// The text builder: a growable byte string that renderings append to and
/// that is read whole at the end. The first 500 bytes live inside the object,
/// so a short rendering takes no allocation. A container of char with
/// push_back, so `fmt::format_to(std::back_inserter(builder), ...)` and
/// std::back_inserter append to it too.
///
/// @code
/// TextBuilder b;
/// err.BuildPrintStackTrace(b);
/// std::string text = b.ToString();
/// @endcode
class KEEL_EXPORT TextBuilder {
 public:
  using value_type = char;  ///< The element type, for std::back_inserter.

  /// An empty builder.
  TextBuilder() noexcept {}  // not `= default`: that would zero the inline room
  /// A builder holding a copy of `other`'s bytes.
  TextBuilder(const TextBuilder& other) { append(other.data(), other.data() + other.size()); }
  /// Takes `other`'s bytes; `other` is left empty.
  TextBuilder(TextBuilder&& other) noexcept { Take(other); }
  /// Replaces the bytes with a copy of `other`'s.
  TextBuilder& operator=(const TextBuilder& other) {
    if (this != &other) {
      clear();
      append(other.data(), other.data() + other.size());
    }
    return *this;
  }
  /// Replaces the bytes with `other`'s; `other` is left empty.
  TextBuilder& operator=(TextBuilder&& other) noexcept {
    if (this != &other) {
      FreeRoom();
      Take(other);
    }
    return *this;
  }
  ~TextBuilder() { FreeRoom(); }

  /// Appends one byte.
  void push_back(char c) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = c;
  }
  /// Appends the bytes [first, last).
  void append(const char* first, const char* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (n > capacity_ - size_) Grow(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, first, n);
    size_ += n;
  }
  /// Appends a text.
  void append(std::string_view text) { append(text.data(), text.data() + text.size()); }
  /// Keeps the first n bytes, or grows to n bytes (the new ones unset).
  void resize(std::size_t n) {
    if (n > capacity_) Grow(n);
    size_ = n;
  }
  /// Makes room for n bytes in all.
  void reserve(std::size_t n) {
    if (n > capacity_) Grow(n);
  }
  /// Empties the builder; its room stays.
  void clear() noexcept { size_ = 0; }

  /// The bytes (not terminated by a NUL).
  const char* data() const noexcept { return data_; }
  /// The bytes (not terminated by a NUL).
  char* data() noexcept { return data_; }
  /// The number of bytes.
  std::size_t size() const noexcept { return size_; }
  /// The room: how many bytes fit before the next allocation.
  std::size_t capacity() const noexcept { return capacity_; }
  /// Whether there are no bytes.
  bool empty() const noexcept { return size_ == 0; }
  /// The first byte.
  const char* begin() const noexcept { return data_; }
  /// Just past the last byte.
  const char* end() const noexcept { return data_ + size_; }

  /// The bytes as a view, valid until the builder next changes.
  std::string_view View() const noexcept { return {data_, size_}; }
  /// The bytes as a string.
  std::string ToString() const { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 500;
  // Out of line: the room at least doubles, to n bytes or more.
  void Grow(std::size_t n);
  void FreeRoom() noexcept {
    if (data_ != inline_) delete[] data_;
    data_ = inline_;
    capacity_ = kInline;
    size_ = 0;
  }
  void Take(TextBuilder& other) noexcept {
    if (other.data_ == other.inline_) {
      std::memcpy(inline_, other.inline_, other.size_);
      size_ = other.size_;
    } else {
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = kInline;
    }
    other.size_ = 0;
  }

  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
  char inline_[kInline];
};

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
///
/// Both halves are always there: a failure carries a value too, whatever the
/// operation gives beside its error (the collections give `Nil<T>()`, that
/// is `T{}`; Try gives its handler's value). The error decides: a Result
/// whose error is not null is a failure, whatever its value.
///
/// With C++23's `<expected>` a Result converts to and from
/// `std::expected<T, Exception>` (ToExpected, FromExpected).
template <class T>
struct [[nodiscard("check the error")]] Result {
  T value{};      ///< The value; on failure, whatever the operation gives beside the error.
  Exception err;  ///< Null on success.
};

namespace internal {
// The error FromExpected gives for a std::expected whose error is a null
// Exception. Out of line, and declared for every standard: the library is
// built as C++20, its users may be C++23.
[[nodiscard, gnu::noinline]] KEEL_EXPORT Exception nullErrorOfExpected();
}  // namespace internal

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

/// The Result as a `std::expected`: its value when its error is null, else
/// `std::unexpected(err)`. A failure's value is dropped: an expected holds a
/// value or an error, never both (keep the Result where that value matters).
///
/// @code
/// std::expected<Int, Exception> e = ToExpected(list->Get(0));
/// @endcode
template <class T>
[[nodiscard]] std::expected<T, Exception> ToExpected(Result<T> result) {
  if (result.err) return std::unexpected(std::move(result.err));
  return std::move(result.value);
}

/// The `std::expected` as a Result: its value with a null error, or `T{}`
/// (`Nil<T>()`) with its error.
///
/// An expected whose error is a null Exception states a failure without
/// saying which; keel cannot hand it on as one (a null error is success), nor
/// as a success, which would invent a value. It becomes `T{}` with a new
/// RuntimeException, "std::expected held a null Exception as its error",
/// whose stack is captured here.
template <class T>
requires std::is_default_constructible_v<T>
[[nodiscard]] Result<T> FromExpected(std::expected<T, Exception> expected) {
  if (expected.has_value()) return {std::move(*expected), nullptr};
  if (!expected.error()) return {T{}, internal::nullErrorOfExpected()};
  return {T{}, std::move(expected.error())};
}

#endif

}  // namespace keel::exceptions
