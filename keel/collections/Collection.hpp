// -----------------------------------------------------------------------------
// File: keel/collections/Collection.hpp
// -----------------------------------------------------------------------------
//
// String(iterable): the one text rendering of every keel collection: the
// elements in iteration order between square brackets, separated by ", ",
// each in its default text formatting; "[]" when there are none.
//
//   String(*list) == "[1, 2, 3]"
#pragma once

#include <string>

#include "keel/collections/Iterable.hpp"
#include "keel/exceptions/Any.hpp"

namespace keel::collections {

// String
//
// Walks one iterator: HasNext() n + 1 times and Next() n times for n
// elements. The Exception of each Next() is dropped; the element that came
// with it is rendered either way, so an element that vanished between
// HasNext() and Next() shows as the zero value's text. Shows exactly what the
// collection's iterator yields while other threads change it.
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

}  // namespace keel::collections
