// Source locations of return addresses, through GCC's libbacktrace.
#pragma once

#include <cstdint>
#include <string_view>

namespace keel::exceptions::internal {

struct location {
  std::string_view file;  // valid for the rest of the process
  std::int64_t line;      // 0 when there is no line information
};

// The location of the call that `returnAddress` returns to: the innermost
// inline level's file and line of the address just before it. Without line
// information, the path of the object that holds the address and line 0
// (its real path also for a library loaded by a relative name).
// Thread-safe. The first call reads the debug information of every loaded
// object; a later look-up that finds no line checks whether objects were
// loaded or unloaded since, and if so reads them again, so frames in
// libraries loaded later resolve too. Look-ups that find a line take no lock.
location resolve(std::uintptr_t returnAddress);

}  // namespace keel::exceptions::internal
