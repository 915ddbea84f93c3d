#include "keel/exceptions/internal/Symbolizer.hpp"

#include <backtrace.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "keel/exceptions/internal/Platform.hpp"

namespace keel::exceptions::internal {
namespace {

void IgnoreError(void*, const char*, int) {}

// One state for the whole process, made on first use. libbacktrace states
// are never freed, and with threaded=1 lookups need no lock.
backtrace_state* State() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

struct Found {
  const char* file = nullptr;
  int line = 0;
};

int TakeInnermost(void* data, std::uintptr_t, const char* filename, int lineno, const char*) {
  auto* found = static_cast<Found*>(data);
  if (filename == nullptr) return 0;  // keep looking in outer inline levels
  found->file = filename;
  found->line = lineno;
  return 1;  // the first level with a file is the innermost: stop
}

const std::string& ExecutablePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<unknown>");
  }();
  return path;
}

std::string_view ObjectPath(std::uintptr_t address) {
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
  // glibc 2.35+: found without the loader lock that dladdr takes.
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) == 0 &&
      found.dlfo_link_map != nullptr && found.dlfo_link_map->l_name != nullptr) {
    std::string_view name = found.dlfo_link_map->l_name;
    if (!name.empty() && name.front() == '/') return name;
    return ExecutablePath();
  }
#endif
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return "<unknown>";
  }
  std::string_view name = info.dli_fname;
  // The executable's own entry has the name it was started with (possibly
  // relative, possibly empty); a library's entry has its full path.
  if (name.empty() || name.front() != '/') return ExecutablePath();
  return name;
}

}  // namespace

Location Resolve(std::uintptr_t returnAddress) {
  // The return address points after the call; one byte back lies in the call
  // instruction itself, so the line is the call's own.
  const std::uintptr_t pc = returnAddress == 0 ? 0 : returnAddress - 1;
  Found found;
#if defined(KEEL_TSAN)
  // libbacktrace synchronizes its lazy reading with atomics inside a
  // prebuilt, uninstrumented archive, which ThreadSanitizer cannot see; in
  // such builds only, lookups take turns so that reports stay meaningful.
  static std::mutex serialize;
  std::lock_guard<std::mutex> lock(serialize);
#endif
  if (backtrace_state* state = State(); state != nullptr) {
    backtrace_pcinfo(state, pc, TakeInnermost, IgnoreError, &found);
  }
  if (found.file != nullptr) return {found.file, found.line};
  return {ObjectPath(pc), 0};
}

}  // namespace keel::exceptions::internal
