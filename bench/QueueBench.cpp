// keel-bench-queue: ConcurrentLinkedQueue against the peers that are
// installed, side by side in one binary.
//
//   BM_Throughput/<queue>/<pushers>/<takers>   items handed from pushers to
//       takers per second of wall time. Each run hands kItems items; every
//       thread is pinned to its own core (modulo the cores allowed); each taker
//       loops on its take operation until all items are taken (keel: Offer;
//       keel_isempty_first: IsEmpty, then Offer). Every run checks
//       that each item was delivered exactly once (count and sum) and reports
//       an error instead of a figure when it was not.
//   BM_ThroughputPaired/keel_vs_xenium_ms_ebr/<pushers>/<takers>   keel and
//       xenium's michael_scott_queue in alternating runs of the same kind, with
//       the median ratio of their throughputs (the figure the targets use).
//   BM_EmptyTake/<queue>                       one failed take on an empty queue
//       (keel: Offer, whose failure makes an IndexOutOfBound record with a
//       captured stack, by design).
//   BM_IsEmpty/<queue>                         keel's IsEmpty on an empty queue,
//       with the epoch-based reclaimer and with the leaking policy.
//   BM_MillionFailedOffers                     10^6 failed Offers on an empty
//       queue in one fresh thread, as a polling consumer makes them.
//
// The single-thread benchmarks run on a fresh std::thread, so the stack that a
// failed Offer captures is as short as a consumer thread's.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <array>  // before xenium, whose headers use std::array without including it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/exceptions/Exception.hpp"

#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
#include <concurrentqueue/concurrentqueue.h>
#endif
#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
#include <boost/lockfree/queue.hpp>
#endif
#if defined(KEEL_BENCH_HAVE_TBB)
#include <tbb/concurrent_queue.h>
#endif
#if defined(KEEL_BENCH_HAVE_XENIUM)
#include <xenium/michael_scott_queue.hpp>
#include <xenium/reclamation/generic_epoch_based.hpp>
#endif

namespace {

using Item = std::uint64_t;

// Items handed per throughput run: divisible by every pusher count used.
constexpr Item kItems = Item{1} << 19;
constexpr int kMillion = 1'000'000;

// --- the queues, each behind the same two operations ------------------------------

template <class Reclaimer>
struct Keel {
  std::shared_ptr<keel::collections::ConcurrentLinkedQueue<Item, Reclaimer>> q =
      keel::collections::NewConcurrentLinkedQueue<Item, Reclaimer>();
  bool Push(Item v) { return !q->Push(v); }
  bool TryTake(Item& v) {
    auto [value, err] = q->Offer();
    if (err) return false;
    v = value;
    return true;
  }
};
using KeelEbr = Keel<keel::collections::internal::epochReclaimer<>>;
using KeelLeak = Keel<keel::collections::internal::leakingReclaimer>;

// A taker that asks IsEmpty() first, so that finding the queue empty makes no
// record: it polls as fast as the peers' takers do.
struct KeelIsEmptyFirst : KeelEbr {
  bool TryTake(Item& v) { return !q->IsEmpty() && KeelEbr::TryTake(v); }
};

struct MutexDeque {
  std::mutex m;
  std::deque<Item> d;
  bool Push(Item v) {
    std::lock_guard<std::mutex> lock(m);
    d.push_back(v);
    return true;
  }
  bool TryTake(Item& v) {
    std::lock_guard<std::mutex> lock(m);
    if (d.empty()) return false;
    v = d.front();
    d.pop_front();
    return true;
  }
};

#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
struct Moodycamel {
  moodycamel::ConcurrentQueue<Item> q;
  bool Push(Item v) { return q.enqueue(v); }
  bool TryTake(Item& v) { return q.try_dequeue(v); }
};
#endif

#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
struct BoostLockfree {
  boost::lockfree::queue<Item> q{1024};  // grows past this on demand
  bool Push(Item v) { return q.push(v); }
  bool TryTake(Item& v) { return q.pop(v); }
};
#endif

#if defined(KEEL_BENCH_HAVE_TBB)
struct Tbb {
  tbb::concurrent_queue<Item> q;
  bool Push(Item v) {
    q.push(v);
    return true;
  }
  bool TryTake(Item& v) { return q.try_pop(v); }
};
#endif

#if defined(KEEL_BENCH_HAVE_XENIUM)
struct XeniumMs {
  xenium::michael_scott_queue<
      Item, xenium::policy::reclaimer<xenium::reclamation::generic_epoch_based<>>>
      q;
  bool Push(Item v) {
    q.push(v);
    return true;
  }
  bool TryTake(Item& v) { return q.try_pop(v); }
};
#endif

// --- threads --------------------------------------------------------------------

// The cores this process may run on, in order.
const std::vector<int>& AllowedCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) v.push_back(c);
      }
    }
    return v;
  }();
  return cpus;
}

void Pin(std::thread& t, int index) {
  const auto& cpus = AllowedCpus();
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &set);
  pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// Runs f on a fresh thread and waits for it.
template <class F>
void OnFreshThread(F f) {
  std::thread(f).join();
}

// --- throughput -----------------------------------------------------------------

// One run: kItems items handed from `pushers` threads to `takers` threads.
// The wall time in seconds, or nothing when the delivery check failed.
template <class Q>
std::optional<double> RunThroughput(int pushers, int takers) {
  const Item perPusher = kItems / static_cast<Item>(pushers);
  const Item total = perPusher * static_cast<Item>(pushers);
  const Item expectedSum = total * (total + 1) / 2;  // items are 1..total

  auto queue = std::make_unique<Q>();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<Item> taken{0};
  std::atomic<int> pushersDone{0};
  std::atomic<bool> pushFailed{false};
  std::atomic<bool> stalled{false};
  std::vector<Item> sums(static_cast<std::size_t>(takers), 0);
  std::vector<Item> counts(static_cast<std::size_t>(takers), 0);
  std::vector<std::thread> threads;

  auto waitForGo = [&] {
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) {
    }
  };
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([&, p] {
      waitForGo();
      const Item first = static_cast<Item>(p) * perPusher + 1;
      for (Item v = first; v < first + perPusher; ++v) {
        if (!queue->Push(v)) pushFailed.store(true);
      }
      pushersDone.fetch_add(1);
    });
    Pin(threads.back(), p);
  }
  for (int c = 0; c < takers; ++c) {
    threads.emplace_back([&, c] {
      waitForGo();
      Item sum = 0;
      Item count = 0;
      Item unflushed = 0;
      std::uint64_t misses = 0;
      std::chrono::steady_clock::time_point idleSince{};
      Item v = 0;
      for (;;) {
        if (queue->TryTake(v)) {
          sum += v;
          ++count;
          if (++unflushed == 1024) {
            taken.fetch_add(unflushed);
            unflushed = 0;
          }
          idleSince = {};
          continue;
        }
        if (unflushed != 0) {
          taken.fetch_add(unflushed);
          unflushed = 0;
        }
        if (taken.load() >= total) break;
        // Lost items would keep the takers looping: give up after 10 s
        // without an item once every pusher has finished.
        if ((++misses & 0xFFF) == 0 && pushersDone.load() == pushers) {
          auto now = std::chrono::steady_clock::now();
          if (idleSince == std::chrono::steady_clock::time_point{}) {
            idleSince = now;
          } else if (now - idleSince > std::chrono::seconds(10)) {
            stalled.store(true);
          }
        }
        if (stalled.load()) break;
      }
      sums[static_cast<std::size_t>(c)] = sum;
      counts[static_cast<std::size_t>(c)] = count;
    });
    Pin(threads.back(), pushers + c);
  }

  while (ready.load() != pushers + takers) {
  }
  auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  auto t1 = std::chrono::steady_clock::now();

  Item sum = 0;
  Item count = 0;
  for (int c = 0; c < takers; ++c) {
    sum += sums[static_cast<std::size_t>(c)];
    count += counts[static_cast<std::size_t>(c)];
  }
  if (pushFailed.load() || stalled.load() || count != total || sum != expectedSum) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

constexpr const char* kDeliveryFailed =
    "delivery check failed: an item was lost, duplicated or not pushed";

template <class Q>
void BM_Throughput(benchmark::State& state) {
  const int pushers = static_cast<int>(state.range(0));
  const int takers = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::optional<double> seconds = RunThroughput<Q>(pushers, takers);
    if (!seconds) {
      state.SkipWithError(kDeliveryFailed);
      break;
    }
    state.SetIterationTime(*seconds);
    state.counters["items_per_s"] = static_cast<double>(kItems) / *seconds;
  }
}

void ThroughputArgs(benchmark::internal::Benchmark* b) {
  b->Args({1, 1})->Args({4, 4})->Args({8, 8});
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Throughput, KeelEbr)->Name("BM_Throughput/keel")->Apply(ThroughputArgs);
BENCHMARK_TEMPLATE(BM_Throughput, KeelLeak)->Name("BM_Throughput/keel_leak")->Apply(ThroughputArgs);
BENCHMARK_TEMPLATE(BM_Throughput, KeelIsEmptyFirst)
    ->Name("BM_Throughput/keel_isempty_first")
    ->Apply(ThroughputArgs);
BENCHMARK_TEMPLATE(BM_Throughput, MutexDeque)->Name("BM_Throughput/mutex_deque")->Apply(ThroughputArgs);
#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
BENCHMARK_TEMPLATE(BM_Throughput, Moodycamel)->Name("BM_Throughput/moodycamel")->Apply(ThroughputArgs);
#endif
#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
BENCHMARK_TEMPLATE(BM_Throughput, BoostLockfree)
    ->Name("BM_Throughput/boost_lockfree")
    ->Apply(ThroughputArgs);
#endif
#if defined(KEEL_BENCH_HAVE_TBB)
BENCHMARK_TEMPLATE(BM_Throughput, Tbb)->Name("BM_Throughput/tbb")->Apply(ThroughputArgs);
#endif
#if defined(KEEL_BENCH_HAVE_XENIUM)
BENCHMARK_TEMPLATE(BM_Throughput, XeniumMs)
    ->Name("BM_Throughput/xenium_ms_ebr")
    ->Apply(ThroughputArgs);
#endif

#if defined(KEEL_BENCH_HAVE_XENIUM)
// keel and xenium's michael_scott_queue in alternating runs, kPairs of each per
// repetition, the order flipped every pair, so that both sides see the same
// machine: this VM's speed drifts by tens of percent over seconds, which
// separate benchmarks cannot tell from a difference between the queues.
// Counters: each side's median items per second and the median of the
// per-pair ratios keel / xenium.
constexpr int kPairs = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class A, class B>
void BM_ThroughputPaired(benchmark::State& state) {
  const int pushers = static_cast<int>(state.range(0));
  const int takers = static_cast<int>(state.range(1));
  std::vector<double> rateA;
  std::vector<double> rateB;
  std::vector<double> ratio;
  for (auto _ : state) {
    double elapsed = 0;
    for (int i = 0; i < kPairs; ++i) {
      std::optional<double> a;
      std::optional<double> b;
      if (i % 2 == 0) {
        a = RunThroughput<A>(pushers, takers);
        b = RunThroughput<B>(pushers, takers);
      } else {
        b = RunThroughput<B>(pushers, takers);
        a = RunThroughput<A>(pushers, takers);
      }
      if (!a || !b) {
        state.SkipWithError(kDeliveryFailed);
        return;
      }
      elapsed += *a + *b;
      rateA.push_back(static_cast<double>(kItems) / *a);
      rateB.push_back(static_cast<double>(kItems) / *b);
      ratio.push_back(*b / *a);
    }
    state.SetIterationTime(elapsed);
  }
  state.counters["keel_items_per_s"] = Median(rateA);
  state.counters["xenium_items_per_s"] = Median(rateB);
  state.counters["keel_over_xenium"] = Median(ratio);
}

BENCHMARK_TEMPLATE(BM_ThroughputPaired, KeelEbr, XeniumMs)
    ->Name("BM_ThroughputPaired/keel_vs_xenium_ms_ebr")
    ->Apply(ThroughputArgs);
#endif

// --- operations on an empty queue -----------------------------------------------

template <class Q>
void BM_EmptyTake(benchmark::State& state) {
  OnFreshThread([&] {
    Q queue;
    Item v = 0;
    if (queue.TryTake(v)) state.SkipWithError("queue not empty");
    for (auto _ : state) {
      benchmark::DoNotOptimize(queue.TryTake(v));
    }
  });
}

BENCHMARK_TEMPLATE(BM_EmptyTake, KeelEbr)->Name("BM_EmptyTake/keel_Offer");
BENCHMARK_TEMPLATE(BM_EmptyTake, KeelLeak)->Name("BM_EmptyTake/keel_leak_Offer");
BENCHMARK_TEMPLATE(BM_EmptyTake, MutexDeque)->Name("BM_EmptyTake/mutex_deque");
#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
BENCHMARK_TEMPLATE(BM_EmptyTake, Moodycamel)->Name("BM_EmptyTake/moodycamel");
#endif
#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
BENCHMARK_TEMPLATE(BM_EmptyTake, BoostLockfree)->Name("BM_EmptyTake/boost_lockfree");
#endif
#if defined(KEEL_BENCH_HAVE_TBB)
BENCHMARK_TEMPLATE(BM_EmptyTake, Tbb)->Name("BM_EmptyTake/tbb");
#endif
#if defined(KEEL_BENCH_HAVE_XENIUM)
BENCHMARK_TEMPLATE(BM_EmptyTake, XeniumMs)->Name("BM_EmptyTake/xenium_ms_ebr");
#endif

template <class Q>
void BM_IsEmpty(benchmark::State& state) {
  OnFreshThread([&] {
    Q queue;
    if (!queue.q->IsEmpty()) state.SkipWithError("queue not empty");
    for (auto _ : state) {
      benchmark::DoNotOptimize(queue.q->IsEmpty());
    }
  });
}

BENCHMARK_TEMPLATE(BM_IsEmpty, KeelEbr)->Name("BM_IsEmpty/keel");
BENCHMARK_TEMPLATE(BM_IsEmpty, KeelLeak)->Name("BM_IsEmpty/keel_leak");

// A consumer thread polling an empty queue: 10^6 failed Offers, each making
// its record. No warm-up: the thread's first capture is included.
void BM_MillionFailedOffers(benchmark::State& state) {
  std::size_t frames = 0;
  double seconds = 0;
  OnFreshThread([&] {
    KeelEbr queue;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kMillion; ++i) {
        auto [value, err] = queue.q->Offer();
        benchmark::DoNotOptimize(value);
        if (!err) {
          state.SkipWithError("Offer succeeded on an empty queue");
          return;
        }
        if (i == 0) frames = err.StackTrace() ? err.StackTrace()->size() : 0;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  });
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ns_per_offer"] = seconds * 1e9 / kMillion;
}
BENCHMARK(BM_MillionFailedOffers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
