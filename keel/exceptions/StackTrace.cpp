/*
 * Keeps captured return addresses in a growable stack and turns them into source-level frames and
 * text on demand. Capture stores addresses only; the accessors, Frames() and the printing
 * functions of StackTrace pass the address to internal::resolve, which may yield several levels
 * for one address. Text output ends in AppendLine, which fills a TextBuilder before anything
 * reaches a writer or stream. The process-wide frame format is the only state shared here.
 */
#include "keel/exceptions/StackTrace.hpp"

#include <algorithm>
#include <atomic>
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
  // The old frames go first, and size_ must be 0 before Reserve: Grow copies begin() to end(),
  // which would otherwise read inline slots that may never have been written.
  FreeRoom();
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
  capacity_ = std::exchange(other.capacity_, stackTraceMax);
  size_ = std::exchange(other.size_, 0);
  // By now other.size_ is 0, so the count comes from this stack's size_. A heap block has simply
  // changed owner and needs no copy.
  if (heap_ == nullptr)
    std::copy(other.inlineFrames(), other.inlineFrames() + size_, inlineFrames());
  return *this;
}

// Doubles from the current room, so 40 frames take a room of 16 to 64. The old block is freed only
// after its frames are copied, and while capacity_ still holds its size; FreeRoom resets both
// fields, so the new values are set last.
void Stack::Grow(std::size_t n) {
  std::size_t room = capacity_;
  while (room < n) room *= 2;
  StackTrace* grown = AllocateRoom(room);
  std::copy(begin(), end(), grown);
  FreeRoom();
  heap_ = grown;
  capacity_ = room;
}

// --- frames -------------------------------------------------------------------------

namespace {

// Relaxed order is enough, as no other data is published through this value.
std::atomic<FrameFormat> frameFormat{FrameFormat::Plain};

void AppendLine(TextBuilder& out, const internal::level& l, std::string_view object,
                std::uintptr_t offset, FrameFormat format) {
  auto to = std::back_inserter(out);
  fmt::format_to(to, "\tat {}({})", l.file, l.line);
  if (format == FrameFormat::Detailed) {
    if (!l.function.empty()) fmt::format_to(to, " {}", l.function);
    fmt::format_to(to, " [{}+0x{:x}]", object, offset);
  }
  out.push_back('\n');
}

// The frame lines of one return address, each with its newline.
void AppendFrameLines(TextBuilder& out, std::uintptr_t pc, FrameFormat format) {
  internal::resolved r;
  internal::resolve(pc, r);
  for (std::size_t i = 0; i < r.count; ++i)
    AppendLine(out, r.levels[i], r.object, r.offset, format);
}

// Relies on resolve giving at least one level, the innermost at index 0.
internal::level Innermost(std::uintptr_t pc, internal::resolved& r) {
  internal::resolve(pc, r);
  return r.levels[0];
}

// Drops the final newline only; those between the lines of inlined calls stay.
void WriteWithoutLastNewline(Writer& writer, const TextBuilder& b) {
  std::string_view text(b.data(), b.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  WriteFully(writer, text);
}

}  // namespace

void SetFrameFormat(FrameFormat format) noexcept {
  frameFormat.store(format, std::memory_order_relaxed);
}
FrameFormat GetFrameFormat() noexcept { return frameFormat.load(std::memory_order_relaxed); }

// Uses the stored fields, so no address is resolved again.
void SourceFrame::WriteTo(TextBuilder& builder, FrameFormat format) const {
  AppendLine(builder, {file_, line_, function_}, object_, offset_, format);
}

std::string_view StackTrace::File() const {
  internal::resolved r;
  return Innermost(pc_, r).file;
}
std::int64_t StackTrace::Line() const {
  internal::resolved r;
  return Innermost(pc_, r).line;
}
std::string_view StackTrace::Function() const {
  internal::resolved r;
  return Innermost(pc_, r).function;
}
std::string_view StackTrace::Object() const {
  internal::resolved r;
  internal::resolve(pc_, r);
  return r.object;
}
std::uintptr_t StackTrace::Offset() const {
  internal::resolved r;
  internal::resolve(pc_, r);
  return r.offset;
}

// One lookup fills every level, where each single accessor does its own.
std::vector<SourceFrame> StackTrace::Frames() const {
  internal::resolved r;
  internal::resolve(pc_, r);
  std::vector<SourceFrame> frames(r.count);
  for (std::size_t i = 0; i < r.count; ++i) {
    SourceFrame& f = frames[i];
    f.pc_ = pc_;
    f.file_ = r.levels[i].file;
    f.line_ = r.levels[i].line;
    f.function_ = r.levels[i].function;
    f.object_ = r.object;
    f.offset_ = r.offset;
    // With three levels the depths are 2, 1, 0: the last is the function that holds the code.
    f.inlineDepth_ = r.count - 1 - i;
  }
  return frames;
}

// The result is flat: two addresses with 3 and 1 levels give 4 entries, and an inline depth of 0
// ends each address's group.
std::vector<SourceFrame> Stack::Frames() const {
  std::vector<SourceFrame> all;
  for (const StackTrace& frame : *this) {
    std::vector<SourceFrame> levels = frame.Frames();
    all.insert(all.end(), levels.begin(), levels.end());
  }
  return all;
}

void StackTrace::WriteTo(TextBuilder& builder, FrameFormat format) const {
  AppendFrameLines(builder, pc_, format);
}

void StackTrace::Print(Writer& writer) const {
  TextBuilder b;
  AppendFrameLines(b, pc_, GetFrameFormat());
  WriteWithoutLastNewline(writer, b);
}

void StackTrace::PrintLn(Writer& writer) const {
  TextBuilder b;
  AppendFrameLines(b, pc_, GetFrameFormat());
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
  frame.WriteTo(b);
  std::string_view text(b.data(), b.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return os << text;
}

// Unlike the output of a single frame, this keeps the last newline.
std::ostream& operator<<(std::ostream& os, const Stack& stack) {
  TextBuilder b;
  for (const StackTrace& frame : stack) frame.WriteTo(b);
  return os << std::string_view(b.data(), b.size());
}

}  // namespace keel::exceptions
