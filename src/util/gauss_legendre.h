#pragma once
// Gauss-Legendre quadrature on [-1, 1]: n >= 1 nodes (ascending order not promised) and their
// weights, exact for polynomials of degree 2n - 1. Found by Newton's steps on the Legendre
// polynomial P_n from the usual first guesses. Pure; std::invalid_argument for n < 1.
#include <vector>

namespace cbfit {

struct GaussLegendreRule {
  std::vector<double> nodes, weights;
};

[[nodiscard]] GaussLegendreRule gauss_legendre(int n);

}  // namespace cbfit
