/// @file
/// StackTrace, one captured call-stack frame, and GetStackTrace, which
/// captures the calling thread's stack.
///
/// Capture is cheap: it stores raw return addresses only (about 100 ns for a
/// stack of 8 frames with libunwind's cached unwinder). The source file and
/// line of a frame are looked up only when they are asked for, with the
/// address of the call instruction, so a frame names the line of the call
/// itself. A frame without line information (a system library without debug
/// information, the program's entry code) names its object file and line 0.
///
/// One return address may stand for several source-level frames: the
/// functions the optimizer inlined into the one that holds the code. A
/// printed trace lists each of them, innermost first (SourceFrame).
///
/// Resolution is lazy: an object's debug information is read when a frame in
/// it is first resolved. A frame of a library that was unloaded before any
/// frame in it was resolved cannot be resolved any more (it prints
/// `<unknown>(0)`); one resolved while the library was loaded keeps its lines.
///
/// Thread-safe: any number of threads may capture and resolve at once, and a
/// child forked from a multi-threaded process may capture and print too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/Export.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/exceptions/internal/Blocks.hpp"

namespace keel::exceptions {

/// The room a fresh capture starts with; it doubles whenever it is full.
inline constexpr std::size_t stackTraceMax = 16;

/// How frame lines are written.
enum class FrameFormat {
  /// `"\tat <file>(<line>)"`.
  Plain,
  /// `"\tat <file>(<line>) <function> [<object>+0x<offset>]"`: also readable,
  /// or to be symbolized later, where there is no line information. The
  /// function is left out when nothing names it.
  Detailed,
};

/// Sets how every trace of the process writes its frame lines from now on
/// (Plain until it is set). Thread-safe.
KEEL_EXPORT void SetFrameFormat(FrameFormat format) noexcept;
/// How traces write their frame lines now.
KEEL_EXPORT FrameFormat GetFrameFormat() noexcept;

/// One source-level frame of a captured return address: the function that
/// holds the code (InlineDepth() 0), or one inlined into it, with the file
/// and line of the call it made. A plain value; its texts stay valid for the
/// rest of the process.
class KEEL_EXPORT SourceFrame {
 public:
  /// The return address of the StackTrace this frame belongs to.
  std::uintptr_t Pc() const noexcept { return pc_; }
  /// The source file, or the object's path without line information.
  std::string_view File() const noexcept { return file_; }
  /// The line of the call, or 0 without line information.
  std::int64_t Line() const noexcept { return line_; }
  /// The demangled function name, from the debug information or the symbol
  /// table; empty when neither names it.
  std::string_view Function() const noexcept { return function_; }
  /// The path of the object (executable or library) that holds the code.
  std::string_view Object() const noexcept { return object_; }
  /// The call's address relative to the object's load base, as addr2line
  /// takes it.
  std::uintptr_t Offset() const noexcept { return offset_; }
  /// 0 for the function that holds the code; n for a call inlined n levels
  /// deep into it.
  std::size_t InlineDepth() const noexcept { return inlineDepth_; }

  /// Appends the frame line, with its newline.
  void WriteTo(TextBuilder& builder, FrameFormat format) const;
  /// Appends the frame line in the process's format, with its newline.
  void WriteTo(TextBuilder& builder) const { WriteTo(builder, GetFrameFormat()); }

 private:
  friend class StackTrace;
  std::uintptr_t pc_ = 0;
  std::string_view file_;
  std::int64_t line_ = 0;
  std::string_view function_;
  std::string_view object_;
  std::uintptr_t offset_ = 0;
  std::size_t inlineDepth_ = 0;
};

/// One frame: its program counter (the return address the platform reports),
/// and, looked up on demand, its source file and line. A plain value.
///
/// Its source-level frames (Frames()) are what a trace prints: one line for
/// each inlined call, innermost first, then the function that holds the
/// code. File(), Line() and Function() are the innermost one's.
class KEEL_EXPORT StackTrace {
 public:
  /// A frame whose program counter is 0.
  constexpr StackTrace() noexcept = default;
  /// The frame of the return address `pc`.
  constexpr explicit StackTrace(std::uintptr_t pc) noexcept : pc_(pc) {}

  /// The source file path as the debug information records it (absolute for
  /// files compiled with absolute paths), or the object's path when there is
  /// no line information. Valid for the rest of the process.
  std::string_view File() const;
  /// The line of the call, or 0 when there is no line information.
  std::int64_t Line() const;
  /// The program counter: the return address the platform reported.
  std::uintptr_t Pc() const noexcept { return pc_; }
  /// The innermost source-level frame's demangled function name, or empty.
  std::string_view Function() const;
  /// The path of the object that holds the code.
  std::string_view Object() const;
  /// The call's address relative to the object's load base.
  std::uintptr_t Offset() const;
  /// The source-level frames, innermost first: at least one.
  std::vector<SourceFrame> Frames() const;

  /// Writes the frame lines, `"\tat <file>(<line>)"` each, one per
  /// source-level frame, without the last newline.
  void Print(Writer& writer) const;
  /// Writes the frame lines, `"\tat <file>(<line>)"` each, with newlines.
  void PrintLn(Writer& writer) const;
  /// Appends the frame lines, `"\tat <file>(<line>)\n"` each, one per
  /// source-level frame, in the process's format.
  void WriteTo(TextBuilder& builder) const { WriteTo(builder, GetFrameFormat()); }
  /// Appends the frame lines in the given format.
  void WriteTo(TextBuilder& builder, FrameFormat format) const;

  /// Whether both are the frame of one program counter.
  friend constexpr bool operator==(StackTrace, StackTrace) noexcept = default;

 private:
  std::uintptr_t pc_ = 0;
};

namespace internal {

struct captureStore;  // internal/Capture.hpp

}  // namespace internal

/// A captured stack: a sequence of StackTrace, innermost frame first. The
/// first stackTraceMax frames live inside the object itself, so capturing a
/// stack of up to 16 frames allocates nothing; beyond that the room doubles
/// (32, 64, ...) on the heap. A contiguous range of StackTrace.
class KEEL_EXPORT Stack {
 public:
  /// An empty stack, with the inline room.
  // Not `= default`: that would make `Stack()` zero the inline room first.
  Stack() noexcept {}
  /// A copy of the frames of `other`.
  Stack(const Stack& other) { *this = other; }
  /// Takes the frames of `other`, which is left empty.
  Stack(Stack&& other) noexcept { *this = std::move(other); }
  /// Replaces the frames with a copy of those of `other`, in the smallest room
  /// that holds them (inline when they fit).
  Stack& operator=(const Stack& other);
  /// Replaces the frames with those of `other`, which is left empty: its heap
  /// room changes hands, inline frames are copied.
  Stack& operator=(Stack&& other) noexcept;
  ~Stack() { FreeRoom(); }

  /// Appends a frame, doubling the room when it is full.
  void push_back(StackTrace frame) {
    if (size_ == capacity_) Reserve(capacity_ * 2);
    mutableData()[size_++] = frame;
  }
  /// Appends n frames given as raw return addresses, in one copy.
  // A frame is its address's bits, so the unwinder's buffer copies over as
  // bytes.
  void AppendRaw(void* const* pcs, std::size_t n) {
    static_assert(sizeof(StackTrace) == sizeof(void*));
    Reserve(size_ + n);
    if (n != 0) std::memcpy(static_cast<void*>(mutableData() + size_), pcs, n * sizeof(void*));
    size_ += n;
  }
  /// Makes room for at least n frames: the room stays a power-of-two multiple
  /// of stackTraceMax.
  void Reserve(std::size_t n) {
    if (n > capacity_) Grow(n);
  }

  /// @name The range (pointers to the frames, innermost first)
  /// The pointers stay valid until the stack next changes or goes away.
  /// @{

  /// The number of frames.
  std::size_t size() const noexcept { return size_; }
  /// The room: how many frames fit before it next doubles.
  std::size_t capacity() const noexcept { return capacity_; }
  /// Whether there are no frames.
  bool empty() const noexcept { return size_ == 0; }
  /// The innermost frame.
  const StackTrace* data() const noexcept { return heap_ != nullptr ? heap_ : inlineFrames(); }
  /// The innermost frame.
  const StackTrace* begin() const noexcept { return data(); }
  /// Just past the outermost frame.
  const StackTrace* end() const noexcept { return data() + size_; }
  /// The frame at `i` (below size(); 0 is the innermost), unchecked.
  const StackTrace& operator[](std::size_t i) const noexcept { return data()[i]; }

  /// @}

  /// Every frame's source-level frames, innermost first: what a trace prints.
  std::vector<SourceFrame> Frames() const;

  /// Whether both hold the same frames in the same order.
  friend bool operator==(const Stack& a, const Stack& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend struct internal::captureStore;

  // Stores the n frames of a fresh capture into this empty stack in whole
  // chunks of stackTraceMax frames: a fixed-size copy compiles to a few
  // vector moves, where a copy of n frames becomes `rep movs`, slow to start
  // for a few dozen bytes. `pcs` must be readable up to n rounded up to a
  // chunk (the room, a multiple of the chunk, always is).
  void StoreCapture(void* const* pcs, std::size_t n) {
    static_assert(sizeof(StackTrace) == sizeof(void*));
    Reserve(n);
    StackTrace* out = mutableData();
    for (std::size_t i = 0; i < n; i += stackTraceMax) {
      std::memcpy(static_cast<void*>(out + i), pcs + i, stackTraceMax * sizeof(void*));
    }
    size_ = n;
  }

  StackTrace* mutableData() noexcept { return heap_ != nullptr ? heap_ : inlineFrames(); }
  // The inline room's frames. Storage of std::byte implicitly creates the
  // StackTrace objects (an implicit-lifetime type) without initializing
  // them: a capture writes only the frames it stores, and nothing reads
  // past size_.
  StackTrace* inlineFrames() noexcept {
    return std::launder(reinterpret_cast<StackTrace*>(inline_));
  }
  const StackTrace* inlineFrames() const noexcept {
    return std::launder(reinterpret_cast<const StackTrace*>(inline_));
  }
  // Raw memory, not new[]: StackTrace() would zero every frame first. (The
  // block implicitly creates the frames, as inline_ does.)
  static StackTrace* AllocateRoom(std::size_t frames) {
    return static_cast<StackTrace*>(internal::allocateBlock(frames * sizeof(StackTrace)));
  }
  void FreeRoom() noexcept {
    if (heap_ != nullptr) internal::freeBlock(heap_, capacity_ * sizeof(StackTrace));
    heap_ = nullptr;
    capacity_ = stackTraceMax;
  }
  // Out of line, out of the way of the inline Reserve: a capture of up to
  // 16 frames never comes here.
  void Grow(std::size_t n);

  StackTrace* heap_ = nullptr;  // the room when it outgrew the inline one (owned), or null
  std::size_t capacity_ = stackTraceMax;
  std::size_t size_ = 0;
  alignas(StackTrace) std::byte inline_[stackTraceMax * sizeof(StackTrace)];
};

static_assert(std::is_trivially_copyable_v<StackTrace> &&
                  std::is_trivially_destructible_v<StackTrace>,
              "Stack's raw room relies on StackTrace being an implicit-lifetime type");

/// Output to a std::ostream: a frame as StackTrace::Print writes it,
/// `"\tat <file>(<line>)"`.
KEEL_EXPORT std::ostream& operator<<(std::ostream& os, const StackTrace& frame);
/// Output to a std::ostream: a stack as its frame lines,
/// `"\tat <file>(<line>)\n"` each (nothing when empty), as
/// PrintStackTraceByArray writes them.
KEEL_EXPORT std::ostream& operator<<(std::ostream& os, const Stack& stack);

/// The calling thread's stack, innermost first: the function that called
/// GetStackTrace, then its caller, out to the outermost frame the platform
/// reports (`_start` on the main thread, `clone3` on other threads). The
/// storage starts with room for stackTraceMax frames and doubles as needed;
/// nothing limits the depth.
///
/// A function the optimizer inlined has no return address of its own; the
/// frame it was merged into lists it among its source-level frames, so a
/// printed trace shows it. A tail call leaves no trace at all: the caller's
/// frame is gone before the callee runs, and nothing can recover it.
[[gnu::noinline]] KEEL_EXPORT Stack GetStackTrace();

}  // namespace keel::exceptions
