// -----------------------------------------------------------------------------
// File: keel/exceptions/StackTrace.hpp
// -----------------------------------------------------------------------------
//
// StackTrace, one captured call-stack frame, and GetStackTrace, which
// captures the calling thread's stack.
//
// Capture is cheap: it stores raw return addresses only (about 100 ns for a
// stack of 8 frames with libunwind's cached unwinder). The source file and
// line of a frame are looked up only when they are asked for, with the
// address of the call instruction, so a frame names the line of the call
// itself. A frame without line information (a system library without debug
// information, the program's entry code) names its object file and line 0.
//
// Thread-safe: any number of threads may capture and resolve at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <utility>

#include "keel/exceptions/Result.hpp"

namespace keel::exceptions {

// The room a fresh capture starts with; it doubles whenever it is full.
inline constexpr std::size_t stackTraceMax = 16;

// StackTrace
//
// One frame: its program counter (the return address the platform reports),
// and, looked up on demand, its source file and line. A plain value.
class StackTrace {
 public:
  constexpr StackTrace() noexcept = default;
  constexpr explicit StackTrace(std::uintptr_t pc) noexcept : pc_(pc) {}

  // The source file path as the debug information records it (absolute for
  // files compiled with absolute paths), or the object's path when there is
  // no line information. Valid for the rest of the process.
  std::string_view File() const;
  // The line of the call, or 0 when there is no line information.
  std::int64_t Line() const;
  std::uintptr_t Pc() const noexcept { return pc_; }

  // Writes the frame line, "\tat <file>(<line>)", without / with its newline.
  void Print(Writer& writer) const;
  void PrintLn(Writer& writer) const;
  // Appends the frame line "\tat <file>(<line>)\n".
  void WriteTo(TextBuilder& builder) const;

  friend constexpr bool operator==(StackTrace, StackTrace) noexcept = default;

 private:
  std::uintptr_t pc_ = 0;
};

// Stack
//
// A captured stack: a sequence of StackTrace, innermost frame first. The
// first stackTraceMax frames live inside the object itself, so capturing a
// stack of up to 16 frames allocates nothing; beyond that the room doubles
// (32, 64, ...) on the heap. A contiguous range of StackTrace.
class Stack {
 public:
  Stack() noexcept = default;
  Stack(const Stack& other) { *this = other; }
  Stack(Stack&& other) noexcept { *this = std::move(other); }
  Stack& operator=(const Stack& other) {
    if (this == &other) return *this;
    Clear();
    Reserve(other.size_);
    std::copy(other.begin(), other.end(), mutableData());
    size_ = other.size_;
    return *this;
  }
  Stack& operator=(Stack&& other) noexcept {
    if (this == &other) return *this;
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
    size_ = other.size_;
    if (!heap_) std::copy(other.inline_, other.inline_ + size_, inline_);
    other.capacity_ = stackTraceMax;
    other.size_ = 0;
    return *this;
  }
  ~Stack() = default;

  // Appends a frame, doubling the room when it is full.
  void push_back(StackTrace frame) {
    if (size_ == capacity_) Reserve(capacity_ * 2);
    mutableData()[size_++] = frame;
  }
  // Appends n frames given as raw return addresses, in one copy.
  void AppendRaw(void* const* pcs, std::size_t n) {
    Reserve(size_ + n);
    StackTrace* out = mutableData() + size_;
    for (std::size_t i = 0; i < n; ++i) out[i] = StackTrace(reinterpret_cast<std::uintptr_t>(pcs[i]));
    size_ += n;
  }
  // Makes room for at least n frames: the room stays a power-of-two multiple
  // of stackTraceMax.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t room = capacity_;
    while (room < n) room *= 2;
    auto grown = std::make_unique<StackTrace[]>(room);
    std::copy(begin(), end(), grown.get());
    heap_ = std::move(grown);
    capacity_ = room;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const StackTrace* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  const StackTrace* begin() const noexcept { return data(); }
  const StackTrace* end() const noexcept { return data() + size_; }
  const StackTrace& operator[](std::size_t i) const noexcept { return data()[i]; }

  friend bool operator==(const Stack& a, const Stack& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  StackTrace* mutableData() noexcept { return heap_ ? heap_.get() : inline_; }
  void Clear() noexcept {
    heap_.reset();
    capacity_ = stackTraceMax;
    size_ = 0;
  }

  std::unique_ptr<StackTrace[]> heap_;
  std::size_t capacity_ = stackTraceMax;
  std::size_t size_ = 0;
  StackTrace inline_[stackTraceMax];
};

// Output to a std::ostream: a frame as StackTrace::Print writes it,
// "\tat <file>(<line>)"; a stack as its frame lines, "\tat <file>(<line>)\n"
// each (nothing when empty), as PrintStackTraceByArray writes them.
std::ostream& operator<<(std::ostream& os, const StackTrace& frame);
std::ostream& operator<<(std::ostream& os, const Stack& stack);

// GetStackTrace
//
// The calling thread's stack, innermost first: the function that called
// GetStackTrace, then its caller, out to the outermost frame the platform
// reports (`_start` on the main thread, `clone3` on other threads). The
// storage starts with room for stackTraceMax frames and doubles as needed;
// nothing limits the depth.
//
// Calls merged into their callers by the optimizer (inlined functions, tail
// calls) have no frame of their own.
[[gnu::noinline]] Stack GetStackTrace();

}  // namespace keel::exceptions
