// Memory for the blocks records take (installed with the API, not part of
// it): a stack's room beyond its inline frames, a shared record, a
// message's text.
#pragma once

#include <cstddef>

#include "keel/Export.hpp"

namespace keel::exceptions::internal {

// A thread keeps a few freed blocks of the common sizes and hands them out
// again before it asks the heap, so that making and dropping records in a
// loop (a failed Offer polled) costs no trip through malloc. Any thread may
// free a block, whichever thread made it.
//
// A signal handler may make and drop records: a handler that interrupts its
// thread inside these calls leaves the kept blocks alone and goes to the
// heap, so no block is ever handed out twice. (The heap itself, malloc, is
// not async-signal-safe: a handler that allocates while its thread is
// inside malloc is unsafe whatever it allocates.) Builds with
// AddressSanitizer keep no blocks, so that it sees every use after free.
KEEL_EXPORT void* allocateBlock(std::size_t bytes);
KEEL_EXPORT void freeBlock(void* block, std::size_t bytes) noexcept;

}  // namespace keel::exceptions::internal
