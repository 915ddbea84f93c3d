/*
 * Manages the storage of captured stacks and turns their raw addresses into text. Stack assignment
 * and growth move frames between the inline room and a heap block, keeping heap_, capacity_ and
 * size_ in step. Frames hold only a program counter, so file and line are resolved when a frame is
 * queried or written. The printing functions format into a local TextBuilder first, then hand over
 * the finished text in one piece.
 */
#include "keel/exceptions/StackTrace.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <utility>

#include "keel/exceptions/Writer.hpp"
#include "keel/exceptions/internal/Capture.hpp"
#include "keel/exceptions/internal/Symbolizer.hpp"
#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

// --- stacks -------------------------------------------------------------------------

Stack& Stack::operator=(const Stack& other) {
  if (this == &other) return *this;
  FreeRoom();
  // Zeroed before Reserve, since Grow copies begin() to end() and the old frames are gone; if the
  // allocation throws, this stays a valid empty stack.
  size_ = 0;
  Reserve(other.size_);
  std::copy(other.begin(), other.end(), mutableData());
  size_ = other.size_;
  return *this;
}

Stack& Stack::operator=(Stack&& other) noexcept {
  if (this == &other) return *this;
  FreeRoom();
  heap_ = std::exchange(other.heap_, nullptr);
  // The source gets its inline capacity back with its null heap_, so it can be filled again.
  capacity_ = std::exchange(other.capacity_, stackTraceMax);
  size_ = std::exchange(other.size_, 0);
  if (heap_ == nullptr)
    std::copy(other.inlineFrames(), other.inlineFrames() + size_, inlineFrames());
  return *this;
}

void Stack::Grow(std::size_t n) {
  // Doubling from the current room: with 16 frames of room and n = 40, it goes to 32, then 64.
  std::size_t room = capacity_;
  while (room < n) room *= 2;
  StackTrace* grown = AllocateRoom(room);
  std::copy(begin(), end(), grown);
  // Must follow the copy and precede the new capacity_, because it frees the old block by its old
  // size.
  FreeRoom();
  heap_ = grown;
  capacity_ = room;
}

// --- frames -------------------------------------------------------------------------

namespace {

void AppendFrameLine(TextBuilder& out, std::uintptr_t pc, bool newline) {
  internal::location loc = internal::resolve(pc);
  fmt::format_to(std::back_inserter(out), "\tat {}({})", loc.file, loc.line);
  if (newline) out.push_back('\n');
}

}  // namespace

std::string_view StackTrace::File() const { return internal::resolve(pc_).file; }
std::int64_t StackTrace::Line() const { return internal::resolve(pc_).line; }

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

Stack GetStackTrace() {
  Stack stack;
  // The capture begins with this function itself: left out.
  KEEL_INTERNAL_CAPTURE_STACK(stack, 1);
  KEEL_KEEP_FRAME();
  return stack;
}

std::ostream& operator<<(std::ostream& os, const StackTrace& frame) {
  TextBuilder b;
  AppendFrameLine(b, frame.Pc(), false);
  return os << std::string_view(b.data(), b.size());
}

std::ostream& operator<<(std::ostream& os, const Stack& stack) {
  TextBuilder b;
  for (const StackTrace& frame : stack) AppendFrameLine(b, frame.Pc(), true);
  // Inserted as one string, so a width set on os pads the whole text, not each line.
  return os << std::string_view(b.data(), b.size());
}

}  // namespace keel::exceptions
