/*
 * Copies each moving walker into its proposal row and reflects one coordinate about the centre,
 * leaving the walker itself untouched until the caller accepts.
 */
#include "fitting/sampler/mirror_move.h"

#include <algorithm>
#include <stdexcept>

namespace cbfit {

void propose_mirror(std::span<const double> positions, std::size_t ndim, std::span<const std::size_t> movers,
                    MirrorAxis axis, std::span<double> proposals) {
  if (axis.index >= ndim) throw std::invalid_argument("mirror move: the mirrored coordinate lies beyond the position");
  for (std::size_t i = 0; i < movers.size(); ++i) {
    double* y = &proposals[i * ndim];
    std::copy_n(&positions[movers[i] * ndim], ndim, y);
    // With centre 90, a coordinate of 70 becomes 110, and 110 goes back to 70.
    y[axis.index] = 2.0 * axis.centre - y[axis.index];
  }
}

}  // namespace cbfit
