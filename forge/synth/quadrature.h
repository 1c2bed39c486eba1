#pragma once
// Gauss-Legendre nodes and weights on [0, 1].
#include <vector>

namespace cbfit::synth {

struct QuadratureRule {
  std::vector<double> nodes, weights;
};
// n >= 1 points, exact for polynomials of degree 2n - 1.
QuadratureRule gauss_legendre_01(int n);

}  // namespace cbfit::synth
