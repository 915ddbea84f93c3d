/// @file
/// The package's predefined records, for collection operations that want to
/// answer with a fixed outcome instead of a fresh record: each has an empty
/// message (so its Error() is "index out of bound"), no stack and no cause.
/// They are constant-initialized (made at compile time), so they are ready
/// before any code runs, including other translation units' static
/// initializers, and every program that links the package holds them.
#pragma once

#include "keel/Export.hpp"
#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

/// Header "element found".
extern KEEL_EXPORT const RuntimeException& ElementFound;
/// Header "element not found".
extern KEEL_EXPORT const RuntimeException& ElementNotFound;
/// Header "collection loop finished".
extern KEEL_EXPORT const RuntimeException& CollectionLoopFinished;

}  // namespace keel::exceptions
