/*
 * Finds ensemble walkers whose mean log-probability trails the median by more than a gap. The
 * one-window test sorts a copy, so the indices it returns still refer to the input's order. The
 * two-window test applies it to both windows and keeps walkers flagged twice that are not
 * climbing. The count averages a stored run per walker and passes the means to the one-window
 * test.
 */
#include "sampler/stuck_walkers.h"

#include <algorithm>

namespace cbfit {

std::vector<std::size_t> stuck_walkers(std::span<const double> mean_log_prob, double gap) {
  std::vector<std::size_t> stuck;
  if (mean_log_prob.empty()) return stuck;
  std::vector<double> sorted(mean_log_prob.begin(), mean_log_prob.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  for (std::size_t w = 0; w < n; ++w)
    if (mean_log_prob[w] < median - gap) stuck.push_back(w);  // -inf median: none
  return stuck;
}

std::vector<std::size_t> stuck_walkers(std::span<const double> previous, std::span<const double> current, double gap) {
  const std::vector<std::size_t> before = stuck_walkers(previous, gap);
  std::vector<std::size_t> stuck;
  if (current.empty()) return stuck;
  std::vector<double> sorted(current.begin(), current.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // previous[w] is read before the lookup in `before`, so `previous` needs as many entries as
  // `current`. With a median of -100, a walker going from -155 to -140 rose 15, at least 40 / 4 =
  // 10, and is left out.
  for (const std::size_t w : stuck_walkers(current, gap)) {
    // Minus infinity in both windows: NaN, not a climb.
    const bool climbing = current[w] - previous[w] >= (median - current[w]) / 4.0;
    if (std::binary_search(before.begin(), before.end(), w) && !climbing) stuck.push_back(w);
  }
  return stuck;
}

std::size_t count_stuck_walkers(const LogProbs& kept, double gap) {
  // Without steps the division below would turn the means into NaN.
  if (kept.steps == 0) return 0;
  std::vector<double> mean(kept.walkers, 0.0);
  for (std::size_t s = 0; s < kept.steps; ++s)
    for (std::size_t w = 0; w < kept.walkers; ++w) mean[w] += kept.at(s, w);
  for (double& m : mean) m /= static_cast<double>(kept.steps);
  return stuck_walkers(mean, gap).size();
}

}  // namespace cbfit
