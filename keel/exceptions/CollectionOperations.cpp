#include "keel/exceptions/CollectionOperations.hpp"

#include <new>

namespace keel::exceptions {
namespace {

// Storage that is constructed before ordinary static initializers run and
// never destroyed, so the records stay valid for threads that outlive main.
template <class T>
union NeverDestroyed {
  explicit NeverDestroyed(T v) : value(std::move(v)) {}
  ~NeverDestroyed() {}
  T value;
};

[[gnu::init_priority(101)]] NeverDestroyed<RuntimeException> elementFound(
    NewRuntimeException("", "element found", false, nullptr));
[[gnu::init_priority(101)]] NeverDestroyed<RuntimeException> elementNotFound(
    NewRuntimeException("", "element not found", false, nullptr));
[[gnu::init_priority(101)]] NeverDestroyed<RuntimeException> collectionLoopFinished(
    NewRuntimeException("", "collection loop finished", false, nullptr));

}  // namespace

const RuntimeException& ElementFound = elementFound.value;
const RuntimeException& ElementNotFound = elementNotFound.value;
const RuntimeException& CollectionLoopFinished = collectionLoopFinished.value;

}  // namespace keel::exceptions
