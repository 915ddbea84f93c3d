// What Panic throws and Try catches (installed with the API, not part of it).
#pragma once

#include "keel/Export.hpp"
#include "keel/exceptions/Any.hpp"

namespace keel::exceptions::internal {

// Deliberately no std::exception, so that a `catch (const std::exception&)`
// in user code does not swallow it.
struct KEEL_EXPORT panicSignal {
  Any value;
};

}  // namespace keel::exceptions::internal
