#pragma once
// The differential-evolution move of ter Braak, in the affine-invariant form of Nelson et al.: a
// walker s of one half proposes y = s + gamma (x_j - x_k), x_j and x_k two distinct walkers of
// the other half chosen uniformly, and accepts when lnp(y) - lnp(s) > ln U (the proposal is
// symmetric: the pair (k, j) is as likely as (j, k), and the other half stays fixed while this
// half moves). gamma = g0 (1 + sigma n), n standard normal, with g0 = 2.38 / sqrt(2 ndim), the
// optimal scale for a Gaussian target, and sigma = 1e-5, a jitter of gamma (not of the position)
// that keeps the move irreducible and affine-invariant whatever the parameters' units. With
// probability 0.1 gamma is 1 instead: the step then carries a walker from one mode to the place
// of the matching point of another, the jump that lets separated modes exchange walkers.
// Needs at least two walkers in the other half.
#include <cstddef>
#include <random>
#include <span>

#include "sampler/move.h"

namespace cbfit {

inline constexpr double kDeModeHopShare = 0.1;  // share of proposals with gamma = 1
inline constexpr double kDeGammaJitter = 1e-5;  // sigma, the relative spread of gamma

// g0 = 2.38 / sqrt(2 ndim).
[[nodiscard]] double de_scale(std::size_t ndim) noexcept;

// Draws one proposal per mover, in mover order (the mode-hop draw, j, k, then the jitter unless
// hopping): `proposals` receives movers.size() rows of ndim values. Requires others.size() >= 2.
void propose_de(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals);

// The differential-evolution move as a part of the sampler's list: propose_de, log factor 0;
// usable against at least two other walkers.
class DifferentialEvolutionMove final : public Move {
 public:
  void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
               std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
               std::span<double> log_factor) const override;
  [[nodiscard]] bool usable_with(std::size_t others) const noexcept override { return others >= 2; }
};

// Draws U and decides one proposal of a symmetric move. A walker at minus infinity accepts its
// first finite proposal, and minus infinity never replaces minus infinity.
[[nodiscard]] bool accept_symmetric(double proposal_log_prob, double current_log_prob, std::mt19937_64& rng);

}  // namespace cbfit
