// keel-bench-queue-memory: the queue's resident memory.
//
//   1. Bytes per queued element: RSS growth while N elements are pushed into a
//      fresh queue, divided by N, for keel (epoch-based reclaimer and leaking
//      policy), xenium's michael_scott_queue with the same reclaimer, and
//      std::deque. Each is measured in a forked child, so that memory freed by
//      one measurement does not serve the next.
//   2. Memory given back when a queue drains: RSS growth while one thread
//      pushes N elements, what is still held once another thread has taken
//      them all and exited, and the same after malloc_trim(0).
//   3. RSS over many push/Offer pairs with the epoch-based reclaimer: one
//      thread alternating Push and Offer, then one pusher and one taker on two
//      cores (the pusher keeps at most kMaxLag elements ahead, so that the
//      queue's own backlog does not count as growth). RSS is sampled at ten
//      even intervals; reclamation keeps it flat.
//   4. What an idle iterator holds back: RSS growth over N push/Offer pairs on
//      one thread on queue B while an iterator, made and used once, sits on
//      queue A (of B's element type, or of another one), or on B itself; and
//      what stays once that iterator is gone. Each in a forked child.
//
// Not a Google Benchmark program: each figure is one long run. Flags:
//   --elements=N   elements for (1)          (default 1000000)
//   --pairs=N      push/Offer pairs for (3)  (default 100000000)
//   --holdback-pairs=N  pairs for (4) and (5) (default 10000000)
// Other --benchmark_* flags are accepted and ignored, so that one command
// line can run every keel-bench-* binary.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>  // before xenium, whose headers use std::array without including it
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>
#include <xenium/michael_scott_queue.hpp>
#include <xenium/reclamation/generic_epoch_based.hpp>

#include "keel/collections/ConcurrentLinkedQueue.hpp"

namespace {

using Item = std::uint64_t;
using Ebr = xenium::reclamation::generic_epoch_based<>;
using LeakPolicy = keel::collections::internal::leakingReclaimer;

constexpr Item kMaxLag = 1024;

long ResidentBytes() {
  long size = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

double Mib(long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Runs f in a forked child and returns the double it reports (NaN on failure).
template <class F>
double InChild(F f) {
  int fds[2];
  if (pipe(fds) != 0) return std::nan("");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double v = f();
    ssize_t w = write(fds[1], &v, sizeof v);
    _exit(w == static_cast<ssize_t>(sizeof v) ? 0 : 1);
  }
  close(fds[1]);
  double v = std::nan("");
  if (read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = std::nan("");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nan("");
  return v;
}

// RSS growth per element while `push` is called n times on a fresh queue.
template <class MakeQueue, class PushFn>
double BytesPerElement(Item n, MakeQueue make, PushFn push) {
  return InChild([&] {
    auto q = make();
    malloc_trim(0);
    long before = ResidentBytes();
    for (Item i = 1; i <= n; ++i) push(*q, i);
    long after = ResidentBytes();
    return static_cast<double>(after - before) / static_cast<double>(n);
  });
}

// Memory given back when a queue drains: RSS before, after `push` was called
// n times on one thread, and after another thread took every element (and
// exited). Reports, in MiB: grown, still held after the drain, and still held
// after malloc_trim(0) as well (which only glibc's heap obeys).
struct Drain {
  double grown = 0;
  double held = 0;
  double heldAfterTrim = 0;
};

template <class MakeQueue, class PushFn, class TakeFn>
Drain DrainRun(Item n, MakeQueue make, PushFn push, TakeFn take) {
  enum class After { pushes, drain, drainAndTrim };
  // MiB above the start at the given point, in a fresh child.
  auto measure = [&](After after) {
    return InChild([&] {
      auto q = make();
      malloc_trim(0);
      long before = ResidentBytes();
      for (Item i = 1; i <= n; ++i) push(*q, i);
      if (after != After::pushes) {
        Item sum = 0;
        std::thread([&] {
          for (Item i = 1; i <= n; ++i) sum += take(*q);
        }).join();
        if (sum != n * (n + 1) / 2) return std::nan("");
        if (after == After::drainAndTrim) malloc_trim(0);
      }
      return Mib(ResidentBytes() - before);
    });
  };
  return {measure(After::pushes), measure(After::drain), measure(After::drainAndTrim)};
}

void Pin(int index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Samples {
  std::vector<long> rss;  // [0] before the first pair, then after each tenth
  // The node pool's slabs mapped at the same points (spares included): a
  // resident set that grows with a flat count is not the pool's.
  std::vector<std::size_t> slabs;
  double seconds = 0;
  bool ok = true;
};

void PrintSamples(const char* title, Item pairs, const Samples& s) {
  std::printf("\n%s: %llu pairs in %.1f s%s\n", title, static_cast<unsigned long long>(pairs),
              s.seconds, s.ok ? "" : "  ** DELIVERY CHECK FAILED **");
  std::printf("  %-14s %10s %12s %8s\n", "after pairs", "RSS MiB", "vs 1st tenth", "slabs");
  const double base = static_cast<double>(s.rss.size() > 1 ? s.rss[1] : s.rss[0]);
  for (std::size_t i = 0; i < s.rss.size(); ++i) {
    std::printf("  %-14llu %10.2f %11.3fx %8zu\n", static_cast<unsigned long long>(pairs / 10 * i),
                Mib(s.rss[i]), static_cast<double>(s.rss[i]) / base, s.slabs[i]);
  }
  long lo = s.rss[1];
  long hi = s.rss[1];
  for (std::size_t i = 1; i < s.rss.size(); ++i) {
    lo = std::min(lo, s.rss[i]);
    hi = std::max(hi, s.rss[i]);
  }
  std::printf("  from the 1st tenth on: min %.2f MiB, max %.2f MiB, spread %.1f%%\n", Mib(lo),
              Mib(hi), 100.0 * static_cast<double>(hi - lo) / static_cast<double>(lo));
}

void Sample(Samples& s) {
  s.rss.push_back(ResidentBytes());
  s.slabs.push_back(keel::collections::internal::poolSlabsMapped.load());
}

// One thread: Push, then Offer, `pairs` times.
Samples Alternating(Item pairs) {
  Samples s;
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  Sample(s);
  const Item tenth = pairs / 10;
  auto t0 = std::chrono::steady_clock::now();
  Item sum = 0;
  for (Item i = 1; i <= pairs; ++i) {
    if (q->Push(i)) s.ok = false;
    auto [value, err] = q->Offer();
    if (err) s.ok = false;
    sum += value;
    if (i % tenth == 0) Sample(s);
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (sum != pairs * (pairs + 1) / 2 || !q->IsEmpty()) s.ok = false;
  return s;
}

// One pusher and one taker; the main thread samples RSS at each tenth taken.
Samples PusherAndTaker(Item pairs) {
  Samples s;
  auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
  std::atomic<Item> taken{0};
  std::atomic<bool> pushFailed{false};
  Item sum = 0;
  Sample(s);
  auto t0 = std::chrono::steady_clock::now();
  std::thread pusher([&] {
    Pin(0);
    for (Item i = 1; i <= pairs; ++i) {
      while (i - taken.load(std::memory_order_relaxed) > kMaxLag) {
      }
      if (q->Push(i)) pushFailed.store(true);
    }
  });
  std::thread taker([&] {
    Pin(1);
    Item count = 0;
    while (count < pairs) {
      auto [value, err] = q->Offer();
      if (err) continue;
      sum += value;
      taken.store(++count, std::memory_order_relaxed);
    }
  });
  const Item tenth = pairs / 10;
  for (Item next = tenth; next <= pairs; next += tenth) {
    while (taken.load(std::memory_order_relaxed) < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Sample(s);
  }
  pusher.join();
  taker.join();
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (pushFailed.load() || sum != pairs * (pairs + 1) / 2 || !q->IsEmpty()) s.ok = false;
  return s;
}

// (4): where the idle iterator sits.
enum class Idle { none, otherQueue, otherType, sameQueue };

// MiB of RSS growth over `pairs` push/Offer pairs on one queue while an
// iterator idles as `idle` says; with `thenDrop`, measured once the iterator
// has gone and a few more pairs ran (so that some thread seals and frees).
double Holdback(Item pairs, Idle idle, bool thenDrop) {
  return InChild([=] {
    auto b = keel::collections::NewConcurrentLinkedQueue<Item>();
    auto a = keel::collections::NewConcurrentLinkedQueue<Item>();
    auto c = keel::collections::NewConcurrentLinkedQueue<double>();
    (void)a->Push(1);
    (void)b->Push(1);
    (void)c->Push(1.0);
    std::unique_ptr<keel::collections::Iterator<Item>> onItem;
    std::unique_ptr<keel::collections::Iterator<double>> onDouble;
    if (idle == Idle::otherQueue) onItem = a->Iterator();
    if (idle == Idle::sameQueue) onItem = b->Iterator();
    if (idle == Idle::otherType) onDouble = c->Iterator();
    // Used once, so that it stands on a node, then left alone.
    if (onItem && !onItem->HasNext()) return std::nan("");
    if (onDouble && !onDouble->HasNext()) return std::nan("");
    malloc_trim(0);
    const long before = ResidentBytes();
    auto run = [&b](Item n) {
      for (Item i = 1; i <= n; ++i) {
        (void)b->Push(i);
        (void)b->Offer();
      }
    };
    run(pairs);
    if (thenDrop) {
      onItem.reset();
      onDouble.reset();
      run(100'000);
      malloc_trim(0);
    }
    return Mib(ResidentBytes() - before);
  });
}

Item Flag(int argc, char** argv, std::string_view name, Item fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name) {
      return std::strtoull(argv[i] + name.size(), nullptr, 10);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const Item elements = Flag(argc, argv, "--elements=", 1'000'000);
  const Item pairs = Flag(argc, argv, "--pairs=", 100'000'000);
  const Item holdbackPairs = Flag(argc, argv, "--holdback-pairs=", 10'000'000);
  if (elements == 0 || pairs < 10) {
    std::fprintf(stderr, "usage: %s [--elements=N] [--pairs=N (at least 10)]\n", argv[0]);
    return 2;
  }

  std::printf("bytes per queued element (%llu elements pushed into a fresh queue)\n",
              static_cast<unsigned long long>(elements));
  std::printf("  %-36s %10s\n", "queue", "bytes/elem");
  auto row = [](const char* name, double v) { std::printf("  %-36s %10.1f\n", name, v); };
  row("keel ConcurrentLinkedQueue (EBR)",
      BytesPerElement(
          elements, [] { return keel::collections::NewConcurrentLinkedQueue<Item>(); },
          [](auto& q, Item v) { (void)q.Push(v); }));
  row("keel ConcurrentLinkedQueue (leaking)",
      BytesPerElement(
          elements, [] { return keel::collections::NewConcurrentLinkedQueue<Item, LeakPolicy>(); },
          [](auto& q, Item v) { (void)q.Push(v); }));
  row("xenium michael_scott_queue (EBR)",
      BytesPerElement(
          elements,
          [] {
            return std::make_unique<
                xenium::michael_scott_queue<Item, xenium::policy::reclaimer<Ebr>>>();
          },
          [](auto& q, Item v) { q.push(v); }));
  row("std::deque", BytesPerElement(
                        elements, [] { return std::make_unique<std::deque<Item>>(); },
                        [](auto& q, Item v) { q.push_back(v); }));

  // keel's nodes come from its pool: a slot of the node's size, no header.
  using KeelNode = keel::collections::internal::concurrentLinkedQueueNode<
      Item, keel::collections::internal::epochReclaimer<>>;
  std::printf("  sizeof keel node: %zu (pool slot %zu)\n", sizeof(KeelNode),
              keel::collections::internal::nodePool<sizeof(KeelNode), alignof(KeelNode)>::kCell);

  std::printf(
      "\nmemory given back when the queue drains (%llu elements pushed by one thread,\n"
      "taken by another), MiB\n",
      static_cast<unsigned long long>(elements));
  std::printf("  %-36s %10s %10s %16s\n", "queue", "grown", "held", "held after trim");
  auto drainRow = [](const char* name, Drain d) {
    std::printf("  %-36s %10.2f %10.2f %16.2f\n", name, d.grown, d.held, d.heldAfterTrim);
  };
  drainRow("keel ConcurrentLinkedQueue (EBR)",
           DrainRun(
               elements, [] { return keel::collections::NewConcurrentLinkedQueue<Item>(); },
               [](auto& q, Item v) { (void)q.Push(v); },
               [](auto& q) {
                 auto [value, err] = q.Offer();
                 return value;
               }));
  drainRow("xenium michael_scott_queue (EBR)",
           DrainRun(
               elements,
               [] {
                 return std::make_unique<
                     xenium::michael_scott_queue<Item, xenium::policy::reclaimer<Ebr>>>();
               },
               [](auto& q, Item v) { q.push(v); },
               [](auto& q) {
                 Item v = 0;
                 while (!q.try_pop(v)) {
                 }
                 return v;
               }));
  drainRow("std::deque (one thread at a time)",
           DrainRun(
               elements, [] { return std::make_unique<std::deque<Item>>(); },
               [](auto& q, Item v) { q.push_back(v); },
               [](auto& q) {
                 Item v = q.front();
                 q.pop_front();
                 return v;
               }));

  std::printf(
      "\nwhat an idle iterator holds back: RSS growth over %llu push/Offer pairs on queue B,\n"
      "MiB\n",
      static_cast<unsigned long long>(holdbackPairs));
  std::printf("  %-44s %10s %22s\n", "idle iterator", "grown", "once it is gone");
  auto holdRow = [holdbackPairs](const char* name, Idle idle) {
    std::printf("  %-44s %10.2f %22.2f\n", name, Holdback(holdbackPairs, idle, false),
                Holdback(holdbackPairs, idle, true));
  };
  holdRow("none", Idle::none);
  holdRow("on queue A, B's element type", Idle::otherQueue);
  holdRow("on queue A, another element type", Idle::otherType);
  holdRow("on B itself", Idle::sameQueue);

  // What a reservation of the reclaimer holds back, as an iterator's does: one
  // thread runs push/Offer pairs on a queue while the main thread holds a
  // reservation, active (inside an iterator's call) or parked (between its
  // calls: revocable), or none. RSS growth over the pairs, in a fresh child.
  const Item holdPairs = Flag(argc, argv, "--holdback-pairs=", 10'000'000);
  std::printf("\nheld back by a reservation over %llu push/Offer pairs of another thread, MiB\n",
              static_cast<unsigned long long>(holdPairs));
  enum class Hold { none, active, parked };
  auto reservationRow = [&](const char* name, Hold hold) {
    const double grown = InChild([&] {
      using Reservation = keel::collections::internal::epochReclaimer<>::reservation;
      std::optional<Reservation> r;
      if (hold != Hold::none) r.emplace();
      if (hold == Hold::parked) r->park();
      auto q = keel::collections::NewConcurrentLinkedQueue<Item>();
      malloc_trim(0);
      const long before = ResidentBytes();
      std::thread([&] {
        for (Item i = 1; i <= holdPairs; ++i) {
          (void)q->Push(i);
          (void)q->Offer();
        }
      }).join();
      return Mib(ResidentBytes() - before);
    });
    std::printf("  %-36s %10.2f\n", name, grown);
  };
  reservationRow("no reservation", Hold::none);
  reservationRow("an active reservation", Hold::active);
  reservationRow("a parked reservation", Hold::parked);

  Samples a = Alternating(pairs);
  PrintSamples("one thread alternating Push and Offer (EBR)", pairs, a);
  Samples b = PusherAndTaker(pairs);
  PrintSamples("1 pusher + 1 taker (EBR)", pairs, b);
  return a.ok && b.ok ? 0 : 1;
}
