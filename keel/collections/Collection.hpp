/// @file
/// String(iterable): the one text rendering of every keel collection: the
/// elements in iteration order between square brackets, separated by ", ",
/// each in its default text formatting; "[]" when there are none.
///
/// @code
/// String(*list) == "[1, 2, 3]"
/// @endcode
///
/// {fmt} and std::ostream render every keel collection (any class derived
/// from `Iterable<T>`) with String too; fmt, not as one of its ranges:
///
/// @code
/// fmt::format("{}", *list) == list->String()   // [a b], never ["a b"]
/// std::cout << *list;                          // needs <ostream>
/// @endcode
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

#include "keel/collections/Iterable.hpp"
#include "keel/exceptions/Any.hpp"

namespace keel::collections {

/// The text rendering of `iterable`: its elements in iteration order between
/// square brackets, separated by ", "; "[]" when there are none.
///
/// Walks one iterator: HasNext() n + 1 times and Next() n times for n
/// elements. The Exception of each Next() is dropped; the element that came
/// with it is rendered either way, so an element that vanished between
/// HasNext() and Next() shows as the zero value's text. Shows exactly what the
/// collection's iterator yields while other threads change it.
template <class T>
std::string String(const Iterable<T>& iterable) {
  auto it = iterable.Iterator();
  if (!it->HasNext()) return "[]";
  exceptions::TextBuilder builder;
  builder.push_back('[');
  auto appendNext = [&] {
    auto [value, err] = it->Next();
    (void)err;
    exceptions::Any(value).FormatTo(builder);
  };
  appendNext();
  while (it->HasNext()) {
    builder.push_back(',');
    builder.push_back(' ');
    appendNext();
  }
  builder.push_back(']');
  return std::string(builder.data(), builder.size());
}

namespace internal {

template <class T>
std::true_type iterableProbe(const Iterable<T>*);
std::false_type iterableProbe(...);

}  // namespace internal

/// A keel collection: a class derived from exactly one `Iterable<T>`.
template <class C>
concept DerivedFromIterable =
    decltype(internal::iterableProbe(static_cast<const C*>(nullptr)))::value;

/// Output to a std::ostream: String(collection).
// Declared here, with String, for the reason given below for fmt (GoogleTest
// too picks one printer per type and program).
template <DerivedFromIterable C>
std::ostream& operator<<(std::ostream& os, const C& collection) {
  return os << collections::String(collection);
}

}  // namespace keel::collections

// Declared here, beside String, so that every program that sees a keel
// collection sees these too: fmt's range formatter would otherwise render it
// in a translation unit that lacks them (and differently: it quotes texts).
template <keel::collections::DerivedFromIterable C, class Char>
struct fmt::is_range<C, Char> : std::false_type {};

template <keel::collections::DerivedFromIterable C>
struct fmt::formatter<C, char> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const C& collection, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(keel::collections::String(collection), ctx);
  }
};
