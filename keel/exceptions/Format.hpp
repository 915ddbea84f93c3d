/// @file
/// {fmt} formatting of the record kinds and of captured stacks. Exception and
/// Any format by Any.hpp's formatters; together they read as Ostream.hpp
/// streams them:
///
/// @code
/// fmt::format("{}", err)      // err.Error() ("<nil>" when null)
/// fmt::format("{}", record)   // any record kind (RuntimeException and its
///                             // derived kinds): its Error()
/// fmt::format("{}", frame)    // "\tat <file>(<line>)"
/// fmt::format("{}", *stack)   // one "\tat <file>(<line>)\n" per frame
/// fmt::to_string(builder)     // a TextBuilder's text, as builder.ToString()
/// @endcode
///
/// Every one takes a string's width, fill and alignment (`"{:>40}"`) for its
/// whole text.
/// A Stack formats as its frame lines, not as fmt's `"[a, b]"` range.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string_view>

#include "keel/exceptions/Exception.hpp"

template <class R>
requires std::derived_from<R, keel::exceptions::RuntimeException>
struct fmt::formatter<R, char> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const R& record, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(record.Error(), ctx);
  }
};

template <>
struct fmt::formatter<keel::exceptions::StackTrace> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::exceptions::StackTrace& frame, Ctx& ctx) const {
    keel::exceptions::TextBuilder b;
    frame.WriteTo(b);
    // The frame line without its newline, as StackTrace::Print writes it.
    return fmt::formatter<std::string_view>::format(std::string_view(b.data(), b.size() - 1), ctx);
  }
};

template <>
struct fmt::formatter<keel::exceptions::Stack> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::exceptions::Stack& stack, Ctx& ctx) const {
    keel::exceptions::TextBuilder b;
    for (const keel::exceptions::StackTrace& frame : stack) frame.WriteTo(b);
    return fmt::formatter<std::string_view>::format(std::string_view(b.data(), b.size()), ctx);
  }
};

// A TextBuilder formats as its text: without this, {fmt} would take it for a
// range of characters.
template <>
struct fmt::formatter<keel::exceptions::TextBuilder> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const keel::exceptions::TextBuilder& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.View(), ctx);
  }
};
