/*
 * Builds each proposal by copying the mover's row and reflecting one coordinate; the Move override
 * pairs those rows with zero log factors.
 */
#include "sampler/mirror_move.h"

#include <algorithm>
#include <stdexcept>

namespace cbfit {

void propose_mirror(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                    MirrorAxis axis, std::span<double> proposals) {
  // Checked before any write, so a bad index leaves the proposals untouched.
  if (axis.index >= ndim) throw std::invalid_argument("mirror move: the mirrored coordinate lies beyond the position");
  for (std::size_t i = 0; i < movers.size(); ++i) {
    double* y = &proposals[i * ndim];
    std::copy_n(&positions[movers[i] * ndim], ndim, y);
    // With centre 90, a value of 60 becomes 120, and reflecting again restores 60.
    y[axis.index] = 2.0 * axis.centre - y[axis.index];
  }
}

void MirrorMove::propose(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                         std::span<const std::size_t> /*others*/, std::mt19937_64& /*rng*/, std::span<double> proposals,
                         std::span<double> log_factor) const {
  propose_mirror(positions, ndim, movers, axis_, proposals);
  std::fill(log_factor.begin(), log_factor.begin() + static_cast<std::ptrdiff_t>(movers.size()), 0.0);
}

}  // namespace cbfit
