/*
 * Appends the index to fixed text, so 3 gives "no greeting 3", without requesting a trace.
 */
#include "greeter.hpp"

#include <keel/exceptions/IndexOutOfBoundError.hpp>
#include <string>

namespace greeter {

keel::exceptions::Exception NoGreeting(int index) {
  return keel::exceptions::NewIndexOutOfBound("no greeting " + std::to_string(index), false);
}

}  // namespace greeter
