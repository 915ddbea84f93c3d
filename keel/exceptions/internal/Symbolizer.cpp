#include "keel/exceptions/internal/Symbolizer.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<elfutils/libdwfl.h>)
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#define KEEL_HAVE_LIBDWFL 1
#endif

#include "keel/internal/Platform.hpp"

namespace keel::exceptions::internal {
namespace {

// Everything here outlives the process's static destructors and atexit
// handlers, which may still print traces: the locks are trivially
// destructible and the containers are made once and never destroyed.
std::mutex renewalLock;  // making a state, and the list of states
std::mutex namesLock;    // the kept texts
std::mutex libdwLock;    // libdw and its sessions
#if defined(KEEL_TSAN)
std::mutex serializeLock;  // look-ups take turns, see resolve()
#endif

// Made on first use under namesLock and never destroyed. Not function-local
// statics: a child forked while another thread ran such a static's
// initializer would wait for it for ever.
std::map<std::string, char, std::less<>>* texts = nullptr;
std::map<std::string, std::string, std::less<>>* demangledNames = nullptr;
std::map<std::string, std::string_view, std::less<>>* realPaths = nullptr;
std::string_view exePath;

template <class T>
T& made(T*& slot) {  // namesLock held
  if (slot == nullptr) slot = new T;
  return *slot;
}

// A copy of `text` kept for the rest of the process: file paths of unloaded
// objects, demangled names. One copy per distinct text. namesLock held.
std::string_view keepLocked(std::string_view text) {
  auto& all = made(texts);
  auto it = all.find(text);
  if (it == all.end()) it = all.emplace(std::string(text), 0).first;
  return it->first;
}

std::string_view keep(std::string_view text) {
  std::lock_guard<std::mutex> lock(namesLock);
  return keepLocked(text);
}

// `name` demangled (a C name stays as it is), kept for the rest of the process.
std::string_view demangled(const char* name) {
  if (name == nullptr || name[0] == '\0') return {};
  {
    std::lock_guard<std::mutex> lock(namesLock);
    auto& known = made(demangledNames);
    if (auto it = known.find(std::string_view(name)); it != known.end()) return it->second;
  }
  int status = 0;
  char* plain = name[0] == '_' && name[1] == 'Z'
                    ? abi::__cxa_demangle(name, nullptr, nullptr, &status)
                    : nullptr;
  std::string text = plain != nullptr ? plain : name;
  std::free(plain);
  std::lock_guard<std::mutex> lock(namesLock);
  return made(demangledNames).emplace(name, std::move(text)).first->second;
}

void ignoreError(void*, const char*, int) {}

std::string_view executablePath() {
  {
    std::lock_guard<std::mutex> lock(namesLock);
    if (!exePath.empty()) return exePath;
  }
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  std::lock_guard<std::mutex> lock(namesLock);
  exePath = n > 0 ? keepLocked(std::string_view(buf, static_cast<std::size_t>(n)))
                  : std::string_view("<unknown>");
  return exePath;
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

// The path to show for a loader entry: the executable's entry has an empty
// name; a library's has the name it was loaded by, its full path or the
// relative name given to dlopen, whose real path is looked up once.
std::string_view objectName(const char* name, std::uintptr_t address) {
  if (name == nullptr || name[0] == '\0') return executablePath();
  if (name[0] == '/') return keep(name);
  {
    std::lock_guard<std::mutex> lock(namesLock);
    auto& known = made(realPaths);
    if (auto it = known.find(std::string_view(name)); it != known.end()) return it->second;
  }
  std::string path = mappedFile(address);
  if (path.empty()) {
    if (char* real = realpath(name, nullptr); real != nullptr) {
      path = real;
      std::free(real);
    } else {
      path = name;
    }
  }
  std::lock_guard<std::mutex> lock(namesLock);
  return made(realPaths).emplace(name, keepLocked(path)).first->second;
}

// --- the objects and the states that read them ------------------------------------

// One loaded object: its load base, the addresses its segments span and the
// name the loader has for it.
struct object {
  std::uintptr_t base = 0;
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::string_view loaderName;  // kept; "" for the executable
  bool found = false;
};

// The loaded object that holds `address`, without the loader lock where
// glibc allows it.
object objectAt(std::uintptr_t address) {
  object o;
  link_map* map = nullptr;
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) == 0) {
    map = found.dlfo_link_map;
    o.from = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
    o.to = reinterpret_cast<std::uintptr_t>(found.dlfo_map_end);
  }
#else
  Dl_info info{};
  if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    map = nullptr;
  }
  o.from = o.to = address;
#endif
  if (map == nullptr) return o;
  o.base = map->l_addr;
  o.loaderName = keep(map->l_name != nullptr ? map->l_name : "");
  o.found = true;
  return o;
}

// A libbacktrace state and the objects that were loaded when it read them.
// A state reads every loaded object once, at its first look-up, and never
// learns of later ones; an object loaded since needs a newer state, made
// only when a frame lies in it. States are never freed: a record of a
// library unloaded since may still need the state that read it.
struct generation {
  backtrace_state* state;
  std::vector<object> objects;
  const generation* older;
};

std::atomic<const generation*> newest{nullptr};

bool knows(const generation& g, const object& o, std::uintptr_t pc) {
  return std::any_of(g.objects.begin(), g.objects.end(), [&](const object& k) {
    return k.base == o.base && k.loaderName == o.loaderName && pc >= k.from && pc < k.to;
  });
}

std::vector<object> loadedObjects() {
  std::vector<object> objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        object o;
        o.base = info->dlpi_addr;
        o.from = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          o.from = std::min<std::uintptr_t>(o.from, info->dlpi_addr + ph.p_vaddr);
          o.to = std::max<std::uintptr_t>(o.to, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        o.loaderName = keep(info->dlpi_name != nullptr ? info->dlpi_name : "");
        o.found = o.from < o.to;
        if (o.found) static_cast<std::vector<object>*>(data)->push_back(o);
        return 0;
      },
      &objects);
  return objects;
}

int ignoreLevel(void*, std::uintptr_t, const char*, int, const char*) { return 1; }

// A state that knows `o` (which holds `pc`): the newest one, or a fresh one
// made now. One thread makes it and reads the objects, under the lock; the
// others wait for it rather than each reading every object again.
const generation* stateFor(const object& o, std::uintptr_t pc) {
  const generation* g = newest.load(std::memory_order_acquire);
  if (g != nullptr && (!o.found || knows(*g, o, pc))) return g;
  std::lock_guard<std::mutex> lock(renewalLock);
  g = newest.load(std::memory_order_acquire);
  for (const generation* k = g; k != nullptr; k = k->older) {
    if (!o.found || knows(*k, o, pc)) return k;
  }
  auto* fresh = new generation{nullptr, loadedObjects(), g};
  // With threaded=1, look-ups on a state need no lock.
  fresh->state = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  // The first look-up reads every object; made here, it is made once.
  if (fresh->state != nullptr)
    backtrace_pcinfo(fresh->state, pc, ignoreLevel, ignoreError, nullptr);
  newest.store(fresh, std::memory_order_release);
  return fresh;
}

// An unloaded object that a state read while it was loaded, or none.
object readObjectAt(const generation* g, std::uintptr_t pc) {
  for (; g != nullptr; g = g->older) {
    for (const object& k : g->objects) {
      if (pc >= k.from && pc < k.to) return k;
    }
  }
  return {};
}

// The state that read `o` (which holds `pc`), or none when `o` was loaded
// after every state read the objects. The first state is made on first use;
// for an address in no loaded object, the newest state.
const generation* knowing(const object& o, std::uintptr_t pc) {
  const generation* g = newest.load(std::memory_order_acquire);
  if (g == nullptr) return stateFor(o, pc);
  if (!o.found) return g;
  for (const generation* k = g; k != nullptr; k = k->older) {
    if (knows(*k, o, pc)) return k;
  }
  return nullptr;
}

// --- looking up one address ---------------------------------------------------------

struct levels {
  resolved* out;
  std::size_t seen = 0;  // levels reported, kept or not
};

void keepLevel(levels& into, std::string_view file, std::int64_t line, std::string_view function) {
  resolved& r = *into.out;
  ++into.seen;
  // Past the room, the newest level replaces the last kept one: the
  // outermost level, the function itself, always stays.
  std::size_t at = r.count < kMaxLevels ? r.count++ : kMaxLevels - 1;
  r.levels[at] = {file, line, function};
}

int takeLevel(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  // libbacktrace reports one call with no file when it knows nothing.
  if (file == nullptr && function == nullptr) return 0;
  keepLevel(*static_cast<levels*>(data),
            file != nullptr ? std::string_view(file) : std::string_view(), line,
            demangled(function));
  return 0;
}

// The levels of `pc` that `state` knows; false when it has no line for it.
bool lookUp(backtrace_state* state, std::uintptr_t pc, resolved& out) {
  out.count = 0;
  if (state == nullptr) return false;
  levels into{&out};
  backtrace_pcinfo(state, pc, takeLevel, ignoreError, &into);
  return out.count != 0 && !out.levels[0].file.empty() && out.levels[0].line > 0;
}

struct symbol {
  const char* name = nullptr;
  std::uintptr_t start = 0;
};

void takeSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t start,
                std::uintptr_t) {
  if (name != nullptr) *static_cast<symbol*>(data) = {name, start};
}

struct dwarfLine {
  std::string_view file;
  int line = 0;
};

#if defined(KEEL_HAVE_LIBDWFL)
// elfutils' libdw, loaded at run time when the system has it, never linked.
// Where it loads, it resolves every frame, always under libdwLock: each
// object is read on its own, once, at the first frame that lies in it.
// libbacktrace's first look-up reads every loaded object instead, libc's,
// libm's and the loader's debug files included, though a trace's frames
// lie in two or three of them: most of a first print's time and memory.
// It finds debug information on this machine only: its standard finder
// would ask debuginfod servers over the network and write a cache into the
// user's home directory, neither of which a trace print may do.
class dwarfReader {
 public:
  // Everything about `pc` (in `o`, or in an object unloaded since), or
  // false when libdw cannot be loaded.
  bool resolveAll(const object& o, std::uintptr_t pc, resolved& out, const char*& symbolName) {
    std::lock_guard<std::mutex> lock(libdwLock);
    if (!ready()) return false;
    out.count = 0;
    session* s = o.found ? sessionFor(o, pc) : unloadedAt(pc);
    if (s == nullptr) {
      out.object = "<unknown>";
      out.offset = pc;
      return true;
    }
    out.object = s->path;
    out.offset = pc - s->where.base;
    if (s->module == nullptr) return true;
    // libdw's symbol look-up scans the whole table and its scopes walk the
    // whole unit: each address is looked up once.
    if (auto it = s->answers->find(pc); it != s->answers->end()) {
      out.count = it->second.levels.size();
      std::copy(it->second.levels.begin(), it->second.levels.end(), out.levels);
      symbolName = it->second.symbol;
      return true;
    }
    if (!levelsOf(s->module, pc, out)) {
      // No unit's scopes hold `pc`, but a line table may.
      out.count = 0;
      if (const dwarfLine row = lineOf(s->module, pc); !row.file.empty()) {
        out.count = 1;
        out.levels[0] = {row.file, row.line, {}};
      }
    }
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = addrInfo_(s->module, pc, &offset, &sym, nullptr, nullptr, nullptr);
    // The module's symbol names live as long as its session: for ever.
    symbolName = name != nullptr && name[0] != '\0' ? name : nullptr;
    s->answers->emplace(pc, answer{{out.levels, out.levels + out.count}, symbolName});
    return true;
  }

  std::size_t objectsRead() {
    std::lock_guard<std::mutex> lock(libdwLock);
    return sessions_ != nullptr ? sessions_->size() : 0;
  }

  void setUsable(bool usable) {
    std::lock_guard<std::mutex> lock(libdwLock);
    unusable_ = !usable;
  }

 private:
  // One object, read once; kept for the rest of the process (the records of
  // a library unloaded since still need it).
  struct answer {
    std::vector<level> levels;
    const char* symbol;
  };
  struct session {
    object where;
    std::string_view path;
    Dwfl* dwfl;
    Dwfl_Module* module;                        // null when libdw cannot read the object
    std::map<std::uintptr_t, answer>* answers;  // by pc, never destroyed
  };

  // The session of the loaded object `o`, begun now if it has none.
  session* sessionFor(const object& o, std::uintptr_t pc) {
    for (session& k : *sessions_) {
      if (k.where.base == o.base && k.where.loaderName == o.loaderName && pc >= k.where.from &&
          pc < k.where.to) {
        return &k;
      }
    }
    session fresh{o, objectName(o.loaderName.data(), pc), begin_(&callbacks_), nullptr,
                  new std::map<std::uintptr_t, answer>};
    const std::string file(fresh.path);
    // Opened here, not by libdw, so that the descriptor it keeps does not
    // leak into programs that this one executes.
    const int fd = fresh.dwfl != nullptr ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      reportBegin_(fresh.dwfl);
      fresh.module = reportElf_(fresh.dwfl, file.c_str(), file.c_str(), fd, o.base, false);
      reportEnd_(fresh.dwfl, nullptr, nullptr);
      if (fresh.module == nullptr) close(fd);  // taken by libdw only on success
    }
    return &sessions_->emplace_back(fresh);
  }

  // The newest session of an object, unloaded since, that held `pc`.
  session* unloadedAt(std::uintptr_t pc) {
    for (auto k = sessions_->rbegin(); k != sessions_->rend(); ++k) {
      if (pc >= k->where.from && pc < k->where.to) return &*k;
    }
    return nullptr;
  }

  template <class F>
  static void bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
  }

  dwarfLine lineOf(Dwfl_Module* module, std::uintptr_t pc) {
    Dwfl_Line* row = module != nullptr ? getSrc_(module, pc) : nullptr;
    int number = 0;
    const char* file =
        row != nullptr ? lineInfo_(row, nullptr, &number, nullptr, nullptr, nullptr) : nullptr;
    if (file == nullptr || number <= 0) return {};
    // libdw may drop a module's tables when its object is unloaded.
    return {keep(file), number};
  }

  std::string_view nameOf(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    for (unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (attrIntegrate_(die, name, &attr) != nullptr) {
        if (const char* text = formString_(&attr)) return demangled(text);
      }
    }
    const char* plain = dieName_(die);
    return plain != nullptr ? keep(plain) : std::string_view();
  }

  // The innermost line, then for each inlined call the line of the call, as
  // libbacktrace reports them.
  bool levelsOf(Dwfl_Module* module, std::uintptr_t pc, resolved& out) {
    out.count = 0;
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = addrDie_(module, pc, &bias);
    Dwarf_Die scanned;
    if (unit == nullptr) {
      // No address table (clang writes none): libdw 0.188 then finds no
      // unit, so the units are searched here.
      Dwarf* dwarf = getDwarf_(module, &bias);
      Dwarf_Off next = 0;
      std::size_t header = 0;
      for (Dwarf_Off at = 0;
           dwarf != nullptr && nextCu_(dwarf, at, &next, &header, nullptr, nullptr, nullptr) == 0;
           at = next) {
        if (offDie_(dwarf, at + header, &scanned) != nullptr && hasPc_(&scanned, pc - bias) > 0) {
          unit = &scanned;
          break;
        }
      }
    }
    Dwarf_Line* row = unit != nullptr ? getSrcDie_(unit, pc - bias) : nullptr;
    const char* innermost = row != nullptr ? lineSrc_(row, nullptr, nullptr) : nullptr;
    int number = 0;
    if (innermost == nullptr || lineNo_(row, &number) != 0 || number <= 0) return false;
    levels into{&out};
    std::string_view file = keep(innermost);
    std::int64_t line = number;
    Dwarf_Die* scopes = nullptr;
    const int n = unit != nullptr ? getScopes_(unit, pc - bias, &scopes) : 0;
    Dwarf_Files* files = nullptr;
    std::size_t fileCount = 0;
    if (unit != nullptr && getSrcFiles_(unit, &files, &fileCount) != 0) files = nullptr;
    // scopes[0] is the innermost; past an inlined call, getscopes goes on
    // into the inlined function's own definition, so each next level out
    // comes from the scopes around that call's instance instead.
    Dwarf_Die function;
    bool have = false;
    for (int i = 0; i < n && !have; ++i) {
      const int tag = tag_(&scopes[i]);
      if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
        function = scopes[i];
        have = true;
      }
    }
    std::free(scopes);
    // libdw 0.188's getscopes finds no scope in some of clang's units (whose
    // DIEs do hold the address): those are walked here.
    std::vector<Dwarf_Die> walked;  // outermost first
    const bool walking = !have && chainAt(unit, pc - bias, walked, 0);
    if (walking) {
      function = walked.back();
      walked.pop_back();
      have = true;
    }
    while (have) {
      keepLevel(into, file, line, nameOf(&function));
      if (tag_(&function) != DW_TAG_inlined_subroutine || into.seen > 256) break;
      // The next level out stands at this inlined call.
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      file = {};
      line = 0;
      if (attr_(&function, DW_AT_call_file, &attr) != nullptr && formUdata_(&attr, &value) == 0 &&
          files != nullptr && value < fileCount) {
        if (const char* name = fileSrc_(files, value, nullptr, nullptr)) file = keep(name);
      }
      if (attr_(&function, DW_AT_call_line, &attr) != nullptr && formUdata_(&attr, &value) == 0) {
        line = static_cast<std::int64_t>(value);
      }
      have = false;
      if (walking && !walked.empty()) {
        function = walked.back();
        walked.pop_back();
        have = true;
      }
      Dwarf_Die* around = nullptr;
      const int m = walking ? 0 : getScopesDie_(&function, &around);
      for (int i = 1; i < m && !have; ++i) {  // around[0] is the call's instance itself
        const int tag = tag_(&around[i]);
        if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
          function = around[i];
          have = true;
        }
      }
      std::free(around);
      if (!have) keepLevel(into, file, line, {});
    }
    if (out.count == 0) keepLevel(into, file, line, {});
    return true;
  }

  // The function and the inlined calls that hold `pc` below `parent`, outermost
  // first; false when none does.
  bool chainAt(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, int depth) {
    Dwarf_Die child;
    if (depth > 64 || child_(parent, &child) != 0) return false;
    do {
      const int tag = tag_(&child);
      const bool code = tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine ||
                        tag == DW_TAG_lexical_block;
      if (code && hasPc_(&child, pc) > 0) {
        if (tag != DW_TAG_lexical_block) chain.push_back(child);
        chainAt(&child, pc, chain, depth + 1);
        return !chain.empty();
      }
      // Definitions may stand inside namespaces, classes and other
      // functions' blocks (a lambda's call operator).
      const bool holder = code || tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
                          tag == DW_TAG_structure_type || tag == DW_TAG_union_type;
      if (holder && chainAt(&child, pc, chain, depth + 1)) return true;
    } while (sibling_(&child, &child) == 0);
    return false;
  }

  // The separate debug file of a module, by build ID or debug link, from
  // the standard local places only.
  static int openable(const std::string& path, char** name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) *name = strdup(path.c_str());
    return fd;
  }

  static int findLocalDebuginfo(Dwfl_Module* module, void**, const char*, GElf_Addr,
                                const char* fileName, const char* debugLink, GElf_Word,
                                char** debugFileName) {
    const unsigned char* id = nullptr;
    GElf_Addr at = 0;
    const int idBytes = buildId_ != nullptr ? buildId_(module, &id, &at) : 0;
    if (idBytes > 1) {
      std::string path = "/usr/lib/debug/.build-id/";
      char hex[3];
      for (int i = 0; i < idBytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", id[i]);
        path += hex;
        if (i == 0) path += '/';
      }
      path += ".debug";
      if (const int fd = openable(path, debugFileName); fd >= 0) return fd;
    }
    if (debugLink == nullptr || debugLink[0] == '\0') return -1;
    if (debugLink[0] == '/') return openable(debugLink, debugFileName);
    std::string dir = fileName != nullptr ? fileName : "";
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    for (const std::string& path : {dir + "/" + debugLink, dir + "/.debug/" + debugLink,
                                    "/usr/lib/debug" + dir + "/" + debugLink}) {
      if (const int fd = openable(path, debugFileName); fd >= 0) return fd;
    }
    return -1;
  }

  bool ready() {
    if (unusable_) return false;
    if (!loaded_) load();
    return begin_ != nullptr;
  }

  void load() {
    loaded_ = true;
    sessions_ = new std::vector<session>;  // never destroyed: usable at exit
    void* lib = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    bind(lib, "dwfl_linux_proc_find_elf", callbacks_.find_elf);
    callbacks_.find_debuginfo = findLocalDebuginfo;
    bind(lib, "dwfl_module_build_id", buildId_);
    bind(lib, "dwfl_report_begin", reportBegin_);
    bind(lib, "dwfl_linux_proc_report", procReport_);
    bind(lib, "dwfl_report_elf", reportElf_);
    bind(lib, "dwfl_report_end", reportEnd_);
    bind(lib, "dwfl_addrmodule", addrModule_);
    bind(lib, "dwfl_module_addrdie", addrDie_);
    bind(lib, "dwfl_module_getsrc", getSrc_);
    bind(lib, "dwfl_lineinfo", lineInfo_);
    bind(lib, "dwfl_module_addrinfo", addrInfo_);
    bind(lib, "dwarf_getscopes", getScopes_);
    bind(lib, "dwarf_getscopes_die", getScopesDie_);
    bind(lib, "dwarf_getsrcfiles", getSrcFiles_);
    bind(lib, "dwarf_filesrc", fileSrc_);
    bind(lib, "dwarf_tag", tag_);
    bind(lib, "dwarf_child", child_);
    bind(lib, "dwarf_siblingof", sibling_);
    bind(lib, "dwarf_attr", attr_);
    bind(lib, "dwarf_attr_integrate", attrIntegrate_);
    bind(lib, "dwarf_formstring", formString_);
    bind(lib, "dwarf_formudata", formUdata_);
    bind(lib, "dwarf_diename", dieName_);
    bind(lib, "dwfl_module_getdwarf", getDwarf_);
    bind(lib, "dwarf_nextcu", nextCu_);
    bind(lib, "dwarf_offdie", offDie_);
    bind(lib, "dwarf_haspc", hasPc_);
    bind(lib, "dwarf_getsrc_die", getSrcDie_);
    bind(lib, "dwarf_linesrc", lineSrc_);
    bind(lib, "dwarf_lineno", lineNo_);
    const bool all =
        callbacks_.find_elf != nullptr && buildId_ != nullptr && reportBegin_ != nullptr &&
        procReport_ != nullptr && reportElf_ != nullptr && reportEnd_ != nullptr &&
        addrModule_ != nullptr && addrDie_ != nullptr && getSrc_ != nullptr &&
        lineInfo_ != nullptr && addrInfo_ != nullptr && getScopes_ != nullptr &&
        getScopesDie_ != nullptr && getSrcFiles_ != nullptr && fileSrc_ != nullptr &&
        tag_ != nullptr && child_ != nullptr && sibling_ != nullptr && attr_ != nullptr &&
        attrIntegrate_ != nullptr && formString_ != nullptr && formUdata_ != nullptr &&
        dieName_ != nullptr && getDwarf_ != nullptr && nextCu_ != nullptr && offDie_ != nullptr &&
        hasPc_ != nullptr && getSrcDie_ != nullptr && lineSrc_ != nullptr && lineNo_ != nullptr;
    if (all) bind(lib, "dwfl_begin", begin_);  // set last: null means "no libdw"
  }

  bool loaded_ = false;
  bool unusable_ = false;  // as where libdw cannot be loaded
  Dwfl_Callbacks callbacks_{};
  static inline decltype(&dwfl_module_build_id) buildId_ = nullptr;
  decltype(&dwfl_begin) begin_ = nullptr;
  decltype(&dwfl_report_begin) reportBegin_ = nullptr;
  decltype(&dwfl_linux_proc_report) procReport_ = nullptr;
  decltype(&dwfl_report_elf) reportElf_ = nullptr;
  decltype(&dwfl_report_end) reportEnd_ = nullptr;
  decltype(&dwfl_addrmodule) addrModule_ = nullptr;
  decltype(&dwfl_module_addrdie) addrDie_ = nullptr;
  decltype(&dwfl_module_getsrc) getSrc_ = nullptr;
  decltype(&dwfl_lineinfo) lineInfo_ = nullptr;
  decltype(&dwfl_module_addrinfo) addrInfo_ = nullptr;
  decltype(&dwarf_getscopes) getScopes_ = nullptr;
  decltype(&dwarf_getscopes_die) getScopesDie_ = nullptr;
  decltype(&dwarf_getsrcfiles) getSrcFiles_ = nullptr;
  decltype(&dwarf_filesrc) fileSrc_ = nullptr;
  decltype(&dwarf_tag) tag_ = nullptr;
  decltype(&dwarf_child) child_ = nullptr;
  decltype(&dwarf_siblingof) sibling_ = nullptr;
  decltype(&dwarf_attr) attr_ = nullptr;
  decltype(&dwarf_attr_integrate) attrIntegrate_ = nullptr;
  decltype(&dwarf_formstring) formString_ = nullptr;
  decltype(&dwarf_formudata) formUdata_ = nullptr;
  decltype(&dwarf_diename) dieName_ = nullptr;
  decltype(&dwfl_module_getdwarf) getDwarf_ = nullptr;
  decltype(&dwarf_nextcu) nextCu_ = nullptr;
  decltype(&dwarf_offdie) offDie_ = nullptr;
  decltype(&dwarf_haspc) hasPc_ = nullptr;
  decltype(&dwarf_getsrc_die) getSrcDie_ = nullptr;
  decltype(&dwarf_linesrc) lineSrc_ = nullptr;
  decltype(&dwarf_lineno) lineNo_ = nullptr;
  std::vector<session>* sessions_ = nullptr;  // objects read on their own, oldest first
};

// Constant-initialized and trivially destructible: usable before any static
// initializer and after every static destructor, and no first-use guard.
constinit dwarfReader reader;

dwarfReader& libdw() { return reader; }

bool resolveWithLibdw(const object& o, std::uintptr_t pc, resolved& out, const char*& symbolName) {
  return libdw().resolveAll(o, pc, out, symbolName);
}
std::size_t libdwObjectsRead() { return libdw().objectsRead(); }
void setLibdwUsable(bool usable) { libdw().setUsable(usable); }
#else
bool resolveWithLibdw(const object&, std::uintptr_t, resolved&, const char*&) { return false; }
std::size_t libdwObjectsRead() { return 0; }
void setLibdwUsable(bool) {}
#endif

// A child forked while another thread of the parent held one of these locks
// would wait for it for ever: the fork waits until none is held, and both
// sides go on with all of them free.
void lockAll() {
#if defined(KEEL_TSAN)
  serializeLock.lock();
#endif
  renewalLock.lock();
  libdwLock.lock();
  namesLock.lock();
}
void unlockAll() {
  namesLock.unlock();
  libdwLock.unlock();
  renewalLock.unlock();
#if defined(KEEL_TSAN)
  serializeLock.unlock();
#endif
}
[[maybe_unused]] const int forkHandlers = pthread_atfork(lockAll, unlockAll, unlockAll);

}  // namespace

void readWithoutLibdw() { setLibdwUsable(false); }

std::size_t objectReads() {
  std::size_t n = libdwObjectsRead();
  for (const generation* g = newest.load(std::memory_order_acquire); g != nullptr; g = g->older)
    ++n;
  return n;
}

namespace {

// libbacktrace, where libdw cannot be loaded: its states read every loaded
// object at once; an object loaded since needs a newer state.
const char* resolveWithLibbacktrace(const object& o, std::uintptr_t pc, resolved& out) {
  const generation* g = knowing(o, pc);
  if (g == nullptr) g = stateFor(o, pc);
  bool found = lookUp(g->state, pc, out);
  // An object unloaded since: whichever older state read it.
  for (const generation* k = g->older; !found && !o.found && k != nullptr; k = k->older) {
    found = lookUp(k->state, pc, out);
  }
  const object known = o.found ? o : readObjectAt(g, pc);
  out.object =
      known.found ? objectName(known.loaderName.data(), pc) : std::string_view("<unknown>");
  out.offset = pc - known.base;
  symbol sym;
  if (g->state != nullptr) backtrace_syminfo(g->state, pc, takeSymbol, ignoreError, &sym);
  return sym.name;
}

}  // namespace

void resolve(std::uintptr_t returnAddress, resolved& out) {
  // The return address points after the call; one byte back lies in the call
  // instruction itself, so the line is the call's own.
  const std::uintptr_t pc = returnAddress == 0 ? 0 : returnAddress - 1;
#if defined(KEEL_TSAN)
  // libbacktrace synchronizes its lazy reading with atomics inside a
  // prebuilt, uninstrumented archive, which ThreadSanitizer cannot see; in
  // such builds only, lookups take turns so that reports stay meaningful.
  std::lock_guard<std::mutex> lock(serializeLock);
#endif
  const object o = objectAt(pc);
  const char* name = nullptr;
  if (!resolveWithLibdw(o, pc, out, name)) name = resolveWithLibbacktrace(o, pc, out);
  if (out.count == 0) {
    out.count = 1;
    out.levels[0] = {};
  }
  // The function that holds the code, by its symbol: the debug information
  // names members and template instances without their class or arguments.
  // Without a symbol (a static function of a stripped library), the name
  // from the debug information, or the loader's nearest exported name.
  level& outermost = out.levels[out.count - 1];
  if (name == nullptr && outermost.function.empty() && o.found) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0) name = info.dli_sname;
  }
  if (name != nullptr) outermost.function = demangled(name);
  // A level without a line names the object, with line 0.
  for (std::size_t i = 0; i < out.count; ++i) {
    if (out.levels[i].file.empty() || out.levels[i].line <= 0) {
      out.levels[i].file = out.object;
      out.levels[i].line = 0;
    }
  }
}

}  // namespace keel::exceptions::internal
