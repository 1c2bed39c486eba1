#include "util/gauss_legendre.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace cbfit {
namespace {

// Each rule integrates x^k over [-1, 1] exactly for k <= 2n - 1 (2 / (k + 1) for even k, 0 for
// odd), and not x^(2n).
TEST(GaussLegendre, IsExactUpToDegreeTwoNMinusOne) {
  for (const int n : {1, 2, 3, 5, 10, 20}) {
    const GaussLegendreRule rule = gauss_legendre(n);
    ASSERT_EQ(rule.nodes.size(), static_cast<std::size_t>(n));
    const auto integral = [&rule](int k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < rule.nodes.size(); ++i) sum += rule.weights[i] * std::pow(rule.nodes[i], k);
      return sum;
    };
    for (int k = 0; k <= 2 * n - 1; ++k)
      EXPECT_NEAR(integral(k), k % 2 == 0 ? 2.0 / (k + 1) : 0.0, 1e-14) << "n " << n << ", x^" << k;
    EXPECT_GT(std::abs(integral(2 * n) - 2.0 / (2 * n + 1)), 1e-13) << "n " << n;  // 2.8e-12 at n = 20
  }
  EXPECT_THROW((void)gauss_legendre(0), std::invalid_argument);
}

}  // namespace
}  // namespace cbfit
