// keel-bench-queue: ConcurrentLinkedQueue against the peers that are
// installed, side by side in one binary; and keel's own reclaimer against
// xenium's, under the same queue (keel_xenium_ebr: bench/XeniumReclaimer.hpp).
//
//   BM_Curve/<n>/<n>   n pushers and n takers, n = 1..8, for keel, an
//       identical copy of keel (keel_aa, the A/A control) and every peer,
//       interleaved: each of 15 rounds (KEEL_BENCH_ROUNDS) runs every queue
//       once, in an order rotated by one per round. A run hands kItems items;
//       every thread is pinned to its own core (modulo the cores allowed), in
//       the order KEEL_BENCH_PLACEMENT picks from a topology probed just before
//       the point (os, the default: the kernel's numbering; packed: the
//       fewest clusters that hold the threads, the fastest first; spread: one
//       CPU per cluster in turn), and the
//       point records that probe and one just after it (topo_* counters, label);
//       each taker loops on its take operation until all items are taken
//       (keel: Offer; keel_isempty_first: IsEmpty, then Offer). Every run
//       checks that each item was delivered exactly once (count and sum) and
//       reports an error instead of a figure when it was not. Counters: each
//       queue's median items per second; for both keel takers and each peer
//       the median of the per-round ratios keel / peer, the rounds keel won
//       and the ratios' range; keel / keel_aa the same, the noise band. The
//       output's context names the CPU model and the CPUs allowed.
//       bench/curve.sh runs it, tools/plot-queue-curve draws it and
//       bench/curve-table prints its tables.
//   BM_PushThenTake    10^6 pushes into a fresh queue, then 10^6 takes, on one
//       fresh thread, keel, its A/A copy and xenium's michael_scott_queue in
//       15 interleaved rounds (KEEL_BENCH_ROUNDS): ns per push and per take,
//       the per-round ratios and the rounds keel won.
//   BM_ThroughputPaired/keel_own_vs_keel_xenium_ebr/<pushers>/<takers>   keel
//       with its own reclaimer against keel over xenium's, in alternating runs,
//       with the median ratio of their throughputs.
//   BM_RetireBatch/<n>/<n>   keel's own queue with retire batches of 64, 256,
//       512, 1024 and 2048 nodes (RevokeAfter scaled to keep 64K nodes), and a
//       second batch-64 queue as the control, in 15 interleaved rounds as in
//       BM_Curve: each one's median items per second, and for each of the
//       others the median, least and greatest per-round ratio to batch 64 and
//       the rounds it won; batch 2048 against 1024 the same. The control's
//       ratios are the noise band.
//   BM_OneLine/threads:<n>/placement:<1|2>   n = 1..7 threads making
//       successful updates of one shared word (load then CAS, a CAS loop that
//       reuses the failed CAS's value, fetch_add, load then CAS with some work
//       of its own between updates) and of a word each (the control), packed (1) or spread (2) over
//       the clusters of a topology probed just before the point, in interleaved rounds: successful
//       updates per second, failed CASes per update, ratios to load-then-CAS.
//   BM_BulkPush/<n>/<n>   keel with pushers that push one item at a time
//       (and a second such queue as the control), and that push batches of 16
//       and of 64 items with one PushAll each, takers on Offer loops, in 15
//       interleaved rounds: items per second, ratios to single pushes and
//       rounds won, as BM_RetireBatch.
//   BM_RetireBatchPushThenTake   the same six on one fresh thread, as in
//       BM_PushThenTake: ns per push and per take, ratios as above.
//   BM_GuardedPairs/pairs:<n>   n pushers and n takers of keel's queue, each
//       holding a ReclamationGuard across every 64 operations, against the
//       same without a guard and an unguarded control, in 15 interleaved
//       rounds: ratios and rounds won as in BM_RetireBatch.
//   BM_EmptyTake/<queue>                       one failed take on an empty queue
//       (keel: Offer, whose failure makes an IndexOutOfBound record with a
//       captured stack, by design).
//   BM_IsEmpty/<queue>                         keel's IsEmpty on an empty queue,
//       with the epoch-based reclaimer and with the leaking policy.
//   BM_PushOffer/<queue>                       one Push and one Offer on an
//       empty queue, one thread: keel with its own reclaimer, over xenium's,
//       and with the leaking policy, and xenium's michael_scott_queue.
//   BM_MillionFailedOffers                     10^6 failed Offers on an empty
//       queue in one fresh thread, as a polling consumer makes them.
//   BM_ThreadExit                              a thread that pushes and takes
//       kExitElements elements and exits, with and without an iterator held
//       by the joining thread, for both reclaimers, interleaved: wall time
//       from start and from the last operation to join, and its CPU time.
//   BM_IteratorBurst/keel/<n>                  making n live iterators, and
//       Push+Offer pairs after they are gone against the same before them.
//   BM_PairsAfterClear/<reclaimer>             Push+Offer pairs after Clear()
//       of kBulk elements, against the same after taking them by Offer.
//   BM_OffersAfterMiddleRemoval/<reclaimer>/n/by_iterator   Offer through
//       what is left after the middle 90% was removed (RemoveAll, or a
//       MutableIterator's Remove), against a fresh queue of the survivors.
//
// The single-thread benchmarks run on a fresh std::thread, so the stack that a
// failed Offer captures is as short as a consumer thread's; the last three pin
// the benchmark thread for their duration instead.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>  // before xenium, whose headers use std::array without including it
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keel/collections/ConcurrentLinkedQueue.hpp"
#include "keel/collections/ReclamationGuard.hpp"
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
#include <xenium/ramalhete_queue.hpp>
#include <xenium/reclamation/generic_epoch_based.hpp>

#include "XeniumReclaimer.hpp"
#endif

#include "BenchSupport.hpp"
#include "Topology.hpp"

namespace {

using keel::bench::Better;
using keel::bench::CompareRounds;
using keel::bench::Median;
using keel::bench::Placement;
using keel::bench::RoundComparison;
using keel::bench::RunRotatedRounds;
using keel::bench::Topology;

using Item = std::uint64_t;

// Items handed per throughput run: divisible by every pusher count used.
constexpr Item kItems = Item{1} << 19;
constexpr int kMillion = 1'000'000;

// --- the queues, each behind the same two operations ------------------------------

// Element is Item, or a type of the same size that gives a queue type of its
// own (see KeelAa).
template <class Reclaimer, class Element = Item>
struct Keel {
  std::shared_ptr<keel::collections::ConcurrentLinkedQueue<Element, Reclaimer>> q =
      keel::collections::NewConcurrentLinkedQueue<Element, Reclaimer>();
  bool Push(Item v) { return !q->Push(static_cast<Element>(v)); }
  bool TryTake(Item& v) {
    auto [value, err] = q->Offer();
    if (err) return false;
    v = static_cast<Item>(value);
    return true;
  }
};
using OwnEbr = keel::collections::internal::epochReclaimer<>;
using KeelEbr = Keel<OwnEbr>;
using KeelLeak = Keel<keel::collections::internal::leakingReclaimer>;

// The curve's keel (KeelCurve) and its A/A control (KeelAa): the same queue
// and reclaimer as KeelEbr over elements of the same size and layout, each a
// separate instantiation that only the curve uses (its own code, retire lists
// and thread-local state; node memory still comes from the pool of that node
// size, which every keel queue shares). KeelEbr's code, shared with the other
// benchmarks here, is compiled differently: it ran about 10% slower at 1+1
// than a one-use copy beside it. keel_aa's ratios to keel are the noise band
// of a run. The curve's peers run over CurveItem too, each an instantiation
// only the curve uses.
enum class AaItem : Item {};
using KeelAa = Keel<OwnEbr, AaItem>;
enum class CurveItem : Item {};
using KeelCurve = Keel<OwnEbr, CurveItem>;
#if defined(KEEL_BENCH_HAVE_XENIUM)
// keel's queue over the reclaimer it used before its own.
using XeniumEbr = keel::bench::XeniumReclaimer<>;
using KeelXenium = Keel<XeniumEbr>;
#endif

// A taker that asks IsEmpty() first, so that finding the queue empty makes no
// record: it polls as fast as the peers' takers do. Its queue is an
// instantiation of its own, as the curve's other keel entries are (KeelAa).
enum class IsEmptyFirstItem : Item {};
struct KeelIsEmptyFirst : Keel<OwnEbr, IsEmptyFirstItem> {
  bool TryTake(Item& v) { return !q->IsEmpty() && Keel::TryTake(v); }
};

// The peers take an element type as keel does, so that the curve can give
// each one an instantiation of its own (CurveItem), as it does keel.
template <class E = Item>
struct MutexDequeOf {
  std::mutex m;
  std::deque<E> d;
  bool Push(Item v) {
    std::lock_guard<std::mutex> lock(m);
    d.push_back(static_cast<E>(v));
    return true;
  }
  bool TryTake(Item& v) {
    std::lock_guard<std::mutex> lock(m);
    if (d.empty()) return false;
    v = static_cast<Item>(d.front());
    d.pop_front();
    return true;
  }
};
using MutexDeque = MutexDequeOf<>;

#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
template <class E = Item>
struct MoodycamelOf {
  moodycamel::ConcurrentQueue<E> q;
  bool Push(Item v) { return q.enqueue(static_cast<E>(v)); }
  bool TryTake(Item& v) {
    E x{};
    if (!q.try_dequeue(x)) return false;
    v = static_cast<Item>(x);
    return true;
  }
};
using Moodycamel = MoodycamelOf<>;
#endif

#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
template <class E = Item>
struct BoostLockfreeOf {
  boost::lockfree::queue<E> q{1024};  // grows past this on demand
  bool Push(Item v) { return q.push(static_cast<E>(v)); }
  bool TryTake(Item& v) {
    E x{};
    if (!q.pop(x)) return false;
    v = static_cast<Item>(x);
    return true;
  }
};
using BoostLockfree = BoostLockfreeOf<>;
#endif

#if defined(KEEL_BENCH_HAVE_TBB)
template <class E = Item>
struct TbbOf {
  tbb::concurrent_queue<E> q;
  bool Push(Item v) {
    q.push(static_cast<E>(v));
    return true;
  }
  bool TryTake(Item& v) {
    E x{};
    if (!q.try_pop(x)) return false;
    v = static_cast<Item>(x);
    return true;
  }
};
using Tbb = TbbOf<>;
#endif

#if defined(KEEL_BENCH_HAVE_XENIUM)
template <class E = Item>
struct XeniumMsOf {
  xenium::michael_scott_queue<E,
                              xenium::policy::reclaimer<xenium::reclamation::generic_epoch_based<>>>
      q;
  bool Push(Item v) {
    q.push(static_cast<E>(v));
    return true;
  }
  bool TryTake(Item& v) {
    E x{};
    if (!q.try_pop(x)) return false;
    v = static_cast<Item>(x);
    return true;
  }
};
using XeniumMs = XeniumMsOf<>;

// Holds values no wider than half a pointer: the items of a run fit in 32 bits.
// Only the curve uses it, so its one instantiation is the curve's own.
struct XeniumRamalhete {
  xenium::ramalhete_queue<std::uint32_t,
                          xenium::policy::reclaimer<xenium::reclamation::generic_epoch_based<>>>
      q;
  bool Push(Item v) {
    q.push(static_cast<std::uint32_t>(v));
    return true;
  }
  bool TryTake(Item& v) {
    std::uint32_t x = 0;
    if (!q.try_pop(x)) return false;
    v = x;
    return true;
  }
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

// The CPUs the throughput runs pin their threads to, thread k on entry
// k % size: the allowed CPUs in order, or the order of a placement that
// BM_Curve and BM_OneLine set for one point (PlacedPoint).
std::vector<int>& PinOrder() {
  static std::vector<int> order = AllowedCpus();
  return order;
}

void Pin(std::thread& t, int index) {
  const auto& cpus = PinOrder();
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &set);
  pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// Pins the calling thread as Pin does.
void PinSelf(int index) {
  const auto& cpus = AllowedCpus();
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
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

// One point of a benchmark under a placement (KEEL_BENCH_PLACEMENT): probes
// the topology just before the point and pins the point's threads by it, then
// probes again after it, since the host may move the vCPUs meanwhile. Records
// both in the point's counters (topo_*: the median pair latency of all CPUs
// and of those the point's threads used, the threshold, the clusters, whether
// they changed) and its label (placement, CPUs used, clusters before and after).
class PlacedPoint {
 public:
  PlacedPoint(Placement placement, int threads) : placement_(placement), threads_(threads) {
    before_ = keel::bench::ProbeTopology(AllowedCpus());
    PinOrder() = keel::bench::PlacementOrder(before_, placement, static_cast<std::size_t>(threads));
  }
  PlacedPoint(const PlacedPoint&) = delete;
  PlacedPoint& operator=(const PlacedPoint&) = delete;
  ~PlacedPoint() { PinOrder() = AllowedCpus(); }

  // The CPUs the point's threads ran on, without repeats.
  std::vector<int> Used() const {
    std::vector<int> used;
    const auto& order = PinOrder();
    for (int k = 0; k < threads_ && !order.empty(); ++k) {
      const int cpu = order[static_cast<std::size_t>(k) % order.size()];
      if (std::find(used.begin(), used.end(), cpu) == used.end()) used.push_back(cpu);
    }
    return used;
  }

  // Probes again and writes the counters and the label.
  void Record(benchmark::State& state) {
    const std::vector<int> used = Used();
    const Topology after = keel::bench::ProbeTopology(AllowedCpus());
    auto spanned = [&](const Topology& t) {
      int n = 0;
      for (const auto& c : t.clusters) {
        n += std::any_of(
                 c.begin(), c.end(),
                 [&](int cpu) { return std::find(used.begin(), used.end(), cpu) != used.end(); })
                 ? 1
                 : 0;
      }
      return n;
    };
    auto sorted = [](std::vector<std::vector<int>> c) {
      for (auto& x : c) std::sort(x.begin(), x.end());
      std::sort(c.begin(), c.end());
      return c;
    };
    state.counters["topo_median_ns"] = before_.MedianNs();
    state.counters["topo_threshold_ns"] = before_.thresholdNs;
    state.counters["topo_clusters"] = static_cast<double>(before_.clusters.size());
    state.counters["topo_used_median_ns"] = before_.MedianNs(used);
    state.counters["topo_used_clusters"] = spanned(before_);
    state.counters["topo_after_median_ns"] = after.MedianNs();
    state.counters["topo_after_used_median_ns"] = after.MedianNs(used);
    state.counters["topo_after_used_clusters"] = spanned(after);
    state.counters["topo_moved"] = sorted(before_.clusters) != sorted(after.clusters) ? 1 : 0;
    std::string cpus;
    for (int c : used) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    state.SetLabel(std::string("placement=") + keel::bench::PlacementName(placement_) +
                   " cpus=" + cpus + " clusters=" + keel::bench::ClustersText(before_) +
                   " after=" + keel::bench::ClustersText(after));
  }

 private:
  Placement placement_;
  int threads_;
  Topology before_;
};

constexpr const char* kDeliveryFailed =
    "delivery check failed: an item was lost, duplicated or not pushed";

// The pusher + taker counts of the curve: 1+1 to 8+8.
void CurveArgs(benchmark::internal::Benchmark* b) {
  for (int n = 1; n <= 8; ++n) b->Args({n, n});
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

// One queue of the curve: its name, its run, and what it is to the others.
enum class CurveRole {
  kKeel,     // a keel taker, compared with every peer
  kControl,  // keel_aa: compared with keel, for the noise band
  kPeer,
};

struct CurveEntry {
  const char* name;
  std::optional<double> (*run)(int pushers, int takers);
  CurveRole role;
};

const std::vector<CurveEntry>& CurveQueues() {
  static const std::vector<CurveEntry> queues = {
    {"keel", &RunThroughput<KeelCurve>, CurveRole::kKeel},
    {"keel_aa", &RunThroughput<KeelAa>, CurveRole::kControl},
    {"keel_isempty_first", &RunThroughput<KeelIsEmptyFirst>, CurveRole::kKeel},
    {"mutex_deque", &RunThroughput<MutexDequeOf<CurveItem>>, CurveRole::kPeer},
#if defined(KEEL_BENCH_HAVE_XENIUM)
    {"xenium_ms", &RunThroughput<XeniumMsOf<CurveItem>>, CurveRole::kPeer},
    {"xenium_ramalhete", &RunThroughput<XeniumRamalhete>, CurveRole::kPeer},
#endif
#if defined(KEEL_BENCH_HAVE_MOODYCAMEL)
    {"moodycamel", &RunThroughput<MoodycamelOf<CurveItem>>, CurveRole::kPeer},
#endif
#if defined(KEEL_BENCH_HAVE_BOOST_LOCKFREE)
    {"boost_lockfree", &RunThroughput<BoostLockfreeOf<CurveItem>>, CurveRole::kPeer},
#endif
#if defined(KEEL_BENCH_HAVE_TBB)
    {"tbb", &RunThroughput<TbbOf<CurveItem>>, CurveRole::kPeer},
#endif
  };
  return queues;
}

// Rounds per point of the curve and per BM_PushThenTake; KEEL_BENCH_ROUNDS
// overrides it.
constexpr int kDefaultRounds = 15;
constexpr const char* kRoundsVariable = "KEEL_BENCH_ROUNDS";

int BenchRounds() { return keel::bench::RoundsFromEnv(kRoundsVariable, kDefaultRounds); }

// Sets `<key>` to the median of the per-round ratios and `<key>_won`,
// `<key>_min`, `<key>_max` to the rounds won and the ratios' range.
void SetComparison(benchmark::State& state, const std::string& key, const RoundComparison& c) {
  state.counters[key] = c.median;
  state.counters[key + "_won"] = c.won;
  state.counters[key + "_min"] = c.least;
  state.counters[key + "_max"] = c.greatest;
}

// Every queue of the curve at one pusher + taker count, in interleaved
// rounds (RunRotatedRounds). Counters: each queue's median items per second;
// for both keel takers and every peer the per-round ratios keel / peer
// (`<keel>_over_<peer>`: median, rounds won, least and greatest), the figures
// the targets are judged by; and keel / keel_aa (`keel_over_keel_aa`), whose
// range is the noise band of the run.
void BM_Curve(benchmark::State& state) {
  const int pushers = static_cast<int>(state.range(0));
  const int takers = static_cast<int>(state.range(1));
  const int rounds = BenchRounds();
  const auto& queues = CurveQueues();
  const std::size_t n = queues.size();
  std::vector<std::vector<double>> rate(n);
  PlacedPoint placed(keel::bench::PlacementFromEnv(), pushers + takers);
  for (auto _ : state) {
    double elapsed = 0;
    const std::optional<std::size_t> failed =
        RunRotatedRounds(rounds, n, [&](std::size_t i, int /*round*/) {
          const std::optional<double> t = queues[i].run(pushers, takers);
          if (!t) return false;
          rate[i].push_back(static_cast<double>(kItems) / *t);
          elapsed += *t;
          return true;
        });
    if (failed) {
      state.SkipWithError((std::string(queues[*failed].name) + ": " + kDeliveryFailed).c_str());
      return;
    }
    state.SetIterationTime(elapsed);
  }
  placed.Record(state);
  state.counters["rounds"] = rounds;
  for (std::size_t i = 0; i < n; ++i) state.counters[queues[i].name] = Median(rate[i]);
  for (std::size_t k = 0; k < n; ++k) {
    if (queues[k].role != CurveRole::kKeel) continue;
    for (std::size_t i = 0; i < n; ++i) {
      // The control is the Offer-loop taker's copy (entry 0).
      const bool against =
          queues[i].role == CurveRole::kPeer || (queues[i].role == CurveRole::kControl && k == 0);
      if (!against) continue;
      SetComparison(state, std::string(queues[k].name) + "_over_" + queues[i].name,
                    CompareRounds(rate[k], rate[i], Better::kHigher));
    }
  }
}
BENCHMARK(BM_Curve)->Name("BM_Curve")->Apply(CurveArgs);

// --- one thread: 10^6 pushes, then 10^6 takes --------------------------------------

// Pushes kMillion items into a fresh queue, then takes them all, on the
// calling thread; the nanoseconds per push and per take.
template <class Q>
std::optional<std::pair<double, double>> RunPushThenTake() {
  auto queue = std::make_unique<Q>();
  const auto t0 = std::chrono::steady_clock::now();
  for (Item v = 1; v <= kMillion; ++v) {
    if (!queue->Push(v)) return std::nullopt;
  }
  const auto t1 = std::chrono::steady_clock::now();
  Item sum = 0;
  Item v = 0;
  for (int i = 0; i < kMillion; ++i) {
    if (!queue->TryTake(v)) return std::nullopt;
    sum += v;
  }
  const auto t2 = std::chrono::steady_clock::now();
  if (sum != Item{kMillion} * (kMillion + 1) / 2 || queue->TryTake(v)) return std::nullopt;
  const double push = std::chrono::duration<double, std::nano>(t1 - t0).count() / kMillion;
  const double take = std::chrono::duration<double, std::nano>(t2 - t1).count() / kMillion;
  return std::pair{push, take};
}

#if defined(KEEL_BENCH_HAVE_XENIUM)
// The one-thread pair's queues, each an instantiation only BM_PushThenTake
// uses, as the curve's are; keel_aa is keel's A/A copy here too.
enum class PairItem : Item {};
enum class PairAaItem : Item {};

// keel, its A/A copy and xenium's michael_scott_queue on one fresh thread
// each (as a process's first use of a queue: its pool and lists start
// empty), in interleaved rounds (RunRotatedRounds), BenchRounds() of them.
// Counters: the medians of ns per push and per take for each, and the
// per-round ratios keel / xenium and keel / keel_aa of both
// (`push_keel_over_xenium`, `take_...`: median, the rounds keel was faster,
// least and greatest).
void BM_PushThenTake(benchmark::State& state) {
  using Run = std::optional<std::pair<double, double>> (*)();
  constexpr std::array<Run, 3> runs = {&RunPushThenTake<Keel<OwnEbr, PairItem>>,
                                       &RunPushThenTake<Keel<OwnEbr, PairAaItem>>,
                                       &RunPushThenTake<XeniumMsOf<PairItem>>};
  constexpr std::array<const char*, 3> names = {"keel", "keel_aa", "xenium"};
  const int rounds = BenchRounds();
  std::array<std::vector<double>, 3> push, take;
  for (auto _ : state) {
    const std::optional<std::size_t> failed =
        RunRotatedRounds(rounds, runs.size(), [&](std::size_t i, int /*round*/) {
          std::optional<std::pair<double, double>> t;
          OnFreshThread([&] { t = runs[i](); });
          if (!t) return false;
          push[i].push_back(t->first);
          take[i].push_back(t->second);
          return true;
        });
    if (failed) {
      state.SkipWithError((std::string(names[*failed]) + ": " + kDeliveryFailed).c_str());
      return;
    }
  }
  state.counters["rounds"] = rounds;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    state.counters[std::string(names[i]) + "_push_ns"] = Median(push[i]);
    state.counters[std::string(names[i]) + "_take_ns"] = Median(take[i]);
  }
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const std::string peer = std::string("_keel_over_") + names[i];
    SetComparison(state, "push" + peer, CompareRounds(push[0], push[i], Better::kLower));
    SetComparison(state, "take" + peer, CompareRounds(take[0], take[i], Better::kLower));
  }
}
BENCHMARK(BM_PushThenTake)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

#if defined(KEEL_BENCH_HAVE_XENIUM)
// Two queues in alternating runs, kPairs of each per repetition, the order
// flipped every pair, so that both sides see the same machine: this VM's speed
// drifts by tens of percent over seconds, which separate benchmarks cannot
// tell from a difference between the queues. Counters: each side's median
// items per second and the median of the per-pair ratios A / B, named after
// the labels of Names.
constexpr int kPairs = 5;

// keel's queue with its own reclaimer against the same queue over xenium's.
struct OwnVsXeniumReclaimer {
  static constexpr const char* a = "own";
  static constexpr const char* b = "xenium_ebr";
};

template <class A, class B, class Names>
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
  const std::string a = Names::a;
  const std::string b = Names::b;
  state.counters[a + "_items_per_s"] = Median(rateA);
  state.counters[b + "_items_per_s"] = Median(rateB);
  state.counters[a + "_over_" + b] = Median(ratio);
}

BENCHMARK_TEMPLATE(BM_ThroughputPaired, KeelEbr, KeelXenium, OwnVsXeniumReclaimer)
    ->Name("BM_ThroughputPaired/keel_own_vs_keel_xenium_ebr")
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({8, 8})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

// --- the retire batch: keel at several batch sizes, against itself ----------------

// keel with a retire batch of Batch nodes; RevokeAfter shrinks as Batch grows,
// so that what a parked iterator may hold back stays at 64K nodes.
template <std::size_t Batch>
using KeelBatch =
    Keel<keel::collections::internal::epochReclaimer<Batch, (std::size_t{64} << 10) / Batch>>;

// The batches compared, the first one the reference; the second entry is the
// same queue as the first, so that the spread of its ratios is the noise band.
template <class Run>
struct BatchEntry {
  const char* name;
  Run run;
};

const std::vector<BatchEntry<std::optional<double> (*)(int, int)>>& BatchQueues() {
  static const std::vector<BatchEntry<std::optional<double> (*)(int, int)>> queues = {
      {"batch64", &RunThroughput<KeelBatch<64>>},
      {"batch64_control", &RunThroughput<KeelBatch<64>>},
      {"batch256", &RunThroughput<KeelBatch<256>>},
      {"batch512", &RunThroughput<KeelBatch<512>>},
      {"batch1024", &RunThroughput<KeelBatch<1024>>},
      {"batch2048", &RunThroughput<KeelBatch<2048>>},
  };
  return queues;
}

constexpr int kBatchRounds = 15;

// Entry i against entry j of the same rounds: `<i><suffix>_vs_<j>`, the median
// of the per-round ratios j / i of `times` (above 1: entry i is faster), the
// rounds i won and the ratios' range.
void PairCounters(benchmark::State& state, const std::vector<const char*>& names,
                  const std::vector<std::vector<double>>& times, const std::string& suffix,
                  std::size_t i, std::size_t j) {
  std::vector<double> ratio;
  int won = 0;
  for (std::size_t r = 0; r < std::min(times[i].size(), times[j].size()); ++r) {
    ratio.push_back(times[j][r] / times[i][r]);
    won += times[i][r] < times[j][r] ? 1 : 0;
  }
  if (ratio.empty()) return;
  const std::string key = std::string(names[i]) + suffix + "_vs_" + names[j];
  state.counters[key] = Median(ratio);
  state.counters[key + "_won"] = won;
  state.counters[key + "_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters[key + "_max"] = *std::max_element(ratio.begin(), ratio.end());
}

// Counters for entries measured in interleaved rounds: each entry's median of
// `value`, and for every entry after the first the median of the per-round
// ratios first / entry (above 1: the entry is faster) and the rounds it won.
void BatchCounters(benchmark::State& state, const std::vector<const char*>& names,
                   const std::vector<std::vector<double>>& times, const std::string& suffix,
                   double (*value)(double)) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<double> v;
    for (double t : times[i]) v.push_back(value(t));
    state.counters[std::string(names[i]) + suffix] = Median(v);
  }
  for (std::size_t i = 1; i < names.size(); ++i) PairCounters(state, names, times, suffix, i, 0);
}

// Each entry once per round at pushers + takers, kBatchRounds interleaved
// rounds (order rotated by one per round, RunRotatedRounds), then the counters
// of BatchCounters in items per second, ratios to the first entry. Returns
// each entry's seconds per round (nothing when a run failed).
std::vector<std::vector<double>> RunThroughputRounds(
    benchmark::State& state,
    const std::vector<BatchEntry<std::optional<double> (*)(int, int)>>& runs, int pushers,
    int takers) {
  std::vector<std::vector<double>> seconds(runs.size());
  std::vector<const char*> names;
  for (const auto& r : runs) names.push_back(r.name);
  for (auto _ : state) {
    double elapsed = 0;
    const std::optional<std::size_t> failed =
        RunRotatedRounds(kBatchRounds, runs.size(), [&](std::size_t i, int /*round*/) {
          const std::optional<double> t = runs[i].run(pushers, takers);
          if (!t) return false;
          seconds[i].push_back(*t);
          elapsed += *t;
          return true;
        });
    if (failed) {
      state.SkipWithError((std::string(runs[*failed].name) + ": " + kDeliveryFailed).c_str());
      return {};
    }
    state.SetIterationTime(elapsed);
  }
  BatchCounters(state, names, seconds, "",
                [](double t) { return static_cast<double>(kItems) / t; });
  return seconds;
}

// The batch sizes at n pushers and n takers, kBatchRounds interleaved rounds
// (order rotated by one per round), as in BM_Curve.
void BM_RetireBatch(benchmark::State& state) {
  const int pushers = static_cast<int>(state.range(0));
  const int takers = static_cast<int>(state.range(1));
  const auto& queues = BatchQueues();
  const auto seconds = RunThroughputRounds(state, queues, pushers, takers);
  if (seconds.empty()) return;
  // The largest batch against the default, side by side.
  std::vector<const char*> names;
  for (const auto& q : queues) names.push_back(q.name);
  PairCounters(state, names, seconds, "", queues.size() - 1, queues.size() - 2);
}
BENCHMARK(BM_RetireBatch)
    ->Args({1, 1})
    ->Args({2, 2})
    ->Args({4, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The batch sizes on one fresh thread: 10^6 pushes, then 10^6 takes (the
// takes retire), kBatchRounds interleaved rounds. Counters in ns per push and
// per take, ratios as above.
void BM_RetireBatchPushThenTake(benchmark::State& state) {
  using Run = std::optional<std::pair<double, double>> (*)();
  const std::vector<BatchEntry<Run>> queues = {
      {"batch64", &RunPushThenTake<KeelBatch<64>>},
      {"batch64_control", &RunPushThenTake<KeelBatch<64>>},
      {"batch256", &RunPushThenTake<KeelBatch<256>>},
      {"batch512", &RunPushThenTake<KeelBatch<512>>},
      {"batch1024", &RunPushThenTake<KeelBatch<1024>>},
      {"batch2048", &RunPushThenTake<KeelBatch<2048>>},
  };
  const std::size_t n = queues.size();
  std::vector<std::vector<double>> push(n), take(n);
  std::vector<const char*> names;
  for (const auto& q : queues) names.push_back(q.name);
  for (auto _ : state) {
    for (int round = 0; round < kBatchRounds; ++round) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(round)) % n;
        std::optional<std::pair<double, double>> t;
        OnFreshThread([&] { t = queues[i].run(); });
        if (!t) {
          state.SkipWithError(kDeliveryFailed);
          return;
        }
        push[i].push_back(t->first);
        take[i].push_back(t->second);
      }
    }
  }
  BatchCounters(state, names, push, "_push_ns", [](double t) { return t; });
  BatchCounters(state, names, take, "_take_ns", [](double t) { return t; });
  PairCounters(state, names, push, "_push_ns", n - 1, n - 2);
  PairCounters(state, names, take, "_take_ns", n - 1, n - 2);
}
BENCHMARK(BM_RetireBatchPushThenTake)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// One Push and one Offer on an empty queue, one fresh thread: the cost of an
// operation's region and of retiring one node, with nobody else around.
template <class Q>
void BM_PushOffer(benchmark::State& state) {
  OnFreshThread([&] {
    Q queue;
    Item v = 0;
    for (auto _ : state) {
      queue.Push(++v);
      Item got = 0;
      if (!queue.TryTake(got) || got != v) {
        state.SkipWithError("the take did not give the element pushed");
        return;
      }
      benchmark::DoNotOptimize(got);
    }
  });
}

BENCHMARK_TEMPLATE(BM_PushOffer, KeelEbr)->Name("BM_PushOffer/keel");
#if defined(KEEL_BENCH_HAVE_XENIUM)
BENCHMARK_TEMPLATE(BM_PushOffer, KeelXenium)->Name("BM_PushOffer/keel_xenium_ebr");
BENCHMARK_TEMPLATE(BM_PushOffer, XeniumMs)->Name("BM_PushOffer/xenium_ms_ebr");
#endif
BENCHMARK_TEMPLATE(BM_PushOffer, KeelLeak)->Name("BM_PushOffer/keel_leak");

// A burst of n live iterators (each holds a reservation slot), then 10^5
// Push+Offer pairs after they are gone, against the same pairs before the
// burst: what the burst costs to make, and what it leaves behind.
void BM_IteratorBurst(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr int kPairs = 100'000;
  std::vector<double> make, before, after;
  for (auto _ : state) {
    OnFreshThread([&] {
      auto q = keel::collections::NewConcurrentLinkedQueue<keel::lang::Int>();
      auto pairs = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kPairs; ++i) {
          (void)q->Push(i);
          benchmark::DoNotOptimize(q->Offer());
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      };
      before.push_back(pairs());
      std::vector<std::unique_ptr<keel::collections::Iterator<keel::lang::Int>>> walks;
      walks.reserve(n);
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < n; ++i) walks.push_back(q->Iterator());
      make.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      walks.clear();
      after.push_back(pairs());
    });
    state.SetIterationTime(make.back() + before.back() + after.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["make_ms"] = median(make) * 1e3;
  state.counters["pair_before_ns"] = median(before) * 1e9 / kPairs;
  state.counters["pair_after_ns"] = median(after) * 1e9 / kPairs;
}

BENCHMARK(BM_IteratorBurst)
    ->Name("BM_IteratorBurst/keel")
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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

// --- the calling thread's placement, for the benchmarks below --------------------

// Pins the calling thread for its lifetime and gives it back the cores it had:
// threads started by later benchmarks inherit the benchmark thread's mask.
class ScopedPin {
 public:
  explicit ScopedPin(int index) {
    have_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
    PinSelf(index);
  }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;
  ~ScopedPin() {
    if (have_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_{};
  bool have_ = false;
};

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- a thread's exit while another thread holds an iterator ----------------------

#if defined(KEEL_BENCH_HAVE_XENIUM)
constexpr Item kExitElements = 1000;

struct ExitSample {
  double wall = 0;  // the thread's start .. join() returned
  double exit = 0;  // its last queue operation .. join() returned
  double cpu = 0;   // the process's CPU time over the same span, less the joiner's
  bool ok = true;
};

// A thread pushes kExitElements elements, takes them and exits; with `held`,
// the calling thread holds an iterator of the queue meanwhile, so nothing the
// thread retires can be freed before it exits. The exiting thread's own CPU
// clock ends with it, before its thread-local destructors are done, so its CPU
// time is what the process spent over the span less what the joiner spent
// (nothing else in the process runs then).
template <class Queue>
ExitSample RunExit(Queue& queue, bool held) {
  std::unique_ptr<keel::collections::Iterator<Item>> walk;
  if (held) walk = queue.Iterator();
  ExitSample s;
  std::chrono::steady_clock::time_point last{};
  const double process0 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double joiner0 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread worker([&] {
    PinSelf(1);
    Item sum = 0;
    for (Item i = 1; i <= kExitElements; ++i) {
      if (queue.Push(i)) s.ok = false;
    }
    for (Item i = 1; i <= kExitElements; ++i) {
      auto [value, err] = queue.Offer();
      if (err) s.ok = false;
      sum += value;
    }
    if (sum != kExitElements * (kExitElements + 1) / 2) s.ok = false;
    last = std::chrono::steady_clock::now();
  });
  worker.join();
  const auto t1 = std::chrono::steady_clock::now();
  const double joiner1 = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process1 = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  s.wall = std::chrono::duration<double>(t1 - t0).count();
  s.exit = std::chrono::duration<double>(t1 - last).count();
  s.cpu = (process1 - process0) - (joiner1 - joiner0);
  return s;  // the iterator goes here, after the measurement
}

// keel with its own reclaimer and over xenium's, each without and with an
// iterator held: the four kinds run in every iteration, in an order rotated
// by one each iteration. Counters: for each kind the medians, in µs, of the
// wall time from start to join (wall_us), from the last operation to join
// (exit_us) and of the CPU time (cpu_us); and the medians of the per-iteration
// ratios own / xenium.
void BM_ThreadExit(benchmark::State& state) {
  ScopedPin pin(0);
  auto own = keel::collections::NewConcurrentLinkedQueue<Item, OwnEbr>();
  auto xen = keel::collections::NewConcurrentLinkedQueue<Item, XeniumEbr>();
  constexpr int kKinds = 4;
  const char* names[kKinds] = {"own", "own_held", "xenium", "xenium_held"};
  std::vector<double> wall[kKinds], exit[kKinds], cpu[kKinds];
  std::vector<double> wallRatio, wallRatioHeld, cpuRatio, cpuRatioHeld;
  std::size_t round = 0;
  for (auto _ : state) {
    ExitSample got[kKinds];
    for (int j = 0; j < kKinds; ++j) {
      const int k = static_cast<int>((round + static_cast<std::size_t>(j)) % kKinds);
      got[k] = k < 2 ? RunExit(*own, k == 1) : RunExit(*xen, k == 3);
    }
    ++round;
    double elapsed = 0;
    for (int k = 0; k < kKinds; ++k) {
      if (!got[k].ok) {
        state.SkipWithError(kDeliveryFailed);
        return;
      }
      wall[k].push_back(got[k].wall * 1e6);
      exit[k].push_back(got[k].exit * 1e6);
      cpu[k].push_back(got[k].cpu * 1e6);
      elapsed += got[k].wall;
    }
    wallRatio.push_back(got[0].wall / got[2].wall);
    wallRatioHeld.push_back(got[1].wall / got[3].wall);
    cpuRatio.push_back(got[0].cpu / got[2].cpu);
    cpuRatioHeld.push_back(got[1].cpu / got[3].cpu);
    state.SetIterationTime(elapsed);
  }
  for (int k = 0; k < kKinds; ++k) {
    const std::string n = names[k];
    state.counters[n + "_wall_us"] = Median(wall[k]);
    state.counters[n + "_exit_us"] = Median(exit[k]);
    state.counters[n + "_cpu_us"] = Median(cpu[k]);
  }
  state.counters["own_over_xenium_wall"] = Median(wallRatio);
  state.counters["own_over_xenium_wall_held"] = Median(wallRatioHeld);
  state.counters["own_over_xenium_cpu"] = Median(cpuRatio);
  state.counters["own_over_xenium_cpu_held"] = Median(cpuRatioHeld);
}
BENCHMARK(BM_ThreadExit)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

// --- takes after bulk removals ---------------------------------------------------

constexpr Item kBulk = 1'000'000;
constexpr Item kAfterPairs = 100;
// Pairs timed after those: a reclaimer may free the removed nodes a little
// later than the first kAfterPairs, and this window shows where that lands.
constexpr Item kLaterPairs = 900;

// `count` Push+Offer pairs on q, which is empty; seconds, or nothing when a
// take gave the wrong element.
template <class Queue>
std::optional<double> TimePairs(Queue& q, Item count) {
  bool ok = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (Item i = 1; i <= count; ++i) {
    (void)q.Push(i);
    auto [value, err] = q.Offer();
    if (err || value != i) ok = false;
  }
  const double seconds = SecondsSince(t0);
  if (!ok) return std::nullopt;
  return seconds;
}

// kBulk elements pushed, then removed by Clear() or taken one by one by
// Offer(), then kAfterPairs Push+Offer pairs and kLaterPairs more; both ways
// in every iteration, the order flipped each iteration. Counters: medians of
// the removal's time (clear_ms, drain_ms), of the first pairs' time after each
// (pairs_after_*_us) and of the later pairs' (later_pairs_after_*_us), and the
// median per-iteration ratio of the first pairs' times, Clear / drain.
template <class Reclaimer>
void BM_PairsAfterClear(benchmark::State& state) {
  ScopedPin pin(0);
  std::vector<double> clear, drain, afterClear, afterDrain, laterClear, laterDrain, ratio;
  std::size_t round = 0;
  for (auto _ : state) {
    double pairs[2] = {0, 0};
    double elapsed = 0;
    for (int j = 0; j < 2; ++j) {
      const bool byClear = (j == 0) == (round % 2 == 0);
      auto q = keel::collections::NewConcurrentLinkedQueue<Item, Reclaimer>();
      for (Item i = 1; i <= kBulk; ++i) (void)q->Push(i);
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (byClear) {
        q->Clear();
      } else {
        for (Item i = 1; i <= kBulk; ++i) {
          auto [value, err] = q->Offer();
          if (err || value != i) ok = false;
        }
      }
      const double removal = SecondsSince(t0);
      std::optional<double> first = TimePairs(*q, kAfterPairs);
      std::optional<double> later = TimePairs(*q, kLaterPairs);
      if (!ok || !first || !later || !q->IsEmpty()) {
        state.SkipWithError("a take gave the wrong element, or the queue was not emptied");
        return;
      }
      (byClear ? clear : drain).push_back(removal * 1e3);
      (byClear ? afterClear : afterDrain).push_back(*first * 1e6);
      (byClear ? laterClear : laterDrain).push_back(*later * 1e6);
      pairs[byClear ? 0 : 1] = *first;
      elapsed += removal + *first;
    }
    ++round;
    ratio.push_back(pairs[0] / pairs[1]);
    state.SetIterationTime(elapsed);
  }
  state.counters["clear_ms"] = Median(clear);
  state.counters["drain_ms"] = Median(drain);
  state.counters["pairs_after_clear_us"] = Median(afterClear);
  state.counters["pairs_after_drain_us"] = Median(afterDrain);
  state.counters["later_pairs_after_clear_us"] = Median(laterClear);
  state.counters["later_pairs_after_drain_us"] = Median(laterDrain);
  state.counters["clear_over_drain"] = Median(ratio);
}

BENCHMARK_TEMPLATE(BM_PairsAfterClear, OwnEbr)
    ->Name("BM_PairsAfterClear/keel")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#if defined(KEEL_BENCH_HAVE_XENIUM)
BENCHMARK_TEMPLATE(BM_PairsAfterClear, XeniumEbr)
    ->Name("BM_PairsAfterClear/keel_xenium_ebr")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

// n elements pushed, the middle 90% removed (the first and last 5% stay),
// then Offer() through the rest; beside it, in the same iteration and in
// alternating order, Offer() through a fresh queue that holds only those
// survivors. The removal is RemoveAll (range(1) == 0), which matches each
// element against the whole argument, so n is kept small; or a
// MutableIterator's Remove() on each (range(1) == 1). Counters: medians of the
// removal's time (remove_ms), of the Offers after it (offers_us) and on the
// fresh queue (fresh_offers_us), and of the per-iteration ratio of the two.
template <class Reclaimer>
void BM_OffersAfterMiddleRemoval(benchmark::State& state) {
  using Queue = keel::collections::ConcurrentLinkedQueue<Item, Reclaimer>;
  ScopedPin pin(0);
  const Item n = static_cast<Item>(state.range(0));
  const bool byIterator = state.range(1) == 1;
  const Item lo = n / 20;      // elements 1..lo stay
  const Item hi = n - n / 20;  // and hi+1..n
  std::vector<double> remove, after, fresh, ratio;
  std::size_t round = 0;
  auto offerThrough = [&](Queue& q, bool& ok) {
    const auto t0 = std::chrono::steady_clock::now();
    for (Item i = 1; i <= n; ++i) {
      if (i > lo && i <= hi) continue;
      auto [value, err] = q.Offer();
      if (err || value != i) ok = false;
    }
    return SecondsSince(t0);
  };
  for (auto _ : state) {
    double offers[2] = {0, 0};
    double elapsed = 0;
    bool ok = true;
    for (int j = 0; j < 2; ++j) {
      const bool removed = (j == 0) == (round % 2 == 0);
      auto q = keel::collections::NewConcurrentLinkedQueue<Item, Reclaimer>();
      for (Item i = 1; i <= n; ++i) {
        if (removed || i <= lo || i > hi) (void)q->Push(i);
      }
      if (removed) {
        const auto t0 = std::chrono::steady_clock::now();
        if (byIterator) {
          auto it = q->MutableIterator();
          while (it->HasNext()) {
            auto [value, err] = it->Next();
            if (err) break;
            if (value > lo && value <= hi && it->Remove()) ok = false;
          }
        } else {
          auto middle = keel::collections::NewConcurrentLinkedQueue<Item, Reclaimer>();
          for (Item i = lo + 1; i <= hi; ++i) (void)middle->Push(i);
          if (!q->RemoveAll(*middle)) ok = false;
        }
        const double seconds = SecondsSince(t0);
        remove.push_back(seconds * 1e3);
        elapsed += seconds;
      }
      offers[removed ? 0 : 1] = offerThrough(*q, ok);
      if (!q->IsEmpty()) ok = false;
      elapsed += offers[removed ? 0 : 1];
    }
    ++round;
    if (!ok) {
      state.SkipWithError("a removal or a take went wrong");
      return;
    }
    after.push_back(offers[0] * 1e6);
    fresh.push_back(offers[1] * 1e6);
    ratio.push_back(offers[0] / offers[1]);
    state.SetIterationTime(elapsed);
  }
  state.counters["remove_ms"] = Median(remove);
  state.counters["offers_us"] = Median(after);
  state.counters["fresh_offers_us"] = Median(fresh);
  state.counters["offers_over_fresh"] = Median(ratio);
}

void MiddleRemovalArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "by_iterator"})->Args({10'000, 0})->Args({1'000'000, 1});
  b->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_OffersAfterMiddleRemoval, OwnEbr)
    ->Name("BM_OffersAfterMiddleRemoval/keel")
    ->Apply(MiddleRemovalArgs);
#if defined(KEEL_BENCH_HAVE_XENIUM)
BENCHMARK_TEMPLATE(BM_OffersAfterMiddleRemoval, XeniumEbr)
    ->Name("BM_OffersAfterMiddleRemoval/keel_xenium_ebr")
    ->Apply(MiddleRemovalArgs);
#endif

// --- a guard held across runs of operations -------------------------------------

// The thread holds nothing across a run of operations.
struct NoGuard {
  NoGuard() {}  // user-provided: a variable of it is not unused
};

// n pushers and n takers, each holding Guard across every run of 64 of its
// operations (a taker's run counts its failed takes too); the seconds to hand
// kItems over, or nothing when an item was lost.
template <class Guard>
std::optional<double> RunGuardedPairs(int pushers, int takers) {
  constexpr Item kRun = 64;
  const Item perPusher = kItems / static_cast<Item>(pushers);
  const Item total = perPusher * static_cast<Item>(pushers);
  auto queue = keel::collections::NewConcurrentLinkedQueue<Item>();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<Item> taken{0};
  std::atomic<int> pushersDone{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stalled{false};
  std::vector<Item> sums(static_cast<std::size_t>(takers), 0);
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
      const Item end = first + perPusher;
      for (Item v = first; v < end;) {
        [[maybe_unused]] Guard guard;
        for (Item k = 0; k < kRun && v < end; ++k, ++v) {
          if (queue->Push(v)) failed.store(true);
        }
      }
      pushersDone.fetch_add(1);
    });
    Pin(threads.back(), p);
  }
  for (int c = 0; c < takers; ++c) {
    threads.emplace_back([&, c] {
      waitForGo();
      Item sum = 0;
      std::chrono::steady_clock::time_point idleSince{};
      for (;;) {
        Item count = 0;
        {
          [[maybe_unused]] Guard guard;
          for (Item k = 0; k < kRun; ++k) {
            auto [value, err] = queue->Offer();
            if (err) continue;
            sum += value;
            ++count;
          }
        }
        if (count != 0) {
          taken.fetch_add(count);
          idleSince = {};
          continue;
        }
        if (taken.load() >= total) break;
        // Lost items would keep the takers looping: give up after 10 s
        // without an item once every pusher has finished.
        if (pushersDone.load() == pushers) {
          const auto now = std::chrono::steady_clock::now();
          if (idleSince == std::chrono::steady_clock::time_point{}) {
            idleSince = now;
          } else if (now - idleSince > std::chrono::seconds(10)) {
            stalled.store(true);
          }
        }
        if (stalled.load()) break;
      }
      sums[static_cast<std::size_t>(c)] = sum;
    });
    Pin(threads.back(), pushers + c);
  }
  while (ready.load() != pushers + takers) {
  }
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const auto t1 = std::chrono::steady_clock::now();
  Item sum = 0;
  for (Item v : sums) sum += v;
  if (failed.load() || stalled.load() || taken.load() != total || sum != total * (total + 1) / 2) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

// n pushers and n takers with and without a guard held across each 64
// operations, and a second unguarded run as the control, in kBatchRounds
// interleaved rounds (order rotated by one per round): the median items per
// second, and the guarded run's and the control's per-round ratios to the
// unguarded run with the rounds won (the control's spread is the noise band).
void BM_GuardedPairs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<BatchEntry<std::optional<double> (*)(int, int)>> runs = {
      {"unguarded", &RunGuardedPairs<NoGuard>},
      {"unguarded_control", &RunGuardedPairs<NoGuard>},
      {"guarded", &RunGuardedPairs<keel::collections::ReclamationGuard>},
  };
  RunThroughputRounds(state, runs, n, n);
}
BENCHMARK(BM_GuardedPairs)
    ->ArgName("pairs")
    ->DenseRange(1, 3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- the bound of one contended line ---------------------------------------------

// How a thread makes one successful update (+1) of a word: a load, then a CAS
// from the loaded value, again after a failure (as a tail claim does); a CAS
// loop that retries from the value the failed CAS returned; fetch_add, which
// never fails; the load-then-CAS with a little work of the thread's own
// between updates (kSpacing steps), as a push does between tail claims, so
// that the line mostly has to come back for each update instead of serving a
// run of updates while it stays; and the load-then-CAS on a word of the
// thread's own, the control that moves no line between threads.
enum class LineUpdate { kLoadCas, kCasReuse, kFetchAdd, kSpacedLoadCas, kOwnLine };

// Dependent multiply-adds between two updates of kSpacedLoadCas: about 100
// cycles, a push's own work between its claims in order of magnitude.
constexpr int kSpacing = 32;

struct alignas(128) PaddedWord {
  std::atomic<Item> v{0};
};

constexpr Item kLineUpdates = Item{1} << 19;

struct LineRun {
  double seconds = 0;
  double failuresPerUpdate = 0;
};

// `threads` threads, each making kLineUpdates / threads successful updates
// of one shared word (of its own for kOwnLine), pinned by PinOrder(): the
// wall time and the failed CASes per successful update, or nothing when the
// words do not add up to the updates made.
std::optional<LineRun> RunOneLine(LineUpdate how, int threads) {
  const Item per = kLineUpdates / static_cast<Item>(threads);
  const auto n = static_cast<std::size_t>(threads);
  PaddedWord shared;
  const std::unique_ptr<PaddedWord[]> own(new PaddedWord[n]);
  std::atomic<Item> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (std::size_t k = 0; k < n; ++k) {
    pool.emplace_back([&, k] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      std::atomic<Item>& w = how == LineUpdate::kOwnLine ? own[k].v : shared.v;
      Item failed = 0;
      if (how == LineUpdate::kFetchAdd) {
        for (Item i = 0; i < per; ++i) w.fetch_add(1, std::memory_order_acq_rel);
      } else if (how == LineUpdate::kCasReuse) {
        Item v = w.load(std::memory_order_relaxed);
        for (Item i = 0; i < per; ++i) {
          while (!w.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
            ++failed;
          }
          ++v;
        }
      } else {
        Item local = k + 1;
        for (Item i = 0; i < per; ++i) {
          if (how == LineUpdate::kSpacedLoadCas) {
            for (int j = 0; j < kSpacing; ++j)
              local = local * 6364136223846793005u + 1442695040888963407u;
            benchmark::DoNotOptimize(local);
          }
          for (;;) {
            Item v = w.load(std::memory_order_relaxed);
            if (w.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
              break;
            ++failed;
          }
        }
      }
      failures.fetch_add(failed);
    });
    Pin(pool.back(), static_cast<int>(k));
  }
  while (ready.load() != threads) {
  }
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  const double seconds = SecondsSince(t0);
  Item sum = shared.v.load();
  for (std::size_t k = 0; k < n; ++k) sum += own[k].v.load();
  if (sum != per * static_cast<Item>(threads)) return std::nullopt;
  return LineRun{seconds, static_cast<double>(failures.load()) / static_cast<double>(sum)};
}

// n threads (range(0), 1..7) updating one line under a placement (range(1):
// 1 packed, 2 spread; the topology probed just before the point), each
// update kind once per round in BenchRounds() interleaved rounds (order
// rotated by one per round). Counters: each kind's median successful updates
// per second (`<kind>`) and failed CASes per update (`<kind>_failures`); for
// the others their per-round rate ratio to load_cas and the rounds they won
// (`<kind>_vs_load_cas`, as BatchCounters); the topo_* counters of PlacedPoint.
void BM_OneLine(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto placement = static_cast<Placement>(state.range(1));
  const std::vector<std::pair<const char*, LineUpdate>> kinds = {
      {"load_cas", LineUpdate::kLoadCas},   {"cas_reuse", LineUpdate::kCasReuse},
      {"fetch_add", LineUpdate::kFetchAdd}, {"spaced_load_cas", LineUpdate::kSpacedLoadCas},
      {"own_line", LineUpdate::kOwnLine},
  };
  const int rounds = BenchRounds();
  std::vector<std::vector<double>> seconds(kinds.size()), failures(kinds.size());
  PlacedPoint placed(placement, threads);
  for (auto _ : state) {
    double elapsed = 0;
    const std::optional<std::size_t> failed =
        RunRotatedRounds(rounds, kinds.size(), [&](std::size_t i, int) {
          const std::optional<LineRun> r = RunOneLine(kinds[i].second, threads);
          if (!r) return false;
          seconds[i].push_back(r->seconds);
          failures[i].push_back(r->failuresPerUpdate);
          elapsed += r->seconds;
          return true;
        });
    if (failed) {
      state.SkipWithError(
          (std::string(kinds[*failed].first) + ": the updates did not add up").c_str());
      return;
    }
    state.SetIterationTime(elapsed);
  }
  placed.Record(state);
  state.counters["rounds"] = rounds;
  std::vector<const char*> names;
  for (const auto& k : kinds) names.push_back(k.first);
  const double updates =
      static_cast<double>(kLineUpdates / static_cast<Item>(threads) * static_cast<Item>(threads));
  BatchCounters(state, names, seconds, "", [](double t) { return t; });
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::vector<double> rate;
    for (double t : seconds[i]) rate.push_back(updates / t);
    state.counters[kinds[i].first] = Median(rate);
    state.counters[std::string(kinds[i].first) + "_failures"] = Median(failures[i]);
  }
}
BENCHMARK(BM_OneLine)
    ->ArgNames({"threads", "placement"})
    ->ArgsProduct({benchmark::CreateDenseRange(1, 7, 1),
                   {static_cast<int>(Placement::kPacked), static_cast<int>(Placement::kSpread)}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- bulk pushes: PushAll of a batch against one Push per item --------------------

// keel whose pushers gather Batch items and push them with one PushAll, one
// tail claim for the batch. Every pusher's share of kItems is a multiple of
// Batch, so nothing is left gathered when a run ends.
template <std::size_t Batch>
struct KeelBulk : KeelEbr {
  bool Push(Item v) {
    static thread_local std::vector<Item> gathered;
    gathered.push_back(v);
    if (gathered.size() < Batch) return true;
    const bool ok = !q->PushAll(gathered);
    gathered.clear();
    return ok;
  }
};

// Items per second at n pushers and n takers (Offer loops): single Pushes,
// the same again as the control (its ratios are the noise band), and PushAll
// of 16 and of 64 items, kBatchRounds interleaved rounds, order rotated by one
// per round; ratios to single Pushes and the rounds won, as BM_RetireBatch.
void BM_BulkPush(benchmark::State& state) {
  const int pushers = static_cast<int>(state.range(0));
  const int takers = static_cast<int>(state.range(1));
  static_assert(kItems % (8 * 64) == 0, "each pusher's share is whole batches");
  const std::vector<BatchEntry<std::optional<double> (*)(int, int)>> queues = {
      {"push", &RunThroughput<KeelEbr>},
      {"push_control", &RunThroughput<KeelEbr>},
      {"pushall16", &RunThroughput<KeelBulk<16>>},
      {"pushall64", &RunThroughput<KeelBulk<64>>},
  };
  RunThroughputRounds(state, queues, pushers, takers);
}
BENCHMARK(BM_BulkPush)
    ->Args({1, 1})
    ->Args({4, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The machine a run was measured on goes into its output beside the date and
// CPU count that the library records: the CPU model as the kernel names it,
// and the CPUs this process may run on (a taskset run uses fewer).
std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("cpus_allowed", std::to_string(AllowedCpus().size()));
  benchmark::AddCustomContext("rounds", std::to_string(BenchRounds()));
  benchmark::AddCustomContext("placement",
                              keel::bench::PlacementName(keel::bench::PlacementFromEnv()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
