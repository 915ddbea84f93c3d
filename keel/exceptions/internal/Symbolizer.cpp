#include "keel/exceptions/internal/Symbolizer.hpp"

#include <backtrace.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#if __has_include(<elfutils/libdwfl.h>)
#include <elfutils/libdwfl.h>
#define KEEL_HAVE_LIBDWFL 1
#endif

#include "keel/internal/Platform.hpp"

namespace keel::exceptions::internal {
namespace {

void ignoreError(void*, const char*, int) {}

// How many objects the loader has loaded and unloaded so far.
struct loadCounts {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  friend bool operator==(const loadCounts&, const loadCounts&) = default;
};

loadCounts currentLoadCounts() {
  loadCounts counts;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* c = static_cast<loadCounts*>(data);
        c->adds = info->dlpi_adds;
        c->subs = info->dlpi_subs;
        return 1;  // the counters are the same in every entry
      },
      &counts);
  return counts;
}

// A libbacktrace state and the loader's counts when it was made. A state reads
// the objects loaded when it is first used and never learns of later ones,
// so an object loaded since needs a state of its own. Like states, they are
// never freed: a look-up may still be reading an older one.
struct generation {
  backtrace_state* state;
  loadCounts counts;
  const generation* older;  // kept, for look-ups still under way on it
};

std::atomic<const generation*> current{nullptr};
std::mutex renewal;

// A state that knows the objects loaded now: `seen` itself when nothing was
// loaded or unloaded since it was made.
const generation* renew(const generation* seen) {
  std::lock_guard<std::mutex> lock(renewal);
  const generation* latest = current.load(std::memory_order_acquire);
  if (latest != seen) return latest;  // another thread renewed it meanwhile
  loadCounts counts = currentLoadCounts();
  if (seen != nullptr && seen->counts == counts) return seen;
  // With threaded=1, look-ups on a state need no lock.
  const auto* fresh = new generation{
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr), counts, seen};
  current.store(fresh, std::memory_order_release);
  return fresh;
}

const generation* currentGeneration() {
  const generation* g = current.load(std::memory_order_acquire);
  return g != nullptr ? g : renew(nullptr);
}

struct foundLine {
  const char* file = nullptr;
  int line = 0;
};

int takeInnermost(void* data, std::uintptr_t, const char* filename, int lineno, const char*) {
  auto* found = static_cast<foundLine*>(data);
  if (filename == nullptr) return 0;  // keep looking in outer inline levels
  found->file = filename;
  found->line = lineno;
  return 1;  // the first level with a file is the innermost: stop
}

foundLine lookUp(const generation* g, std::uintptr_t pc) {
  foundLine found;
  if (g->state != nullptr) backtrace_pcinfo(g->state, pc, takeInnermost, ignoreError, &found);
  return found;
}

#if defined(KEEL_HAVE_LIBDWFL)
// GCC 12's libbacktrace finds no line for some functions that have one
// (often template instances in unoptimized code: its look-up settles on the
// wrong one of several units whose address ranges overlap). elfutils' libdw
// reads the same tables whole; it is loaded at run time when the system has
// it, never linked, and asked only for what libbacktrace did not find.
class dwarfLines {
 public:
  foundLine lookUp(std::uintptr_t pc) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!loaded_) load();
    if (begin_ == nullptr) return {};
    if (const loadCounts counts = currentLoadCounts(); dwfl_ == nullptr || counts != reported_) {
      if (dwfl_ == nullptr && (dwfl_ = begin_(&callbacks_)) == nullptr) return {};
      // Reports the objects mapped now; those reported before stay as read.
      reportBegin_(dwfl_);
      procReport_(dwfl_, getpid());
      reportEnd_(dwfl_, nullptr, nullptr);
      reported_ = counts;
    }
    Dwfl_Module* module = addrModule_(dwfl_, pc);
    Dwfl_Line* row = module != nullptr ? getSrc_(module, pc) : nullptr;
    int line = 0;
    const char* file =
        row != nullptr ? lineInfo_(row, nullptr, &line, nullptr, nullptr, nullptr) : nullptr;
    if (file == nullptr || line <= 0) return {};
    // libdw may drop a module's tables when its object is unloaded; a frame's
    // file must stay valid for the rest of the process.
    return {files_.emplace(file).first->c_str(), line};
  }

 private:
  template <class F>
  static void bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
  }

  void load() {
    loaded_ = true;
    void* lib = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    bind(lib, "dwfl_linux_proc_find_elf", callbacks_.find_elf);
    bind(lib, "dwfl_standard_find_debuginfo", callbacks_.find_debuginfo);
    bind(lib, "dwfl_report_begin", reportBegin_);
    bind(lib, "dwfl_linux_proc_report", procReport_);
    bind(lib, "dwfl_report_end", reportEnd_);
    bind(lib, "dwfl_addrmodule", addrModule_);
    bind(lib, "dwfl_module_getsrc", getSrc_);
    bind(lib, "dwfl_lineinfo", lineInfo_);
    if (callbacks_.find_elf != nullptr && callbacks_.find_debuginfo != nullptr &&
        reportBegin_ != nullptr && procReport_ != nullptr && reportEnd_ != nullptr &&
        addrModule_ != nullptr && getSrc_ != nullptr && lineInfo_ != nullptr) {
      bind(lib, "dwfl_begin", begin_);  // set last: null means "no libdw"
    }
  }

  std::mutex lock_;
  bool loaded_ = false;
  Dwfl_Callbacks callbacks_{};
  decltype(&dwfl_begin) begin_ = nullptr;
  decltype(&dwfl_report_begin) reportBegin_ = nullptr;
  decltype(&dwfl_linux_proc_report) procReport_ = nullptr;
  decltype(&dwfl_report_end) reportEnd_ = nullptr;
  decltype(&dwfl_addrmodule) addrModule_ = nullptr;
  decltype(&dwfl_module_getsrc) getSrc_ = nullptr;
  decltype(&dwfl_lineinfo) lineInfo_ = nullptr;
  Dwfl* dwfl_ = nullptr;  // kept for the rest of the process, like the states
  loadCounts reported_;
  std::set<std::string> files_;
};

foundLine lookUpWithLibdw(std::uintptr_t pc) {
  static dwarfLines* lines = new dwarfLines;  // never destroyed: usable at exit
  return lines->lookUp(pc);
}
#else
foundLine lookUpWithLibdw(std::uintptr_t) { return {}; }
#endif

const std::string& executablePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("<unknown>");
  }();
  return path;
}

// The file mapped at `address`, as the kernel names it (the real path,
// whatever the working directory is now), or empty.
std::string mappedFile(std::uintptr_t address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  std::string path;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long from = 0, to = 0;
    int pathAt = 0;
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &pathAt) < 2) continue;
    if (address < from || address >= to) continue;
    std::string_view rest(line + pathAt);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    if (!rest.empty() && rest.front() == '/') path = rest;
    break;
  }
  std::fclose(maps);
  return path;
}

// The real path of an object loaded by a relative name (dlopen("./x.so")),
// whose loader entry keeps that name: found once per object and kept for the
// rest of the process.
std::string_view realPathOf(std::string_view name, std::uintptr_t base, std::uintptr_t address) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::uintptr_t>, std::string> known;
  std::lock_guard<std::mutex> guard(lock);
  auto key = std::make_pair(std::string(name), base);
  if (auto it = known.find(key); it != known.end()) return it->second;
  std::string path = mappedFile(address);
  if (path.empty()) {
    if (char* real = realpath(key.first.c_str(), nullptr); real != nullptr) {
      path = real;
      std::free(real);
    } else {
      path = key.first;
    }
  }
  return known.emplace(std::move(key), std::move(path)).first->second;
}

// The executable's entry has an empty name; a library's has the name it was
// loaded by: its full path, or the relative name given to dlopen.
std::string_view objectName(const char* name, std::uintptr_t base, std::uintptr_t address) {
  if (name == nullptr || name[0] == '\0') return executablePath();
  if (name[0] == '/') return name;
  return realPathOf(name, base, address);
}

std::string_view objectPath(std::uintptr_t address) {
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
  // glibc 2.35+: found without the loader lock that dladdr takes.
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) == 0 &&
      found.dlfo_link_map != nullptr) {
    return objectName(found.dlfo_link_map->l_name, found.dlfo_link_map->l_addr, address);
  }
#endif
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return "<unknown>";
  }
  return objectName(map->l_name, map->l_addr, address);
}

}  // namespace

location resolve(std::uintptr_t returnAddress) {
  // The return address points after the call; one byte back lies in the call
  // instruction itself, so the line is the call's own.
  const std::uintptr_t pc = returnAddress == 0 ? 0 : returnAddress - 1;
  foundLine found;
#if defined(KEEL_TSAN)
  // libbacktrace synchronizes its lazy reading with atomics inside a
  // prebuilt, uninstrumented archive, which ThreadSanitizer cannot see; in
  // such builds only, lookups take turns so that reports stay meaningful.
  static std::mutex serialize;
  std::lock_guard<std::mutex> lock(serialize);
#endif
  const generation* g = currentGeneration();
  found = lookUp(g, pc);
  if (found.file == nullptr) {
    // Perhaps an object loaded after the state read the objects.
    if (const generation* renewed = renew(g); renewed != g) found = lookUp(renewed, pc);
  }
  if (found.file == nullptr || found.line <= 0) {
    if (foundLine other = lookUpWithLibdw(pc); other.file != nullptr) found = other;
  }
  if (found.file != nullptr) return {found.file, found.line};
  return {objectPath(pc), 0};
}

}  // namespace keel::exceptions::internal
