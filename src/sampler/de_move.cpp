/*
 * Proposes differential-evolution steps and decides symmetric proposals. The move's propose
 * delegates to propose_de and reports a zero log factor; accept_symmetric applies the same rule to
 * a single proposal on its own. The order of random draws is part of the result for a given seed.
 */
#include "sampler/de_move.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sampler/random_draws.h"

namespace cbfit {

double de_scale(std::size_t ndim) noexcept { return 2.38 / std::sqrt(2.0 * static_cast<double>(ndim)); }

void propose_de(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals) {
  // With a single other walker no second, distinct one could be drawn.
  if (others.size() < 2) {
    throw std::invalid_argument("differential-evolution move: the other half needs at least two walkers");
  }
  const double g0 = de_scale(ndim);
  for (std::size_t i = 0; i < movers.size(); ++i) {
    const bool hop = uniform01(rng) < kDeModeHopShare;
    const std::size_t j = uniform_below(rng, others.size());
    std::size_t k = uniform_below(rng, others.size() - 1);
    // With 5 others and j = 2, raw draws 0, 1, 2, 3 become 0, 1, 3, 4.
    if (k >= j) ++k;  // k uniform over the others but j
    // The normal is drawn only without a hop, so the generator advances differently in the two
    // cases.
    const double gamma = hop ? 1.0 : g0 * (1.0 + kDeGammaJitter * standard_normal(rng));
    const double* s = &positions[movers[i] * ndim];
    const double* xj = &positions[others[j] * ndim];
    const double* xk = &positions[others[k] * ndim];
    double* y = &proposals[i * ndim];
    for (std::size_t m = 0; m < ndim; ++m) y[m] = s[m] + gamma * (xj[m] - xk[m]);
  }
}

void DifferentialEvolutionMove::propose(std::span<const double> positions, std::size_t ndim,
                                        std::span<const std::size_t> movers, std::span<const std::size_t> others,
                                        std::mt19937_64& rng, std::span<double> proposals,
                                        std::span<double> log_factor) const {
  propose_de(positions, ndim, movers, others, rng, proposals);
  // The buffer may be longer than the movers; only their entries are set.
  std::fill(log_factor.begin(), log_factor.begin() + static_cast<std::ptrdiff_t>(movers.size()), 0.0);
}

// A fall of 1 in log-probability is accepted when U < exp(-1), about 0.37.
bool accept_symmetric(double proposal_log_prob, double current_log_prob, std::mt19937_64& rng) {
  const double log_u = std::log(uniform01(rng));
  // Minus infinity to a finite value gives +inf (accepted); to minus infinity, NaN (rejected).
  return proposal_log_prob - current_log_prob > log_u;
}

}  // namespace cbfit
