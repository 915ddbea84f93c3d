#include "keel/exceptions/RuntimeException.hpp"

#include <array>

#include "keel/exceptions/Exception.hpp"

#define KEEL_KEEP_FRAME() asm volatile("" ::: "memory")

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

RuntimeException NewRuntimeException(const Any& message, std::string_view exceptionMessage,
                                     bool getStackTrace, const Any& cause) {
  RuntimeException r;
  if (getStackTrace) r.stackTrace_ = GetStackTrace();

  if (exceptionMessage.empty()) exceptionMessage = kDefaultExceptionMessage;
  for (std::string_view known : kStaticHeaders) {
    if (exceptionMessage == known) {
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
  KEEL_KEEP_FRAME();
  return r;
}

}  // namespace keel::exceptions
