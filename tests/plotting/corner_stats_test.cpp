/*
 * Checks the numbers and text behind a corner plot: one- and two-dimensional bin counts, the
 * heights at which contours are drawn, and the column titles. Contour heights are derived from bin
 * counts and a list of enclosed fractions, so the tests feed hand-made counts, then the default
 * fractions.
 */
#include "plotting/corner_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace cbfit {
namespace {

TEST(Histogram, CountsEdgesOnceAndSkipsOutsiders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> v{0.0, 0.24, 0.25, 0.5, 0.99, 1.0, -0.1, 1.1, nan};
  // Bins are 0.25 wide. A value on an inner edge goes to the bin above, so 0.25 is in bin 1, while
  // the upper limit 1.0 joins 0.99 in the last bin.
  EXPECT_EQ(histogram(v, 0, 1, 4), (std::vector<double>{2, 1, 1, 2}));
}

TEST(Histogram2d, BinsPairsByColumnMajorIndex) {
  const std::vector<double> x{0.1, 0.9, 0.9, 0.6};
  const std::vector<double> y{0.1, 0.1, 0.8, 2.0};  // the last pair lies outside
  const std::vector<double> h = histogram_2d(x, y, 0, 1, 0, 1, 2, 2);
  EXPECT_EQ(h, (std::vector<double>{1, 0, 1, 1}));  // [ix * ny + iy]
}

TEST(ContourHeights, EncloseTheRequestedShares) {
  // 100 samples: bins sorted 40, 30, 20, 10 give running shares 0.4, 0.7, 0.9, 1.0.
  const std::vector<double> counts{10, 40, 0, 20, 30, 0};
  // Each height is the last sorted bin whose running share stays within the level: 0.5 gives 40,
  // 0.75 gives 30, 0.95 gives 20. Heights are returned ascending, the reverse of the levels.
  EXPECT_EQ(contour_heights(counts, std::vector<double>{0.5, 0.75, 0.95}), (std::vector<double>{20, 30, 40}));
  // Below the fullest bin's share, the fullest bin's count.
  EXPECT_EQ(contour_heights(counts, std::vector<double>{0.1}), (std::vector<double>{40}));
}

TEST(ContourHeights, AreStrictlyIncreasingEvenWhenLevelsCoincide) {
  // All mass in one bin (a constant column): every level lands on the same height.
  std::vector<double> counts(400, 0.0);
  counts[210] = 1000;
  const std::vector<double> h = contour_heights(counts, sigma_fractions());
  ASSERT_EQ(h.size(), 4u);
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LT(h[i - 1], h[i]);
  for (const double v : h) EXPECT_TRUE(std::isfinite(v));
  // Ties are separated downwards, so the top height remains the real count.
  EXPECT_DOUBLE_EQ(h.back(), 1000);
  EXPECT_TRUE(contour_heights(std::vector<double>(9, 0.0), sigma_fractions()).empty());
}

TEST(SigmaFractions, AreTheGaussianMassesInsideHalfSigmaSteps) {
  const std::vector<double> f = sigma_fractions();
  ASSERT_EQ(f.size(), 4u);
  // The mass of a two-dimensional Gaussian within s sigma is 1 - exp(-s^2 / 2); s = 0.5 gives
  // 0.1175.
  EXPECT_NEAR(f[0], 0.1175, 1e-4);
  EXPECT_NEAR(f[1], 0.3935, 1e-4);
  EXPECT_NEAR(f[2], 0.6753, 1e-4);
  EXPECT_NEAR(f[3], 0.8647, 1e-4);
}

TEST(CornerTitle, DigitsFollowTheSmallerError) {
  struct Case {
    double median, lower, upper;
    const char* expected;
  };
  // The smaller non-zero error keeps two significant digits and sets the decimals for all three
  // numbers: 0.0118 gives three. Large errors such as 148.2 give none.
  const Case cases[] = {
      {0.35012, 0.0118, 0.0123, "q = 0.350#u+0.012#d#d\u22120.012#u"},
      {5799.4, 148.2, 151.0, "q = 5799#u+151#d#d\u2212148#u"},
      {82.51, 1.34, 1.29, "q = 82.5#u+1.3#d#d\u22121.3#u"},
      {0.01500, 0.00040, 0.00041, "q = 0.01500#u+0.00041#d#d\u22120.00040#u"},
      {-2.5, 0.0, 0.31, "q = \u22122.50#u+0.31#d#d\u22120.00#u"},  // a zero error is not used
      {5800, 0.0, 0.0, "q = 5800"},
  };
  for (const Case& c : cases) EXPECT_EQ(corner_title("q", c.median, c.lower, c.upper), c.expected);
  EXPECT_EQ(corner_title("a#b", 1, 0, 0), "a##b = 1");  // '#' shown literally
}

}  // namespace
}  // namespace cbfit
