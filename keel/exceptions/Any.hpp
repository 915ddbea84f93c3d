/// @file
/// Any: one dynamically typed, copyable, possibly null value, as carried by an
/// abrupt failure (Panic), a record's message value, or a cause that is no
/// exception. It knows its default text formatting:
///
/// | The value                 | Its text                                          |
/// |---------------------------|---------------------------------------------------|
/// | null                      | `"<nil>"`                                         |
/// | a text                    | the text itself                                   |
/// | an integer                | its decimal digits (a minus sign when negative)   |
/// | an Exception or record    | its Error() text                                  |
/// | an error value            | its Error() text (anything with Error())          |
/// | a value with String()     | its String() text                                 |
/// | a pointer to one of those | the pointee's text (`"<nil>"` when null)          |
/// | anything {fmt} formats    | {fmt}'s `"{}"` text (containers: `"[1, 2]"`)      |
/// | anything else             | `"<"` + its type name + `">"`                     |
///
/// Texts, integers, floating-point values, booleans and exceptions are held
/// inline; other values are held in one shared, immutable heap cell.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>  // standard containers format as [a, b]

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "keel/Export.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/exceptions/internal/AnyModel.hpp"

namespace keel::exceptions {

/// An error value: anything whose Error() gives its text (a view, or a
/// string, even by value).
template <class T>
concept ErrorValue = internal::errorValue<T>;

/// A value with a text conversion of its own: String() gives a view or a
/// string.
template <class T>
concept Stringer = internal::stringer<T>;

/// The plain error value: a fixed error text and nothing else. Use it where a
/// failure is no exception record (a writer's error, a caught std::exception).
class TextError {
 public:
  /// An error value whose Error() is `text`.
  explicit TextError(std::string text) : text_(std::move(text)) {}
  /// The error text; the view lives as long as this value.
  std::string_view Error() const noexcept { return text_; }

 private:
  std::string text_;
};

/// One dynamically typed, copyable, possibly null value; its default text
/// formatting is in Any.hpp. Every constructor converts implicitly, so an Any
/// parameter takes any of these values as it is.
///
/// @code
/// Any a = "test";       a.ToString() == "test"
/// Any b = -5;           b.ToString() == "-5"
/// Any c;                c.IsNull() && c.ToString() == "<nil>"
/// Any d = NewIndexOutOfBound("", false);
///                       d.IsException() && d.ToString() == "index out of bound"
/// @endcode
class KEEL_EXPORT Any {
 public:
  /// A null value.
  Any() noexcept = default;
  /// A null value.
  Any(std::nullptr_t) noexcept {}  // NOLINT

  /// A text. A null C string is a null value.
  // Always inlined, so that a literal's length is known where it is written
  // and the common Any("") is a few stores, not a call.
  [[gnu::always_inline]] Any(const char* text) {  // NOLINT
    if (text != nullptr) value_.emplace<std::string>(text);
  }
  /// A text.
  Any(std::string text) : value_(std::move(text)) {}  // NOLINT
  /// A text, copied.
  Any(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  /// A text of one character (not an integer).
  Any(char c) : value_(std::string(1, c)) {}  // NOLINT

  /// A boolean.
  Any(bool b) noexcept : value_(b) {}  // NOLINT

  /// A signed integer. Integers are held as std::int64_t (signed) or
  /// std::uint64_t (unsigned).
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) Any(I i)
  noexcept : value_(static_cast<std::int64_t>(i)) {}  // NOLINT
  /// An unsigned integer, held as std::uint64_t.
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Any(I i)
  noexcept : value_(static_cast<std::uint64_t>(i)) {}  // NOLINT
  /// A floating-point value, held as double.
  template <std::floating_point F>
  Any(F f) noexcept : value_(static_cast<double>(f)) {}  // NOLINT

  /// An exception, as a handle. A null Exception is a null value.
  Any(Exception e) noexcept {  // NOLINT
    if (e) value_ = std::move(e);
  }
  /// An exception, as a record of any kind: held as an Exception that shares
  /// a copy of it.
  template <internal::record R>
  Any(R&& record) : value_(Exception(std::forward<R>(record))) {}  // NOLINT
  /// An exception, as a record made on the heap: held as an Exception that
  /// shares it. A null pointer is a null value.
  template <class R>
  requires std::derived_from<R, RuntimeException> Any(std::shared_ptr<R> record) {  // NOLINT
    if (record) value_ = Exception(std::move(record));
  }

  /// Every other copyable value: a copy of `v`, in the shared heap cell.
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Any> && !internal::record<T> &&
           !std::is_arithmetic_v<std::remove_cvref_t<T>> &&
           !std::is_convertible_v<T, std::string_view> && !std::is_convertible_v<T, Exception> &&
           !std::is_convertible_v<T, const char*> && std::is_copy_constructible_v<std::decay_t<T>>)
      Any(T&& v)  // NOLINT
      : value_(std::shared_ptr<const internal::anyModel>(
            std::make_shared<const internal::anyModelOf<std::decay_t<T>>>(std::forward<T>(v)))) {}

  /// Whether the value is null.
  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(value_); }
  /// Whether the value is not null.
  explicit operator bool() const noexcept { return !IsNull(); }

  /// Whether the value fulfils the Exception contract (any record kind does).
  bool IsException() const noexcept { return std::holds_alternative<Exception>(value_); }
  /// The value as an Exception; null when it is none.
  Exception ToException() const noexcept {
    if (const auto* e = std::get_if<Exception>(&value_)) return *e;
    return nullptr;
  }

  /// The value as a T, or nullptr when it holds something else. Texts are
  /// std::string, integers std::int64_t or std::uint64_t, floating-point values
  /// double; a record kind R is looked up through the held Exception.
  template <class T>
  const T* As() const noexcept {
    if constexpr (std::same_as<T, std::monostate> || std::same_as<T, bool> ||
                  std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> ||
                  std::same_as<T, double> || std::same_as<T, std::string> ||
                  std::same_as<T, Exception>) {
      return std::get_if<T>(&value_);
    } else if constexpr (std::derived_from<T, RuntimeException>) {
      const auto* e = std::get_if<Exception>(&value_);
      return e != nullptr ? e->As<T>() : nullptr;
    } else {
      const auto* m = std::get_if<std::shared_ptr<const internal::anyModel>>(&value_);
      if (m == nullptr || (*m)->type() != typeid(T)) return nullptr;
      return static_cast<const T*>((*m)->get());
    }
  }

  /// The default text formatting, appended to `out`.
  void FormatTo(TextBuilder& out) const;
  /// The default text formatting, returned.
  std::string ToString() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Exception,
               std::shared_ptr<const internal::anyModel>>
      value_;
};

/// Output to a std::ostream: the default text formatting.
// Only an Any itself matches: a plain overload would stream, through Any's
// implicit conversions, whatever argument-dependent lookup leads here (an
// OsError, a std::vector<Exception>).
template <std::same_as<Any> A>
std::ostream& operator<<(std::ostream& os, const A& a) {
  return internal::streamAny(os, a);
}

}  // namespace keel::exceptions

template <>
struct fmt::formatter<keel::exceptions::Any> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::exceptions::Any& a, Ctx& ctx) const {
    keel::exceptions::TextBuilder b;
    a.FormatTo(b);
    return fmt::formatter<std::string_view>::format(std::string_view(b.data(), b.size()), ctx);
  }
};

template <>
struct fmt::formatter<keel::exceptions::Exception> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::exceptions::Exception& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Error(), ctx);
  }
};
