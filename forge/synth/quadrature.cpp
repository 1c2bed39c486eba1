/*
 * Maps a Gauss-Legendre rule from [-1, 1] to [0, 1] with t = (1 - x) / 2, which reverses node
 * order and halves the weights.
 */
#include "quadrature.h"

#include <cstddef>

#include "util/gauss_legendre.h"

namespace cbfit::synth {

QuadratureRule gauss_legendre_01(int n) {
  const GaussLegendreRule on_symmetric = gauss_legendre(n);
  QuadratureRule rule;
  for (std::size_t i = 0; i < on_symmetric.nodes.size(); ++i) {
    rule.nodes.push_back(0.5 * (1 - on_symmetric.nodes[i]));
    rule.weights.push_back(0.5 * on_symmetric.weights[i]);
  }
  return rule;
}

}  // namespace cbfit::synth
