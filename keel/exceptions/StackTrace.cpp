#include "keel/exceptions/StackTrace.hpp"

#include <iterator>

#include "keel/exceptions/Writer.hpp"
#include "keel/exceptions/internal/Capture.hpp"
#include "keel/exceptions/internal/Symbolizer.hpp"

#define KEEL_KEEP_FRAME() asm volatile("" ::: "memory")

namespace keel::exceptions {
namespace {

void AppendFrameLine(TextBuilder& out, std::uintptr_t pc, bool newline) {
  internal::Location loc = internal::Resolve(pc);
  fmt::format_to(std::back_inserter(out), "\tat {}({})", loc.file, loc.line);
  if (newline) out.push_back('\n');
}

}  // namespace

std::string_view StackTrace::File() const { return internal::Resolve(pc_).file; }
std::int64_t StackTrace::Line() const { return internal::Resolve(pc_).line; }

void StackTrace::WriteTo(TextBuilder& builder) const { AppendFrameLine(builder, pc_, true); }

void StackTrace::Print(Writer& writer) const {
  TextBuilder b;
  AppendFrameLine(b, pc_, false);
  WriteFully(writer, std::string_view(b.data(), b.size()));
}

void StackTrace::PrintLn(Writer& writer) const {
  TextBuilder b;
  AppendFrameLine(b, pc_, true);
  WriteFully(writer, std::string_view(b.data(), b.size()));
}

std::vector<StackTrace> GetStackTrace() {
  // Capture into a buffer on the stack; only a deeper stack than it holds
  // pays for a heap buffer (doubling until the whole stack fits).
  constexpr int kLocal = 128;
  void* local[kLocal];
  void** frames = local;
  int size = kLocal;
  int n = internal::RawBacktrace(frames, size);
  std::vector<void*> deep;
  while (n == size) {
    size *= 2;
    deep.resize(static_cast<std::size_t>(size));
    frames = deep.data();
    n = internal::RawBacktrace(frames, size);
  }
  // frames[0] lies in RawBacktrace, frames[1] in this function.
  constexpr int kOwnFrames = 2;
  const std::size_t count = n > kOwnFrames ? static_cast<std::size_t>(n - kOwnFrames) : 0;
  std::size_t room = stackTraceMax;
  while (room < count) room *= 2;
  std::vector<StackTrace> stack;
  stack.reserve(room);
  for (std::size_t i = 0; i < count; ++i) {
    stack.emplace_back(reinterpret_cast<std::uintptr_t>(frames[i + kOwnFrames]));
  }
  KEEL_KEEP_FRAME();
  return stack;
}

}  // namespace keel::exceptions
