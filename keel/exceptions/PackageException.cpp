/*
 * Wraps a plain value in one shared record: err is used twice, first to make the base record's
 * message, then stored as the wrapped value itself.
 */
#include "keel/exceptions/PackageException.hpp"

#include "keel/internal/Platform.hpp"

namespace keel::exceptions {

std::shared_ptr<const PackageException> NewPackageException(const Any& err,
                                                            std::string_view exceptionMessage,
                                                            bool getStackTrace) {
  auto p = std::make_shared<const PackageException>(
      NewRuntimeException(err, exceptionMessage, getStackTrace, nullptr), err);
  KEEL_KEEP_FRAME();
  return p;
}

}  // namespace keel::exceptions
