// A worker pool over the queue with a clean shutdown: the producer pushes
// the jobs, then one stop job per worker. Offer takes the oldest element, and
// one thread's pushes keep their order, so a worker takes a stop job only
// after every real job has been taken; it finishes the one it holds and
// leaves, and join() returns once all have.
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
  constexpr int kWorkers = 4;
  constexpr Int kJobs = 1000;
  constexpr Int kStop = -1;

  auto jobs = coll::NewConcurrentLinkedQueue<Int>();
  std::atomic<Int> sum{0};
  std::atomic<Int> done{0};

  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([jobs, &sum, &done] {
      for (;;) {
        // The queue has no blocking take: poll with IsEmpty(), which costs
        // a few loads, not a failed Offer, which captures a stack.
        // waiting_take.cpp shows how to sleep instead.
        if (jobs->IsEmpty()) {
          std::this_thread::yield();
          continue;
        }
        auto [job, err] = jobs->Offer();
        if (err) continue;  // another worker took it first
        if (job == kStop) return;
        sum.fetch_add(job * job, std::memory_order_relaxed);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  for (Int i = 1; i <= kJobs; ++i) (void)jobs->Push(i);
  for (int w = 0; w < kWorkers; ++w) (void)jobs->Push(kStop);
  workers.clear();  // joins every worker

  (void)ex::Println({"jobs done:", done.load(), "sum of squares:", sum.load()});
  (void)ex::Println({"left in the queue:", jobs->String()});
}
