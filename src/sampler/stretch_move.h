#pragma once
// The stretch move of Goodman and Weare. A walker s of one half proposes y = c + z (s - c), c a
// uniformly chosen walker of the other half and z = ((a - 1) u + 1)^2 / a with a = 2, and accepts
// when (ndim - 1) ln z + lnp(y) - lnp(s) > ln U. A walker at minus infinity thus accepts its first
// finite proposal, and minus infinity never replaces minus infinity.
#include <cstddef>
#include <random>
#include <span>

#include "sampler/move.h"

namespace cbfit {

inline constexpr double kStretchScale = 2.0;  // a, the largest stretch factor

// Draws one proposal per mover, in mover order (z, then c): `proposals` receives movers.size()
// rows of ndim values, `log_z` the ln z of each.
void propose_stretch(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                     std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
                     std::span<double> log_z);

// The stretch move as a part of the sampler's list: propose_stretch, with log factor (ndim - 1) ln z.
class StretchMove final : public Move {
 public:
  void propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
               std::span<const std::size_t> others, std::mt19937_64& rng, std::span<double> proposals,
               std::span<double> log_factor) const override;
};

// Draws U and decides one proposal.
[[nodiscard]] bool accept_stretch(double log_z, double proposal_log_prob, double current_log_prob, std::size_t ndim,
                                  std::mt19937_64& rng);

}  // namespace cbfit
