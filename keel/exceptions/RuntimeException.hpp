/// @file
/// RuntimeException, the exception record, and its constructor.
///
/// A record holds an error text (its message), a header text printed in front
/// of it, the call stack captured at construction (or none), and an optional
/// cause. It never changes after construction. It is a value type: copy it,
/// or hand it to an Exception, which keeps a shared copy.
///
/// Users derive their own record kinds from it:
///
/// @code
/// class ParseError : public keel::exceptions::RuntimeException {
///  public:
///   explicit ParseError(RuntimeException base) : RuntimeException(std::move(base)) {}
/// };
/// ParseError NewParseError(std::string_view what) {
///   return ParseError(NewRuntimeException(what, "parse error:", true, nullptr));
/// }
/// @endcode
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"
#include "keel/exceptions/Result.hpp"
#include "keel/exceptions/StackTrace.hpp"
#include "keel/exceptions/internal/RecordMaking.hpp"

namespace keel::exceptions {

/// The header given to records made with an empty one.
inline constexpr std::string_view kDefaultExceptionMessage = "exception caused:";
/// The error text of a record whose message is empty.
inline constexpr std::string_view kEmptyMessageError = "index out of bound";

/// The exception record; see RuntimeException.hpp.
class KEEL_EXPORT RuntimeException {
 public:
  /// A record not made by a constructor: empty message and header, no stack,
  /// no cause. Its trace is one line that begins with a space.
  RuntimeException() = default;
  /// A copy of the record. No move operations: moving from a record copies it,
  /// so that the record moved from stays whole (an immutable record has
  /// nothing to give away, and its header may be a view of text that it
  /// shares).
  RuntimeException(const RuntimeException&) = default;
  /// Makes this record a copy of the source; as with the copy constructor,
  /// there is no move.
  RuntimeException& operator=(const RuntimeException&) = default;
  /// Unlinks a cause chain that this record alone keeps alive link by link,
  /// so that destroying a chain of any length takes no stack per link.
  // Inline, so that a record without a cause is destroyed without a call.
  virtual ~RuntimeException() {
    if (cause_) UnlinkCause();
  }

  /// @name The contract (the operations that an Exception hands on to its record)
  /// @{

  /// Appends the whole trace (header, frames, then each cause after
  /// "caused by: ") to `builder`.
  ///
  /// The chain is rendered in a loop, whatever its length; what an override
  /// writes before or after calling this one stands where a recursive
  /// rendering would put it.
  virtual void BuildPrintStackTrace(TextBuilder& builder) const;
  /// The cause, or null.
  Exception Cause() const { return cause_; }
  /// The message, or "index out of bound" when the message is empty.
  virtual std::string_view Error() const;
  /// Writes the whole trace to standard error.
  void PrintStackTrace() const;
  /// Writes the whole trace to `writer`; a write error is reported with Print().
  void PrintStackTraceTo(Writer& writer) const;
  /// The frames captured at construction, innermost first; absent when none
  /// were asked for.
  const std::optional<keel::exceptions::Stack>& StackTrace() const noexcept { return stackTrace_; }

  /// @}

  /// @name The fields as they stand
  /// @{

  /// The message itself: empty where Error() gives "index out of bound".
  std::string_view Message() const noexcept { return message_; }
  /// The header printed in front of the error text (empty only for a record
  /// not made by a constructor).
  std::string_view ExceptionMessage() const noexcept { return exceptionMessage_; }

  /// @}

 private:
  friend RuntimeException NewRuntimeException(const Any& message, std::string_view exceptionMessage,
                                              bool getStackTrace, const Any& cause);
  friend IndexOutOfBound NewRuntimeException(internal::inPlace, const Any& message,
                                             bool getStackTrace);
  friend Exception NewRuntimeException(internal::sharedIndexOutOfBound, const Any& message,
                                       bool getStackTrace);
  friend Exception NewRuntimeException(internal::sharedIndexOutOfBound, bool getStackTrace);
  friend union internal::predefinedRecord;
  friend class IndexOutOfBound;  // made with its stack in place, as below
  // A predefined record: `staticHeader` (static storage) and nothing else.
  // constexpr, so that such records are made at compile time.
  constexpr explicit RuntimeException(std::string_view staticHeader) noexcept
      : exceptionMessage_(staticHeader) {}
  // A record with an empty stack present (or none), for NewRuntimeException
  // to capture into. The stack is made in place: a default std::optional is
  // zeroed whole first (libstdc++ with GCC), which costs more than the stack.
  explicit RuntimeException(bool withStack) noexcept
      : stackTrace_(withStack ? std::optional<keel::exceptions::Stack>(std::in_place)
                              : std::nullopt) {}
  // The constructor's steps after the capture, shared by every form: inline
  // checks for the common record (the default header, an empty message, no
  // cause), the rest out of line.
  static void Fill(RuntimeException& r, const Any& message, std::string_view exceptionMessage,
                   const Any& cause);
  static void FillMessage(RuntimeException& r, const Any& message);
  static void SetHeader(RuntimeException& r, std::string_view exceptionMessage);
  static void SetCause(RuntimeException& r, const Any& cause);
  static void SetMessage(RuntimeException& r, const Any& message);
  void UnlinkCause() noexcept;

  // The message: empty, or a view of messageOwner_ (shared by copies). Not
  // a std::string, so that a record without one can be made at compile time.
  std::string_view message_;
  std::shared_ptr<const std::string> messageOwner_;
  // The header: a view of static storage for the package's own headers (no
  // allocation on the hot path), or of headerOwner_ for any other text.
  std::string_view exceptionMessage_;
  std::shared_ptr<const std::string> headerOwner_;
  std::optional<keel::exceptions::Stack> stackTrace_;
  Exception cause_;
};

/// Makes a record:
///   - when `getStackTrace` is true, its stack is captured here, so the first
///     frame is NewRuntimeException itself, then its caller, and so on out;
///     otherwise the stack is absent;
///   - an empty `exceptionMessage` becomes "exception caused:";
///   - a null `cause` gives no cause; an exception (any record kind, or an
///     Exception) is kept as it is; any other value is wrapped in a
///     PackageException with header "exception caused:", no stack, no cause;
///   - the message is the default text formatting of `message` (`"<nil>"` when
///     it is null).
///
/// @code
/// auto e = NewRuntimeException("disk full", "", false, nullptr);
/// e.Error() == "disk full";  e.ExceptionMessage() == "exception caused:"
/// @endcode
[[nodiscard, gnu::noinline]] KEEL_EXPORT RuntimeException NewRuntimeException(
    const Any& message, std::string_view exceptionMessage, bool getStackTrace, const Any& cause);

/// Output to a std::ostream of any record kind: its Error().
KEEL_EXPORT std::ostream& operator<<(std::ostream& os, const RuntimeException& record);

}  // namespace keel::exceptions
