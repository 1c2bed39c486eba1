/*
 * Finds each root of the Legendre polynomial P_n on [-1, 1] by Newton steps, using the three-term
 * recurrence for its value and slope, then maps the root to [0, 1].
 */
#include "quadrature.h"

#include <cmath>
#include <numbers>

namespace cbfit::synth {

QuadratureRule gauss_legendre_01(int n) {
  QuadratureRule rule;
  rule.nodes.resize(static_cast<std::size_t>(n));
  rule.weights.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Newton iteration on P_n from the Chebyshev-like first guess.
    double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
    double dp = 1;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = x;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      const double pn = n == 1 ? x : p1;
      const double pm = n == 1 ? 1 : p0;
      dp = n * (x * pn - pm) / (x * x - 1);
      const double dx = pn / dp;
      x -= dx;
      if (std::abs(dx) < 1e-16) break;
    }
    // The first root is the one nearest +1, so the flip returns the nodes in ascending order.
    rule.nodes[static_cast<std::size_t>(i)] = 0.5 * (1 - x);
    // Half the usual weight for [-1, 1], because the interval is half as long.
    rule.weights[static_cast<std::size_t>(i)] = 1.0 / ((1 - x * x) * dp * dp);
  }
  return rule;
}

}  // namespace cbfit::synth
