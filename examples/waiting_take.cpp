// Waiting for elements: the queue never blocks, so a consumer that should
// sleep while it is empty waits on a counter kept beside it.
//
// The order that makes it lose no wake-up:
//   producer: Push(x), then pushes.fetch_add(1) (release), then notify_one();
//   consumer: seen = pushes.load() (acquire), then Offer(); when Offer finds
//             the queue empty, pushes.wait(seen).
// Every push counted in `seen` happened before the consumer's Offer, so if
// Offer finds nothing, those elements are gone already; any push that is not
// counted yet will move the counter past `seen`. wait(seen) compares before it
// sleeps, so it returns at once when the counter moved after the load, and a
// notify that comes later wakes it. Reading the counter after a failed Offer
// instead could miss a push that landed in between, and sleep with an element
// in the queue.
#include <atomic>
#include <cstdint>
#include <keel/collections/ConcurrentLinkedQueue.hpp>
#include <keel/exceptions/Exception.hpp>
#include <thread>
#include <vector>

namespace coll = keel::collections;
namespace ex = keel::exceptions;
using keel::lang::Int;

int main() {
  constexpr int kConsumers = 2;
  constexpr Int kElements = 10000;

  auto queue = coll::NewConcurrentLinkedQueue<Int>();
  std::atomic<std::uint32_t> pushes{0};  // moves after each push; wait() sleeps on it
  std::atomic<bool> finished{false};     // set before the last move of `pushes`
  std::atomic<Int> taken{0};
  std::atomic<Int> sum{0};

  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        const std::uint32_t seen = pushes.load(std::memory_order_acquire);
        const bool last = finished.load(std::memory_order_acquire);
        auto [x, err] = queue->Offer();
        if (!err) {
          taken.fetch_add(1, std::memory_order_relaxed);
          sum.fetch_add(x, std::memory_order_relaxed);
          continue;
        }
        if (last) return;  // nothing is pushed after `finished`: empty for good
        pushes.wait(seen, std::memory_order_acquire);
      }
    });
  }

  std::jthread producer([&] {
    for (Int i = 1; i <= kElements; ++i) {
      (void)queue->Push(i);
      pushes.fetch_add(1, std::memory_order_release);
      pushes.notify_one();
    }
    finished.store(true, std::memory_order_release);
    pushes.fetch_add(1, std::memory_order_release);
    pushes.notify_all();  // every consumer must see `finished`
  });

  producer.join();
  consumers.clear();  // joins the consumers, which leave once the queue is drained
  (void)ex::Println({"taken:", taken.load(), "sum:", sum.load(), "queue:", queue->String()});
}
