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

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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
[[gnu::noinline]] std::vector<StackTrace> GetStackTrace();

}  // namespace keel::exceptions
