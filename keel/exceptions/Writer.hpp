/// @file
/// Writers (byte sinks), the two standard streams as unbuffered writers, and
/// the default "operands separated by spaces, then a newline" printing.
///
/// Standard output and standard error are written with write(2) directly: one
/// call per printed text (interrupted calls are retried, short writes
/// finished, and a full non-blocking descriptor is waited on), nothing held
/// back in a buffer, no lock. Texts that several
/// threads print at once therefore never mix within one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"

namespace keel::exceptions {

/// What a write gives: the count of bytes written and an error value, null on
/// success. A count below the length without an error is a partial write.
struct WriteResult {
  std::size_t n = 0;  ///< The count of bytes written.
  Any err;            ///< The error value; null on success.
};

/// A byte sink with one operation. Implementations decide their own thread
/// safety; the standard writers below are safe to use from any thread.
class KEEL_EXPORT Writer {
 public:
  virtual ~Writer() = default;
  /// Writes `bytes`, or as many of them as it can: the count written and an
  /// error value, null on success.
  [[nodiscard("a write can fail")]] virtual WriteResult Write(std::string_view bytes) = 0;
};

/// The error value of a failed system call: Error() reads like
/// "write /dev/stderr: No space left on device". ErrorCode() gives the errno
/// value as a std::error_code, for comparing with std::errc:
///
/// @code
/// if (auto* os = r.err.As<OsError>(); os && os->ErrorCode() == std::errc::no_space_on_device)
/// @endcode
class KEEL_EXPORT OsError {
 public:
  /// The failure of `op` (the call and what it acted on, "write /dev/stderr")
  /// with the errno value `code`.
  OsError(std::string op, int code);
  /// `op`, ": " and the system's description of the errno value.
  std::string_view Error() const noexcept { return text_; }
  /// The errno value.
  int Code() const noexcept { return code_; }
  /// The errno value as a std::error_code of the system category.
  std::error_code ErrorCode() const noexcept { return {code_, std::system_category()}; }

 private:
  int code_;
  std::string text_;
};

/// A writer over a file descriptor (which it does not own): write(2) until
/// the whole text is written or the call fails; EINTR is retried, and a
/// non-blocking descriptor that is full (EAGAIN) is waited on until it drains.
class KEEL_EXPORT FdWriter final : public Writer {
 public:
  /// A writer over `fd`; `name` (a path such as "/dev/stdout") names it in
  /// the text of its OsError values.
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  /// Writes all of `bytes`: the count and null, or the count written before
  /// the failure and an OsError. A write(2) that makes no progress without an
  /// error ends the call early, without an error.
  WriteResult Write(std::string_view bytes) override;
  /// The file descriptor.
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string name_;
};

/// Standard output. Never destroyed, so that threads still running while the
/// process exits can keep using it.
KEEL_EXPORT Writer& Stdout();
/// Standard error. Never destroyed, so that threads still running while the
/// process exits can keep using it.
KEEL_EXPORT Writer& Stderr();

/// Appends the default text formatting of the operands, separated by single
/// spaces and followed by a newline.
KEEL_EXPORT void AppendLine(TextBuilder& out, std::initializer_list<Any> operands);

/// The operands' default text formatting, separated by single spaces, with a
/// trailing newline: `Sprintln({"list", 7}) == "list 7\n"`.
KEEL_EXPORT std::string Sprintln(std::initializer_list<Any> operands);

/// Writes Sprintln(operands) to `writer` in one Write call and gives its
/// result, which callers may ignore, as with printf.
KEEL_EXPORT WriteResult Fprintln(Writer& writer, std::initializer_list<Any> operands);

/// Fprintln to standard output.
KEEL_EXPORT WriteResult Println(std::initializer_list<Any> operands);

/// The printing loop of the trace operations: hands `bytes` to `writer` until
/// all are written. A partial write is handed the rest again. A write error is
/// reported with Print(error) and the rest is dropped. Two ends are made to
/// end:
///   - a writer that reports no error yet accepts nothing is treated as failing
///     with the error "short write: the writer accepted no bytes";
///   - a failure of standard error itself, or any failure that happens while an
///     earlier failure is being reported on the same thread, is not reported
///     again (there is nowhere left to report it), so the loop always ends.
KEEL_EXPORT void WriteFully(Writer& writer, std::string_view bytes);

}  // namespace keel::exceptions
