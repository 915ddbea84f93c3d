// Helpers shared by the exceptions tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "keel/exceptions/Exception.hpp"

namespace keel::testing {

// What a shell command writes to standard output; empty when it fails.
inline std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Matches one frame line (without its newline): a tab, "at ", a path, a
// decimal line number in parentheses.
inline bool IsFrameLine(const std::string& line) {
  // "	at " path "(" [-]digits ")"
  if (line.rfind("	at ", 0) != 0 || line.size() < 8 || line.back() != ')') return false;
  std::size_t open = line.rfind('(');
  if (open == std::string::npos || open <= 4) return false;
  std::size_t i = open + 1;
  if (i < line.size() - 1 && line[i] == '-') ++i;
  if (i >= line.size() - 1) return false;
  for (; i < line.size() - 1; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

inline std::string Render(const exceptions::Exception& e) {
  exceptions::TextBuilder b;
  e.BuildPrintStackTrace(b);
  return b.ToString();
}

// Runs `body` with file descriptor `fd` sent to a temporary file (or to
// `replacement` when given, e.g. "/dev/full") and gives what reached it.
inline std::string CaptureFd(int fd, const std::function<void()>& body,
                             const char* replacement = nullptr) {
  char path[] = "/tmp/keel-capture-XXXXXX";
  int tmp = mkstemp(path);
  if (tmp < 0) std::abort();
  int target = replacement != nullptr ? open(replacement, O_WRONLY) : tmp;
  int saved = dup(fd);
  dup2(target, fd);
  body();
  dup2(saved, fd);
  close(saved);
  if (target != tmp) close(target);
  std::string text;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(tmp, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(tmp);
  unlink(path);
  return text;
}

// A writer that records every call and accepts at most `limit` bytes each
// time, or fails from call `failFrom` on (0: never).
class RecordingWriter final : public exceptions::Writer {
 public:
  explicit RecordingWriter(std::size_t limit = SIZE_MAX, int failFrom = 0)
      : limit_(limit), failFrom_(failFrom) {}

  exceptions::WriteResult Write(std::string_view bytes) override {
    ++calls;
    handed.emplace_back(bytes);
    if (failFrom_ != 0 && calls >= failFrom_) {
      return {0, exceptions::TextError("recording writer: broken")};
    }
    std::size_t n = std::min(limit_, bytes.size());
    received.append(bytes.substr(0, n));
    return {n, nullptr};
  }

  int calls = 0;
  std::string received;
  std::vector<std::string> handed;

 private:
  std::size_t limit_;
  int failFrom_;
};

}  // namespace keel::testing
