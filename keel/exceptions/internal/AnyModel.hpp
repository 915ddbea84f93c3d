// The heap cell of Any and the default text formatting of the values it
// holds there (installed with the API, not part of it; Any.hpp documents
// the formatting).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>  // standard containers format as [a, b]

#include <concepts>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "keel/Export.hpp"
#include "keel/exceptions/Result.hpp"

namespace keel::exceptions {

class Any;
class RuntimeException;

namespace internal {

template <class T>
concept errorValue = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept dereferenceable = requires(const T& p) {
  {static_cast<bool>(p)};
  {*p};
};

template <class T>
concept record = std::derived_from<std::remove_cvref_t<T>, RuntimeException>;

KEEL_EXPORT std::string typeName(const std::type_info& type);

// The heap cell for values that are not held inline.
class KEEL_EXPORT anyModel {
 public:
  virtual ~anyModel() = default;
  virtual void formatTo(TextBuilder& out) const = 0;
  virtual const std::type_info& type() const noexcept = 0;
  virtual const void* get() const noexcept = 0;
};

template <class T>
void formatValue(TextBuilder& out, const T& v) {
  // Error() and String() may give a std::string by value: the reference
  // keeps that temporary alive while its view is appended.
  if constexpr (errorValue<T>) {
    const auto& text = v.Error();
    std::string_view view = text;
    out.append(view.data(), view.data() + view.size());
  } else if constexpr (stringer<T>) {
    const auto& text = v.String();
    std::string_view view = text;
    out.append(view.data(), view.data() + view.size());
  } else if constexpr (dereferenceable<T> && !std::is_same_v<std::decay_t<T>, const char*>) {
    if (!v) {
      fmt::format_to(std::back_inserter(out), "<nil>");
    } else {
      formatValue(out, *v);
    }
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    fmt::format_to(std::back_inserter(out), "<{}>", typeName(typeid(T)));
  }
}

template <class T>
class anyModelOf final : public anyModel {
 public:
  explicit anyModelOf(T v) : value_(std::move(v)) {}
  void formatTo(TextBuilder& out) const override { formatValue(out, value_); }
  const std::type_info& type() const noexcept override { return typeid(T); }
  const void* get() const noexcept override { return &value_; }

 private:
  T value_;
};

KEEL_EXPORT std::ostream& streamAny(std::ostream& os, const Any& a);

}  // namespace internal
}  // namespace keel::exceptions
