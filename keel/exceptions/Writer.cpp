#include "keel/exceptions/Writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keel/exceptions/Exception.hpp"

namespace keel::exceptions {

OsError::OsError(std::string op, int code) : code_(code) {
  char buf[256];
  // GNU strerror_r: thread-safe, may return a static text instead of buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  text_ = std::move(op) + ": " + text;
}

namespace {

// Blocks until `fd` accepts more bytes (or reports a condition that the next
// write(2) will turn into its own error). Returns 0, or poll's errno.
int AwaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

WriteResult FdWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor left non-blocking (often by a parent sharing it) is
        // full, not broken: wait until it drains, or the text is lost.
        if (int err = AwaitWritable(fd_); err != 0) return {done, OsError("poll " + name_, err)};
        continue;
      }
      return {done, OsError("write " + name_, errno)};
    }
    if (r == 0) break;  // no progress and no error: let the caller decide
    done += static_cast<std::size_t>(r);
  }
  return {done, nullptr};
}

Writer& Stdout() {
  static Writer* const w = new FdWriter(STDOUT_FILENO, "/dev/stdout");
  return *w;
}

Writer& Stderr() {
  static Writer* const w = new FdWriter(STDERR_FILENO, "/dev/stderr");
  return *w;
}

void AppendLine(TextBuilder& out, std::initializer_list<Any> operands) {
  bool first = true;
  for (const Any& a : operands) {
    if (!first) out.push_back(' ');
    first = false;
    a.FormatTo(out);
  }
  out.push_back('\n');
}

std::string Sprintln(std::initializer_list<Any> operands) {
  TextBuilder b;
  AppendLine(b, operands);
  return b.ToString();
}

WriteResult Fprintln(Writer& writer, std::initializer_list<Any> operands) {
  TextBuilder b;
  AppendLine(b, operands);
  return writer.Write(std::string_view(b.data(), b.size()));
}

WriteResult Println(std::initializer_list<Any> operands) { return Fprintln(Stdout(), operands); }

namespace {
// Set while this thread reports a write error, so that a failure of the
// report itself is not reported again.
thread_local bool reportingWriteError = false;
}  // namespace

void WriteFully(Writer& writer, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    WriteResult r = writer.Write(bytes.substr(written));
    Any err = std::move(r.err);
    if (err.IsNull() && r.n == 0) {
      err = TextError("short write: the writer accepted no bytes");
    }
    if (!err.IsNull()) {
      // Standard error is where reports go, so its own failure has nowhere
      // to go; the same holds for a failure while a report is under way.
      if (&writer != &Stderr() && !reportingWriteError) {
        reportingWriteError = true;
        struct Reset {
          ~Reset() { reportingWriteError = false; }
        } reset;
        Print(err);
      }
      return;
    }
    // A writer that claims more than it was handed has written all of it.
    written += std::min(r.n, bytes.size() - written);
  }
}

}  // namespace keel::exceptions
