// The array list as a C++ range, and the idiom that copies the queue's walk
// into a standard container.
#include <algorithm>
#include <iterator>
#include <keel/collections/ArrayList.hpp>
#include <keel/collections/ConcurrentLinkedQueue.hpp>
#include <keel/exceptions/Exception.hpp>
#include <numeric>
#include <vector>

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;

int main() {
  auto list = coll::NewArrayListByCapacity<Int>(8);
  for (Int x : {5, 3, 8, 1, 9, 2}) (void)list->Add(x);

  // A contiguous, sized range: the standard algorithms work on it.
  std::ranges::sort(*list);
  (void)ex::Println({"sorted:", list->String()});
  (void)ex::Println({"sum:", std::accumulate(list->begin(), list->end(), Int{0})});
  std::vector<Int> odd;
  std::ranges::copy_if(*list, std::back_inserter(odd), [](Int x) { return x % 2 != 0; });
  (void)ex::Println({"odd:", odd});

  // A failure is a value: the list is full at its capacity.
  (void)list->Add(10);
  (void)list->Add(11);
  if (ex::Exception err = list->Add(12)) (void)ex::Println({"full:", err});

  // The queue's walk is an input range whose end is a sentinel, so the
  // iterator-pair constructor does not compile:
  //   std::vector<Int> v(queue->begin(), queue->end());
  // The ranges algorithms accept a sentinel:
  auto queue = coll::NewConcurrentLinkedQueue<Int>();
  for (Int x : *list) (void)queue->Push(x * 10);
  std::vector<Int> copy;
  std::ranges::copy(*queue, std::back_inserter(copy));
  (void)ex::Println({"copied:", copy});
}
