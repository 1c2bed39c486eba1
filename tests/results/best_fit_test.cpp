// The goodness of fit r² of the best-fit products.
#include "results/best_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace cbfit {
namespace {

struct R2Case {
  const char* name;
  std::vector<double> observed, model;
  double r2;  // NaN / -inf compared by kind
};
void PrintTo(const R2Case& c, std::ostream* os) { *os << c.name; }

class RSquared : public ::testing::TestWithParam<R2Case> {};

TEST_P(RSquared, OneMinusResidualOverTotalSumOfSquares) {
  const R2Case& c = GetParam();
  const double r2 = r_squared(c.observed, c.model);
  if (std::isnan(c.r2)) {
    EXPECT_TRUE(std::isnan(r2)) << r2;
  } else {
    EXPECT_DOUBLE_EQ(r2, c.r2);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Fits, RSquared,
    ::testing::Values(R2Case{"Perfect", {1, 2, 3, 4}, {1, 2, 3, 4}, 1.0},
                      R2Case{"TheMean", {1, 2, 3, 4}, {2.5, 2.5, 2.5, 2.5}, 0.0},
                      R2Case{"Close", {1, 2, 3, 4}, {1, 2, 3, 5}, 0.8},        // 1 - 1/5
                      R2Case{"WorseThanTheMean", {1, 2, 3}, {3, 2, 1}, -3.0},  // 1 - 8/2
                      // Two bands pooled: the sum of squares about the pooled mean, not each band's.
                      R2Case{"PooledMean", {1, 1, 3, 3}, {1, 1, 3, 2}, 0.75},  // 1 - 1/4
                      R2Case{"ConstantDataMissed", {2, 2}, {1, 3}, -kInf},
                      R2Case{"ConstantDataHit", {2, 2}, {2, 2}, std::numeric_limits<double>::quiet_NaN()},
                      // 300 equal fluxes whose computed mean is not exactly 0.9: still no spread.
                      R2Case{"ConstantDataWithInexactMean", std::vector<double>(300, 0.9),
                             std::vector<double>(300, 0.91), -kInf}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace cbfit
