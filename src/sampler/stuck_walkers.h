#pragma once
// Stuck walkers: a walker that starts, or lands, in a region far from the posterior's bulk where
// hardly any proposal improves on it can stay there for the whole run, its log-probability far
// below the rest of the ensemble's, and distort the intervals, the figures and every convergence
// figure. During a burn-in the sampler can move such walkers to the positions of others
// (EnsembleSampler::set_stuck_walker_rule); afterwards they are counted (count_stuck_walkers).
//
// "Far below": a walker's mean log-probability over a window of steps lies more than
// kStuckWalkerGap below the median of the walkers' means. "Stuck" during a burn-in: far below in
// two windows in a row, and risen from the first to the second by less than a quarter of its gap
// in the second (a walker climbing fast enough to reach the bulk within about four windows is left
// to climb). At equilibrium the log-probability of a
// walker fluctuates by about sqrt(ndim / 2) around the median, so a gap of 20 is more than five
// such spreads for up to 30 parameters; a region whose density lies e^-20 below the bulk's holds a
// negligible share of the posterior unless its volume is e^20 times larger.
// Pure functions; safe on any thread.
#include <cstddef>
#include <span>
#include <vector>

#include "sampler/chain_store.h"

namespace cbfit {

inline constexpr double kStuckWalkerGap = 20.0;        // in log-probability
inline constexpr std::size_t kStuckWalkerWindow = 50;  // steps per check during a burn-in

// The walkers (ascending) whose entry of `mean_log_prob` (one per walker) lies more than `gap`
// below the median entry (minus infinity counts as the lowest value).
[[nodiscard]] std::vector<std::size_t> stuck_walkers(std::span<const double> mean_log_prob,
                                                     double gap = kStuckWalkerGap);

// The walkers (ascending) far below in both windows (one mean per walker each) whose mean rose by
// less than a quarter of its gap below the median of `current` from `previous` to `current`.
[[nodiscard]] std::vector<std::size_t> stuck_walkers(std::span<const double> previous, std::span<const double> current,
                                                     double gap = kStuckWalkerGap);

// The number of stuck walkers by their mean log-probability over all steps of `kept`.
[[nodiscard]] std::size_t count_stuck_walkers(const LogProbs& kept, double gap = kStuckWalkerGap);

}  // namespace cbfit
