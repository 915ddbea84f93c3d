#include "keel/exceptions/RuntimeException.hpp"

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "keel/exceptions/CollectionOperations.hpp"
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

// The predefined records (CollectionOperations.hpp) live here, beside the
// record type, because every program that uses the package links this
// object: a file of their own would be left out of a program that does not
// name them. Constant-initialized, so they exist before any code runs, and
// never destroyed, so they stay valid for threads that outlive main.
union internal::PredefinedRecord {
  constexpr explicit PredefinedRecord(std::string_view header) noexcept : value(header) {}
  ~PredefinedRecord() {}
  RuntimeException value;
};

namespace {
constinit internal::PredefinedRecord elementFound(kStaticHeaders[2]);
constinit internal::PredefinedRecord elementNotFound(kStaticHeaders[3]);
constinit internal::PredefinedRecord collectionLoopFinished(kStaticHeaders[4]);
}  // namespace

const RuntimeException& ElementFound = elementFound.value;
const RuntimeException& ElementNotFound = elementNotFound.value;
const RuntimeException& CollectionLoopFinished = collectionLoopFinished.value;

namespace {

// The links that the outermost record destructor running on this thread
// drops one by one: a record destroyed meanwhile hands its cause over instead
// of dropping it, which would destroy the cause inside its own destructor,
// and so on down the chain, a frame per link.
struct Unlinking {
  Exception one;  // a plain chain never needs more than this
  std::vector<Exception> more;
};
thread_local Unlinking* unlinking = nullptr;

}  // namespace

RuntimeException::~RuntimeException() {
  if (!cause_) return;
  Exception cause = std::move(cause_);
  if (Unlinking* u = unlinking; u != nullptr) {
    if (!u->one) {
      u->one = std::move(cause);
      return;
    }
    try {
      u->more.push_back(std::move(cause));
    } catch (...) {
      // No room to hand it over: it is dropped here, one level deeper.
    }
    return;
  }
  Unlinking u;
  unlinking = &u;
  // Dropping a handle may destroy its record, which hands its own cause to u.
  cause = nullptr;
  for (;;) {
    Exception next;
    if (u.one) {
      next = std::move(u.one);
    } else if (!u.more.empty()) {
      next = std::move(u.more.back());
      u.more.pop_back();
    } else {
      break;
    }
  }
  unlinking = nullptr;
}

std::string_view RuntimeException::Error() const {
  return message_.empty() ? kEmptyMessageError : message_;
}

namespace {

// One link of a chain that RuntimeException::BuildPrintStackTrace renders in
// a loop. The link's own BuildPrintStackTrace is still the one called (a kind
// may override it); when that reaches the base rendering for this link, the
// base writes the link alone and gives back its cause, so that no link
// renders the next one inside its own call.
struct ChainStep {
  const RuntimeException* link;
  const RuntimeException* cause = nullptr;
  std::size_t end = 0;  // the builder's size once the link's own lines stood
  bool taken = false;
};
thread_local ChainStep* chainStep = nullptr;

// Restores the step of an enclosing loop (a record that an override renders
// on its own, before or after the base rendering of its link).
struct StepScope {
  ChainStep* saved = chainStep;
  ~StepScope() { chainStep = saved; }
};

}  // namespace

void RuntimeException::BuildPrintStackTrace(TextBuilder& builder) const {
  if (ChainStep* step = chainStep; step != nullptr && step->link == this && !step->taken) {
    BuildStackTrace(builder, *this, exceptionMessage_);
    step->cause = cause_.Record().get();
    step->end = builder.size();
    step->taken = true;
    return;
  }
  StepScope scope;
  chainStep = nullptr;
  BuildStackTrace(builder, *this, exceptionMessage_);
  // What overrides append after the base rendering of their link: in a
  // recursive rendering it would follow the rest of the chain, so it does.
  std::vector<std::string> after;
  for (const RuntimeException* next = cause_.Record().get(); next != nullptr;) {
    constexpr std::string_view kCausedBy = "caused by: ";
    builder.append(kCausedBy.data(), kCausedBy.data() + kCausedBy.size());
    ChainStep step{next};
    chainStep = &step;
    next->BuildPrintStackTrace(builder);
    chainStep = nullptr;
    if (!step.taken) break;  // the kind rendered its link and the rest its own way
    if (builder.size() > step.end) {
      after.emplace_back(builder.data() + step.end, builder.size() - step.end);
      builder.resize(step.end);
    }
    next = step.cause;
  }
  for (auto text = after.rbegin(); text != after.rend(); ++text) {
    builder.append(text->data(), text->data() + text->size());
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

  // An empty message takes no allocation (the collections' records have one).
  if (const auto* text = message.As<std::string>()) {
    if (!text->empty()) r.messageOwner_ = std::make_shared<const std::string>(*text);
  } else if (std::string formatted = message.ToString(); !formatted.empty()) {
    r.messageOwner_ = std::make_shared<const std::string>(std::move(formatted));
  }
  if (r.messageOwner_) r.message_ = *r.messageOwner_;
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

std::ostream& operator<<(std::ostream& os, const RuntimeException& record) {
  return os << record.Error();
}

}  // namespace keel::exceptions
