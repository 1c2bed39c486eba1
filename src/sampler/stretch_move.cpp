/*
 * Proposes points on the line through a mover and a random walker of the other half.
 * propose_stretch outputs the bare ln z, which StretchMove::propose scales in place into the full
 * log factor; accept_stretch instead takes the unscaled ln z and applies the power itself.
 */
#include "sampler/stretch_move.h"

#include <cmath>

#include "sampler/random_draws.h"

namespace cbfit {
namespace {

// z = ((a - 1) u + 1)^2 / a, with density proportional to 1 / sqrt(z) on [1/a, a].
double stretch_factor(std::mt19937_64& rng) {
  // u = 0 gives z = 0.5 and u = 0.5 gives 1.125, so z stays positive and its logarithm finite.
  const double root = (kStretchScale - 1.0) * uniform01(rng) + 1.0;
  return root * root / kStretchScale;
}

}  // namespace

void propose_stretch(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                     std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
                     std::span<double> log_z) {
  for (std::size_t i = 0; i < movers.size(); ++i) {
    const double z = stretch_factor(rng);
    log_z[i] = std::log(z);
    const double* s = &positions[movers[i] * ndim];
    // Needs a non-empty other half; drawing the partner before z would change the chain of a seed.
    const double* c = &positions[others[uniform_below(rng, others.size())] * ndim];
    double* y = &proposals[i * ndim];
    for (std::size_t k = 0; k < ndim; ++k) y[k] = c[k] + z * (s[k] - c[k]);
  }
}

void StretchMove::propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                          std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
                          std::span<double> log_factor) const {
  propose_stretch(positions, ndim, movers, others, rng, proposals, log_factor);
  const double power = static_cast<double>(ndim) - 1.0;
  // For ndim = 1 the power is 0, leaving a zero factor.
  for (std::size_t i = 0; i < movers.size(); ++i) log_factor[i] = power * log_factor[i];
}

bool accept_stretch(double log_z, double proposal_log_prob, double current_log_prob, std::size_t ndim,
                    std::mt19937_64& rng) {
  // U = 0 gives minus infinity, which any finite ratio exceeds.
  const double log_u = std::log(uniform01(rng));
  // Minus infinity to a finite value gives +inf (accepted); to minus infinity, NaN (rejected).
  const double log_ratio = (static_cast<double>(ndim) - 1.0) * log_z + proposal_log_prob - current_log_prob;
  return log_ratio > log_u;
}

}  // namespace cbfit
