#include "keel/exceptions/RuntimeException.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "keel/exceptions/CollectionOperations.hpp"
#include "keel/exceptions/Exception.hpp"
#include "keel/exceptions/internal/Blocks.hpp"
#include "keel/exceptions/internal/Capture.hpp"
#include "keel/internal/Platform.hpp"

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
union internal::predefinedRecord {
  constexpr explicit predefinedRecord(std::string_view header) noexcept : value(header) {}
  ~predefinedRecord() {}
  RuntimeException value;
};

namespace {
constinit internal::predefinedRecord elementFound(kStaticHeaders[2]);
constinit internal::predefinedRecord elementNotFound(kStaticHeaders[3]);
constinit internal::predefinedRecord collectionLoopFinished(kStaticHeaders[4]);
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

void RuntimeException::UnlinkCause() noexcept {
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

void RuntimeException::SetHeader(RuntimeException& r, std::string_view exceptionMessage) {
  for (std::string_view known : kStaticHeaders) {
    if (exceptionMessage.data() == known.data() || exceptionMessage == known) {
      r.exceptionMessage_ = known;
      return;
    }
  }
  r.headerOwner_ = std::make_shared<const std::string>(exceptionMessage);
  r.exceptionMessage_ = *r.headerOwner_;
}

void RuntimeException::SetCause(RuntimeException& r, const Any& cause) {
  if (cause.IsException()) {
    r.cause_ = cause.ToException();
  } else {
    r.cause_ = NewPackageException(cause, kDefaultExceptionMessage, false);
  }
}

inline void RuntimeException::FillMessage(RuntimeException& r, const Any& message) {
  // An empty message takes no allocation (the collections' records have one).
  const auto* text = message.As<std::string>();
  if (text == nullptr || !text->empty()) SetMessage(r, message);
}

inline void RuntimeException::Fill(RuntimeException& r, const Any& message,
                                   std::string_view exceptionMessage, const Any& cause) {
  if (exceptionMessage.empty()) {
    r.exceptionMessage_ = kDefaultExceptionMessage;
  } else if (exceptionMessage.data() == kIndexOutOfBoundHeader.data()) {
    // NewIndexOutOfBound's header (where the linker merged the literal): no
    // look-up among the static ones.
    r.exceptionMessage_ = kIndexOutOfBoundHeader;
  } else {
    SetHeader(r, exceptionMessage);
  }
  if (!cause.IsNull()) SetCause(r, cause);
  FillMessage(r, message);
}

// Each form captures in its own body rather than through GetStackTrace or a
// helper, so that the first frame is NewRuntimeException and no frame of a
// helper is walked.

RuntimeException NewRuntimeException(const Any& message, std::string_view exceptionMessage,
                                     bool getStackTrace, const Any& cause) {
  RuntimeException r(getStackTrace);
  if (getStackTrace) KEEL_INTERNAL_CAPTURE_STACK(*r.stackTrace_, 0);
  RuntimeException::Fill(r, message, exceptionMessage, cause);
  KEEL_KEEP_FRAME();
  return r;
}

IndexOutOfBound NewRuntimeException(internal::inPlace, const Any& message, bool getStackTrace) {
  IndexOutOfBound e(internal::inPlace{}, getStackTrace);
  RuntimeException& r = e;
  // The record comes with its stack present exactly when it is asked for.
  if (getStackTrace) KEEL_INTERNAL_CAPTURE_STACK(*r.stackTrace_, 0);
  r.exceptionMessage_ = kIndexOutOfBoundHeader;
  RuntimeException::FillMessage(r, message);
  KEEL_KEEP_FRAME();
  return e;
}

namespace {

// The collections' record's shared allocation: from the thread's kept blocks
// (internal/Blocks.hpp), and built by default-initialization, where
// make_shared would value-initialize the record, zeroing the whole allocation
// before the constructor runs (every member has an initializer of its own).
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() noexcept = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(internal::allocateBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { internal::freeBlock(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  // The record is exactly a U (made above): its destructor is called
  // directly, not through the vtable, and inlined.
  template <class U>
  void destroy(U* p) noexcept {
    p->U::~U();
  }
  friend bool operator==(RecordAllocator, RecordAllocator) noexcept { return true; }
};

}  // namespace

// A message's text shares the thread's kept blocks too: short texts, the
// common case, then cost no trip to the heap.
void RuntimeException::SetMessage(RuntimeException& r, const Any& message) {
  using Text = const std::string;
  if (const auto* text = message.As<std::string>()) {
    r.messageOwner_ = std::allocate_shared<Text>(RecordAllocator<std::string>(), *text);
  } else if (std::string formatted = message.ToString(); !formatted.empty()) {
    r.messageOwner_ =
        std::allocate_shared<Text>(RecordAllocator<std::string>(), std::move(formatted));
  }
  if (r.messageOwner_) r.message_ = *r.messageOwner_;
}

Exception NewRuntimeException(internal::sharedIndexOutOfBound, const Any& message,
                              bool getStackTrace) {
  auto record = std::allocate_shared<IndexOutOfBound>(RecordAllocator<IndexOutOfBound>());
  RuntimeException& r = *record;
  if (getStackTrace) KEEL_INTERNAL_CAPTURE_STACK(r.stackTrace_.emplace(), 0);
  // The header is known: no look-up among the static ones.
  r.exceptionMessage_ = kIndexOutOfBoundHeader;
  RuntimeException::FillMessage(r, message);
  KEEL_KEEP_FRAME();
  return Exception(std::move(record));
}

Exception NewRuntimeException(internal::sharedIndexOutOfBound, bool getStackTrace) {
  auto record = std::allocate_shared<IndexOutOfBound>(RecordAllocator<IndexOutOfBound>());
  RuntimeException& r = *record;
  if (getStackTrace) KEEL_INTERNAL_CAPTURE_STACK(r.stackTrace_.emplace(), 0);
  r.exceptionMessage_ = kIndexOutOfBoundHeader;
  KEEL_KEEP_FRAME();
  return Exception(std::move(record));
}

std::ostream& operator<<(std::ostream& os, const RuntimeException& record) {
  return os << record.Error();
}

}  // namespace keel::exceptions
