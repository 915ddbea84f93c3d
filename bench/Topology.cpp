// keel-bench-topology: the one-way latency of a cache-line transfer between
// every pair of the CPUs this process may use, and the clusters they form
// (bench/Topology.hpp).
//
//   keel-bench-topology            the matrix, the threshold and the clusters
//   keel-bench-topology --json     the same as one JSON object (bench/curve.sh
//                                  records it before and after the curve)
#include "Topology.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  if (argc > 2 || (argc == 2 && !json)) {
    std::fprintf(stderr, "usage: keel-bench-topology [--json]\n");
    return 2;
  }
  const keel::bench::Topology t = keel::bench::ProbeTopology();
  if (json) {
    std::printf("%s\n", keel::bench::TopologyJson(t).c_str());
    return 0;
  }
  std::printf("one-way transfer latency, ns (half a round trip; fastest of %d chunks of %d)\n",
              keel::bench::ProbeEffort{}.chunks, keel::bench::ProbeEffort{}.roundTrips);
  std::printf("cpu ");
  for (int c : t.cpus) std::printf("%5d", c);
  std::printf("\n");
  for (std::size_t i = 0; i < t.cpus.size(); ++i) {
    std::printf("%3d ", t.cpus[i]);
    for (std::size_t j = 0; j < t.cpus.size(); ++j) {
      if (i == j) {
        std::printf("    -");
      } else {
        std::printf("%5.0f", t.oneWay[i][j]);
      }
    }
    std::printf("\n");
  }
  if (std::isnan(t.thresholdNs)) {
    std::printf("threshold: none (one mode)\n");
  } else {
    std::printf("threshold: %.0f ns\n", t.thresholdNs);
  }
  std::printf("clusters (fastest first): %s\n", keel::bench::ClustersText(t).c_str());
  std::printf("median pair: %.0f ns; probe: %.2f s\n", t.MedianNs(), t.probeSeconds);
  return 0;
}
