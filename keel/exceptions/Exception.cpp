/*
 * Forwards an Exception handle's calls to the record it holds, and renders and prints traces. A
 * null handle stays usable: its error text is "<nil>", its cause is null, its trace is absent and
 * printing it writes nothing. BuildStackTrace appends to the caller's builder, while
 * PrintStackTraceByArray fills a builder of its own and passes the text to a Writer. Panic throws
 * the signal that Try catches.
 */
#include "keel/exceptions/Exception.hpp"

#include <exception>
#include <ostream>

#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

// --- the handle -----------------------------------------------------------------

void Exception::BuildPrintStackTrace(TextBuilder& builder) const {
  if (record_) record_->BuildPrintStackTrace(builder);
}

Exception Exception::Cause() const { return record_ ? record_->Cause() : nullptr; }

std::string_view Exception::Error() const { return record_ ? record_->Error() : "<nil>"; }

void Exception::PrintStackTrace() const {
  if (record_) record_->PrintStackTrace();
}

void Exception::PrintStackTraceTo(Writer& writer) const {
  if (record_) record_->PrintStackTraceTo(writer);
}

const std::optional<Stack>& Exception::StackTrace() const {
  // The result is a reference, so the absent trace must outlive the call; one static object serves
  // every null handle.
  static const std::optional<keel::exceptions::Stack> absent;
  return record_ ? record_->StackTrace() : absent;
}

// --- rendering and printing -----------------------------------------------------

namespace {

// "<exceptionMsg> <error>\n": the space stands there even when exceptionMsg is empty.
void AppendHeaderLine(TextBuilder& builder, std::string_view exceptionMsg, std::string_view error) {
  builder.append(exceptionMsg.data(), exceptionMsg.data() + exceptionMsg.size());
  builder.push_back(' ');
  builder.append(error.data(), error.data() + error.size());
  builder.push_back('\n');
}

}  // namespace

void BuildStackTrace(TextBuilder& builder, const RuntimeException& e,
                     std::string_view exceptionMsg) {
  AppendHeaderLine(builder, exceptionMsg, e.Error());
  // Without a captured stack only the header line is appended: "caused by:" with the error "disk
  // full" gives "caused by: disk full\n".
  if (const auto& stack = e.StackTrace()) {
    for (const StackTrace& frame : *stack) frame.WriteTo(builder);
  }
}

void BuildStackTrace(TextBuilder& builder, const Exception& e, std::string_view exceptionMsg) {
  if (e.Record()) {
    BuildStackTrace(builder, *e.Record(), exceptionMsg);
  } else {
    AppendHeaderLine(builder, exceptionMsg, e.Error());
  }
}

void PrintStackTraceByArray(Writer& writer, std::span<const StackTrace> trace) {
  if (trace.empty()) return;
  TextBuilder builder;
  for (const StackTrace& frame : trace) frame.WriteTo(builder);
  // The frames are gathered first, so the writer gets the whole trace through one WriteFully call
  // instead of one per frame.
  WriteFully(writer, std::string_view(builder.data(), builder.size()));
}

void PrintStackTraceByArray(Writer& writer, const std::optional<Stack>& trace) {
  if (trace)
    PrintStackTraceByArray(writer, std::span<const StackTrace>(trace->data(), trace->size()));
}

void Print(const Any& err) {
  if (err.IsNull()) return;
  if (err.IsException()) {
    err.ToException().PrintStackTrace();
    return;
  }
  (void)Fprintln(Stderr(), {err});
  // Captured directly in this function so that the listed frames begin with Print's own; moving
  // the capture into a helper would change the first frame.
  Stack trace = GetStackTrace();
  PrintStackTraceByArray(Stderr(), std::span<const StackTrace>(trace.data(), trace.size()));
  KEEL_KEEP_FRAME();
}

// --- guarded execution ----------------------------------------------------------

void Panic(Any value) { throw internal::panicSignal{std::move(value)}; }

std::ostream& operator<<(std::ostream& os, const Exception& e) { return os << e.Error(); }

void PrintTo(const Exception& e, std::ostream* os) {
  if (!e) {
    *os << e.Error();
    return;
  }
  TextBuilder b;
  e.BuildPrintStackTrace(b);
  std::string_view text(b.data(), b.size());
  // Drops a single final newline, so "a\nb\n" is written as "a\nb"; the empty test must come first
  // because back() on an empty view is undefined.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  *os << text;
}

}  // namespace keel::exceptions
