// Source locations and names of return addresses, through elfutils' libdw
// where it is installed and otherwise GCC's libbacktrace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keel/Export.hpp"

namespace keel::exceptions::internal {

// One source-level frame of an address. Every text is valid for the rest of
// the process (also in atexit handlers and static destructors).
struct level {
  std::string_view file;      // the source file, or the object's path without line information
  std::int64_t line;          // 0 when there is no line information
  std::string_view function;  // demangled; empty when neither debug info nor a symbol names it
};

// Deeper inline chains keep their innermost levels and their outermost one.
inline constexpr std::size_t kMaxLevels = 32;

struct resolved {
  std::string_view object;  // the path of the object that holds the address, or "<unknown>"
  std::uintptr_t offset;    // the call's address relative to that object's load base
  std::size_t count;        // at least 1
  // Innermost first: the inlined calls, then the function the code belongs to.
  level levels[kMaxLevels];
};

// The frames of the call that `returnAddress` returns to (looked up at the
// address just before it, so the lines are the call's own).
// Thread-safe, and usable in a child forked while another thread resolved.
// Resolution is lazy: an object is read when a frame in it is first
// resolved, so an object unloaded before that cannot be resolved any more;
// one read while loaded keeps its lines after it is unloaded. With libdw,
// each object is read on its own, once, and each address looked up once,
// under one lock; without it, libbacktrace reads every loaded object at the
// first use, and again for a frame in an object loaded since.
void resolve(std::uintptr_t returnAddress, resolved& out);

// How many readings of debug information the symbolizer has made so far:
// with libdw, one per object in which a frame was resolved; without it,
// one for the loaded objects at the first use and one more for each object
// loaded later in which a frame was resolved. (Exported for the tests.)
KEEL_EXPORT std::size_t objectReads();

// From now on, resolves as where libdw cannot be loaded: through
// libbacktrace. Only for the tests of that path, before the first look-up.
KEEL_EXPORT void readWithoutLibdw();

}  // namespace keel::exceptions::internal
