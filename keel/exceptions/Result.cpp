/*
 * Moves a TextBuilder's bytes to larger heap room, and makes the error FromExpected substitutes
 * for a null one.
 */
#include "keel/exceptions/Result.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "keel/exceptions/RuntimeException.hpp"

namespace keel::exceptions {

void TextBuilder::Grow(std::size_t n) {
  // Pushing a byte onto 500 full ones asks for 501 and gets 1000.
  const std::size_t room = std::max(n, capacity_ * 2);
  // Allocated before any member changes, so a throw leaves the builder intact.
  auto grown = std::make_unique_for_overwrite<char[]>(room);
  if (size_ != 0) std::memcpy(grown.get(), data_, size_);
  if (data_ != inline_) delete[] data_;
  data_ = grown.release();
  capacity_ = room;
}

namespace internal {

Exception nullErrorOfExpected() {
  return NewRuntimeException("std::expected held a null Exception as its error", "", true, nullptr);
}

}  // namespace internal

}  // namespace keel::exceptions
