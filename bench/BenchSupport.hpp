// Helpers shared by keel's benchmark programs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace keel::bench {

// The median; the mean of the two middle values for an even count, NaN for
// none (so that a missing figure shows as one, not as 0).
inline double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The number of rounds a benchmark runs: the environment variable `name`
// when it holds a positive count, else `fallback`. A run to check that the
// harness works can ask for fewer rounds without a rebuild.
inline int RoundsFromEnv(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && n > 0 && n <= 1000 ? static_cast<int>(n) : fallback;
}

// Interleaved rounds: each round runs every one of n entries once, in an
// order rotated by one per round, so that the machine's drift (tens of
// percent over seconds on shared VMs) falls on all entries alike and each one
// runs first as often as the others. run(i, round) measures entry i and
// returns false when its run failed; then the rounds stop and the entry is
// returned.
template <class Run>
std::optional<std::size_t> RunRotatedRounds(int rounds, std::size_t n, Run&& run) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % n;
      if (!run(i, round)) return i;
    }
  }
  return std::nullopt;
}

// Which way a measured value improves: items per second higher, ns lower.
enum class Better { kHigher, kLower };

// Two entries measured in the same rounds: the per-round ratios a / b (their
// median, least and greatest) and the rounds in which a did better than b.
struct RoundComparison {
  double median = std::nan("");
  double least = std::nan("");
  double greatest = std::nan("");
  int won = 0;
  int rounds = 0;
};

inline RoundComparison CompareRounds(const std::vector<double>& a, const std::vector<double>& b,
                                     Better better) {
  RoundComparison c;
  std::vector<double> ratio;
  for (std::size_t r = 0; r < std::min(a.size(), b.size()); ++r) {
    ratio.push_back(a[r] / b[r]);
    c.won += (better == Better::kHigher ? a[r] > b[r] : a[r] < b[r]) ? 1 : 0;
  }
  c.rounds = static_cast<int>(ratio.size());
  if (ratio.empty()) return c;
  c.median = Median(ratio);
  c.least = *std::min_element(ratio.begin(), ratio.end());
  c.greatest = *std::max_element(ratio.begin(), ratio.end());
  return c;
}

}  // namespace keel::bench
