// The machine's topology as the benchmarks meet it: the one-way latency of a
// cache-line transfer between every pair of allowed CPUs, and the clusters of
// CPUs that transfer lines to each other faster than to the rest.
//
// On a virtual machine the guest's CPU numbers say nothing about where its
// vCPUs sit on the host, and the host moves them: two runs minutes apart can
// meet different clusters. So the probe is quick (a few hundred ms for 15
// CPUs) and the benchmarks take it again before each point.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"

namespace keel::bench {

// The CPUs the calling thread may run on, in order.
inline std::vector<int> CallerCpus() {
  std::vector<int> v;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) v.push_back(c);
    }
  }
  return v;
}

// Pins the calling thread to one CPU; false when that CPU is not allowed.
inline bool PinCallerTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// How hard the probe tries per pair: `chunks` timed runs of `roundTrips`
// round trips each; the pair's figure is the fastest chunk's. Short chunks
// are seldom hit by a preemption on a shared machine, and the fastest of a
// few is the transfer's own cost.
struct ProbeEffort {
  int roundTrips = 256;
  int chunks = 5;
};

// Half the round trip of one line between CPUs a and b, in ns: a thread on a
// writes an odd number, a thread on b answers with the next even one. NaN
// when either CPU could not be used.
inline double OneWayNs(int a, int b, ProbeEffort effort = {}) {
  struct alignas(128) Line {
    std::atomic<std::uint32_t> v{0};
  };
  Line line;
  std::atomic<int> pinned{0};
  std::atomic<bool> failed{false};
  constexpr int kWarm = 32;
  const std::uint32_t total = static_cast<std::uint32_t>(kWarm + effort.chunks * effort.roundTrips);
  double best = std::numeric_limits<double>::infinity();
  auto ready = [&](int cpu) {
    if (!PinCallerTo(cpu)) failed.store(true);
    pinned.fetch_add(1);
    while (pinned.load() != 2) {
    }
    return !failed.load();
  };
  std::thread answer([&] {
    if (!ready(b)) return;
    for (std::uint32_t k = 0; k < total; ++k) {
      while (line.v.load(std::memory_order_acquire) != 2 * k + 1) {
      }
      line.v.store(2 * k + 2, std::memory_order_release);
    }
  });
  std::thread ask([&] {
    if (!ready(a)) return;
    std::uint32_t k = 0;
    auto trip = [&] {
      line.v.store(2 * k + 1, std::memory_order_release);
      while (line.v.load(std::memory_order_acquire) != 2 * k + 2) {
      }
      ++k;
    };
    for (int i = 0; i < kWarm; ++i) trip();
    for (int c = 0; c < effort.chunks; ++c) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < effort.roundTrips; ++i) trip();
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, ns / effort.roundTrips / 2);
    }
  });
  ask.join();
  answer.join();
  return failed.load() ? std::nan("") : best;
}

struct Topology {
  std::vector<int> cpus;  // the CPUs probed, in order
  std::vector<std::vector<double>>
      oneWay;  // ns, oneWay[i][j] for cpus[i], cpus[j]; 0 on the diagonal
  // Pairs under it are in one cluster; NaN when the pairs form one mode
  // (every pair alike), and then all CPUs are one cluster.
  double thresholdNs = std::nan("");
  std::vector<std::vector<int>> clusters;  // CPU numbers, the fastest cluster first
  double probeSeconds = 0;

  std::size_t IndexOf(int cpu) const {
    return static_cast<std::size_t>(std::find(cpus.begin(), cpus.end(), cpu) - cpus.begin());
  }
  double Ns(int a, int b) const { return oneWay[IndexOf(a)][IndexOf(b)]; }

  // The median one-way latency over the pairs of `set` (CPU numbers); NaN
  // for fewer than two CPUs.
  double MedianNs(const std::vector<int>& set) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < set.size(); ++i) {
      for (std::size_t j = i + 1; j < set.size(); ++j) v.push_back(Ns(set[i], set[j]));
    }
    return Median(v);
  }
  double MedianNs() const { return MedianNs(cpus); }
};

// The split of the pair latencies into a low and a high mode: Otsu's split of
// their logarithms (the one that leaves the least variance inside the two
// groups), kept only when the high group's mean is at least 1.5 times the
// low one's; the threshold lies between the two groups' nearest members. NaN
// for one mode.
inline double ModeThreshold(std::vector<double> ns) {
  ns.erase(std::remove_if(ns.begin(), ns.end(), [](double x) { return !(x > 0); }), ns.end());
  if (ns.size() < 2) return std::nan("");
  std::sort(ns.begin(), ns.end());
  std::vector<double> logs;
  for (double x : ns) logs.push_back(std::log(x));
  const std::size_t n = logs.size();
  const double sum = std::accumulate(logs.begin(), logs.end(), 0.0);
  double bestScore = -1;
  std::size_t bestSplit = 0;  // the low group is logs[0, bestSplit)
  double low = 0;
  for (std::size_t k = 1; k < n; ++k) {
    low += logs[k - 1];
    const double m0 = low / static_cast<double>(k);
    const double m1 = (sum - low) / static_cast<double>(n - k);
    const double score =
        static_cast<double>(k) * static_cast<double>(n - k) * (m1 - m0) * (m1 - m0);
    if (score > bestScore) {
      bestScore = score;
      bestSplit = k;
    }
  }
  const double lowMean =
      std::accumulate(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(bestSplit), 0.0) /
      static_cast<double>(bestSplit);
  const double highMean =
      std::accumulate(ns.begin() + static_cast<std::ptrdiff_t>(bestSplit), ns.end(), 0.0) /
      static_cast<double>(n - bestSplit);
  if (highMean < 1.5 * lowMean) return std::nan("");
  return std::sqrt(ns[bestSplit - 1] * ns[bestSplit]);
}

// Groups t.cpus: CPUs joined by a pair under the threshold are in one
// cluster (connected components); ordered by their median inner latency,
// fastest first, CPUs alone last, larger clusters first among equals.
inline void Cluster(Topology& t) {
  const std::size_t n = t.cpus.size();
  std::vector<double> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) pairs.push_back(t.oneWay[i][j]);
  }
  t.thresholdNs = ModeThreshold(pairs);
  std::vector<std::size_t> root(n);
  std::iota(root.begin(), root.end(), std::size_t{0});
  auto find = [&](std::size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (std::isnan(t.thresholdNs) || t.oneWay[i][j] < t.thresholdNs) root[find(i)] = find(j);
    }
  }
  t.clusters.clear();
  std::vector<std::size_t> slot(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = find(i);
    if (slot[r] == n) {
      slot[r] = t.clusters.size();
      t.clusters.emplace_back();
    }
    t.clusters[slot[r]].push_back(t.cpus[i]);
  }
  auto inner = [&](const std::vector<int>& c) {
    const double m = t.MedianNs(c);
    return std::isnan(m) ? std::numeric_limits<double>::infinity() : m;
  };
  std::stable_sort(t.clusters.begin(), t.clusters.end(), [&](const auto& x, const auto& y) {
    const double a = inner(x);
    const double b = inner(y);
    return a != b ? a < b : x.size() > y.size();
  });
}

// Probes every pair of `cpus` (default: those the caller may use) and
// clusters them.
inline Topology ProbeTopology(std::vector<int> cpus = CallerCpus(), ProbeEffort effort = {}) {
  const auto t0 = std::chrono::steady_clock::now();
  Topology t;
  t.cpus = std::move(cpus);
  const std::size_t n = t.cpus.size();
  t.oneWay.assign(n, std::vector<double>(n, 0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      t.oneWay[i][j] = t.oneWay[j][i] = OneWayNs(t.cpus[i], t.cpus[j], effort);
    }
  }
  Cluster(t);
  t.probeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return t;
}

// Where a benchmark puts its threads: thread k runs on order[k % size].
enum class Placement {
  kOs,      // the allowed CPUs in the kernel's numbering, as if the topology were flat
  kPacked,  // the fewest clusters that hold the threads, the fastest first
  kSpread,  // one CPU of each cluster in turn
};

inline const char* PlacementName(Placement p) {
  switch (p) {
    case Placement::kPacked:
      return "packed";
    case Placement::kSpread:
      return "spread";
    case Placement::kOs:
      break;
  }
  return "os";
}

// KEEL_BENCH_PLACEMENT: os (the default), packed or spread.
inline Placement PlacementFromEnv() {
  const char* text = std::getenv("KEEL_BENCH_PLACEMENT");
  if (text == nullptr) return Placement::kOs;
  if (std::strcmp(text, "packed") == 0) return Placement::kPacked;
  if (std::strcmp(text, "spread") == 0) return Placement::kSpread;
  return Placement::kOs;
}

// The CPU order of a placement over a probed topology, for `threads`
// threads. Packed takes whole clusters, the fewest that hold the threads:
// while some cluster left holds all the threads still to place, the fastest
// such one; else the largest left (the fastest among equals). So 2+2 goes
// into one cluster of four when there is one, not into the fastest pair and
// the next.
inline std::vector<int> PlacementOrder(const Topology& t, Placement p, std::size_t threads) {
  std::vector<int> order;
  if (p == Placement::kOs) return t.cpus;
  if (p == Placement::kPacked) {
    std::vector<bool> used(t.clusters.size(), false);
    std::size_t left = threads;
    for (std::size_t taken = 0; taken < t.clusters.size(); ++taken) {
      std::size_t pick = t.clusters.size();
      for (std::size_t i = 0; i < t.clusters.size(); ++i) {  // fastest first: the first that fits
        if (!used[i] && t.clusters[i].size() >= left) {
          pick = i;
          break;
        }
      }
      for (std::size_t i = 0; pick == t.clusters.size() && i < t.clusters.size(); ++i) {
        if (used[i]) continue;
        std::size_t best = i;
        for (std::size_t j = i + 1; j < t.clusters.size(); ++j) {
          if (!used[j] && t.clusters[j].size() > t.clusters[best].size()) best = j;
        }
        pick = best;
      }
      used[pick] = true;
      order.insert(order.end(), t.clusters[pick].begin(), t.clusters[pick].end());
      left -= std::min(left, t.clusters[pick].size());
    }
    return order;
  }
  for (std::size_t k = 0; order.size() < t.cpus.size(); ++k) {
    for (const auto& c : t.clusters) {
      if (k < c.size()) order.push_back(c[k]);
    }
  }
  return order;
}

// "0 1 5 | 2 3 | 4": the clusters, fastest first.
inline std::string ClustersText(const Topology& t) {
  std::ostringstream s;
  for (std::size_t i = 0; i < t.clusters.size(); ++i) {
    if (i != 0) s << " | ";
    for (std::size_t j = 0; j < t.clusters[i].size(); ++j)
      s << (j != 0 ? " " : "") << t.clusters[i][j];
  }
  return s.str();
}

// The topology as a JSON object: cpus, one_way_ns (rows in the cpus' order),
// threshold_ns (null for one mode), clusters, median_ns, probe_seconds.
inline std::string TopologyJson(const Topology& t) {
  auto number = [](double x, int digits = 1) {
    if (!std::isfinite(x)) return std::string("null");
    std::ostringstream s;
    s.precision(digits);
    s << std::fixed << x;
    return s.str();
  };
  auto ints = [](const std::vector<int>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i != 0 ? ", " : "") + std::to_string(v[i]);
    return s + "]";
  };
  std::string s = "{\"cpus\": " + ints(t.cpus) + ", \"one_way_ns\": [";
  for (std::size_t i = 0; i < t.oneWay.size(); ++i) {
    s += i != 0 ? ", [" : "[";
    for (std::size_t j = 0; j < t.oneWay[i].size(); ++j)
      s += (j != 0 ? ", " : "") + number(t.oneWay[i][j]);
    s += "]";
  }
  s += "], \"threshold_ns\": " + number(t.thresholdNs) + ", \"clusters\": [";
  for (std::size_t i = 0; i < t.clusters.size(); ++i)
    s += (i != 0 ? ", " : "") + ints(t.clusters[i]);
  s += "], \"median_ns\": " + number(t.MedianNs()) +
       ", \"probe_seconds\": " + number(t.probeSeconds, 3) + "}";
  return s;
}

}  // namespace keel::bench
