/*
 * Turns an Any into its default text by visiting the variant it holds. FormatTo appends that text
 * to a caller's TextBuilder; ToString and streamAny call it with a builder of their own, so string
 * and stream output agree. Values in the shared cell write themselves through their model.
 */
#include "keel/exceptions/Any.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <ostream>

#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

namespace internal {

std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free as the deleter; when it fails, the
  // raw type.name() is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace internal

void Any::FormatTo(TextBuilder& out) const {
  auto append = [&out](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  struct Visitor {
    TextBuilder& out;
    decltype(append)& put;
    void operator()(std::monostate) const { put("<nil>"); }
    void operator()(bool b) const { put(b ? "true" : "false"); }
    void operator()(std::int64_t i) const { digits(fmt::format_int(i)); }
    void operator()(std::uint64_t u) const { digits(fmt::format_int(u)); }
    // The view points into the format_int temporary, which lives until the caller's full
    // expression ends, so put must copy the characters at once.
    void digits(const fmt::format_int& text) const { put({text.data(), text.size()}); }
    void operator()(double d) const {
      fmt::memory_buffer text;
      fmt::format_to(std::back_inserter(text), "{}", d);
      put(std::string_view(text.data(), text.size()));
    }
    void operator()(const std::string& s) const { put(s); }
    void operator()(const Exception& e) const { put(e.Error()); }
    void operator()(const std::shared_ptr<const internal::anyModel>& m) const { m->formatTo(out); }
  };
  std::visit(Visitor{out, append}, value_);
}

std::string Any::ToString() const {
  // A held string is copied straight out, giving the same text FormatTo would append.
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  TextBuilder b;
  FormatTo(b);
  return b.ToString();
}

std::ostream& internal::streamAny(std::ostream& os, const Any& a) {
  TextBuilder b;
  a.FormatTo(b);
  return os << std::string_view(b.data(), b.size());
}

}  // namespace keel::exceptions
