#include "keel/exceptions/RuntimeException.hpp"

#include <array>

#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/internal/Capture.hpp"
#include "keel/exceptions/internal/Platform.hpp"

namespace keel::exceptions {
namespace {

// Headers the package itself uses are kept as views of static storage, so
// that the records of failed collection operations allocate no header.
constexpr std::array<std::string_view, 5> kStaticHeaders = {
    kDefaultExceptionMessage, kIndexOutOfBoundHeader, "element found", "element not found",
    "collection loop finished"};

}  // namespace

RuntimeException::~RuntimeException() = default;

std::string_view RuntimeException::Error() const {
  return message_.empty() ? kEmptyMessageError : std::string_view(message_);
}

void RuntimeException::BuildPrintStackTrace(TextBuilder& builder) const {
  BuildStackTrace(builder, *this, exceptionMessage_);
  if (cause_) {
    constexpr std::string_view kCausedBy = "caused by: ";
    builder.append(kCausedBy.data(), kCausedBy.data() + kCausedBy.size());
    cause_.BuildPrintStackTrace(builder);
  }
}

void RuntimeException::PrintStackTrace() const { PrintStackTraceTo(Stderr()); }

void RuntimeException::PrintStackTraceTo(Writer& writer) const {
  TextBuilder builder;
  BuildPrintStackTrace(builder);
  WriteFully(writer, std::string_view(builder.data(), builder.size()));
}

// Inlined into both forms of NewRuntimeException, so that the capture's
// first frame is NewRuntimeException itself.
[[gnu::always_inline]] inline void RuntimeException::Fill(RuntimeException& r, const Any& message,
                                                          std::string_view exceptionMessage,
                                                          bool getStackTrace, const Any& cause) {
  if (getStackTrace) {
    // Captured here rather than through GetStackTrace, so that the first
    // frame is this function and no frame of a helper is walked.
    KEEL_INTERNAL_CAPTURE_STACK(r.stackTrace_.emplace(), 0);
  }

  if (exceptionMessage.empty()) exceptionMessage = kDefaultExceptionMessage;
  for (std::string_view known : kStaticHeaders) {
    if (exceptionMessage.data() == known.data() || exceptionMessage == known) {
      r.exceptionMessage_ = known;
      break;
    }
  }
  if (r.exceptionMessage_.empty()) {
    r.headerOwner_ = std::make_shared<const std::string>(exceptionMessage);
    r.exceptionMessage_ = *r.headerOwner_;
  }

  if (cause.IsException()) {
    r.cause_ = cause.ToException();
  } else if (!cause.IsNull()) {
    r.cause_ = NewPackageException(cause, kDefaultExceptionMessage, false);
  }

  if (const auto* text = message.As<std::string>()) {
    r.message_ = *text;
  } else {
    r.message_ = message.ToString();
  }
}

RuntimeException NewRuntimeException(const Any& message, std::string_view exceptionMessage,
                                     bool getStackTrace, const Any& cause) {
  RuntimeException r;
  RuntimeException::Fill(r, message, exceptionMessage, getStackTrace, cause);
  KEEL_KEEP_FRAME();
  return r;
}

void NewRuntimeException(internal::InPlace, RuntimeException& into, const Any& message,
                         std::string_view exceptionMessage, bool getStackTrace, const Any& cause) {
  RuntimeException::Fill(into, message, exceptionMessage, getStackTrace, cause);
  KEEL_KEEP_FRAME();
}

}  // namespace keel::exceptions
