// Medians and percentiles as used by the summary, the stage-2 median and the corner titles.
#include "fitting/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace cbfit {
namespace {

// Both ends are included, so range_of(0, 25) holds 26 values.
std::vector<double> range_of(int first, int last) {
  std::vector<double> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// The same values in a scrambled order: the functions sort a copy themselves.
std::vector<double> scrambled(std::vector<double> v) {
  // Reversing and then rotating left by a third turns 1, 2, 3, 4 into 3, 2, 1, 4, which is neither
  // ascending nor descending.
  std::reverse(v.begin(), v.end());
  if (v.size() > 2) std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 3), v.end());
  return v;
}

struct StatsCase {
  const char* name;
  std::vector<double> values;
  double median, p16, p84;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatsCase; failures then show the case name.
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class Statistics : public ::testing::TestWithParam<StatsCase> {};

TEST_P(Statistics, MedianAndPercentilesInterpolateBetweenOrderStatistics) {
  const StatsCase& c = GetParam();
  for (const auto& values : {c.values, scrambled(c.values)}) {
    EXPECT_DOUBLE_EQ(median(values), c.median);
    // Interpolated percentiles carry rounding error, hence the small tolerance.
    EXPECT_NEAR(percentile(values, 16), c.p16, 1e-12);
    EXPECT_NEAR(percentile(values, 84), c.p84, 1e-12);
  }
  // The _sorted variants are given ascending input, and not every case lists its values that way:
  // Negative is -5, -1, -3.
  std::vector<double> sorted = c.values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_DOUBLE_EQ(median_sorted(sorted), c.median);
  EXPECT_NEAR(percentile_sorted(sorted, 16), c.p16, 1e-12);
  EXPECT_NEAR(percentile_sorted(sorted, 84), c.p84, 1e-12);
  // The 0th and 100th percentiles are the extremes themselves, with no interpolation, so exact
  // equality is required.
  EXPECT_EQ(percentile(c.values, 0), sorted.front());
  EXPECT_EQ(percentile(c.values, 100), sorted.back());
}

// Expected values follow from the position p * (n - 1) in the sorted values. For Negative, sorted
// -5, -3, -1, the 16th percentile is at 0.32, giving -5 + 0.32 * 2 = -4.36.
INSTANTIATE_TEST_SUITE_P(Values, Statistics,
                         ::testing::Values(StatsCase{"OneToFour", range_of(1, 4), 2.5, 1.48, 3.52},
                                           // positions 4 and 21 exactly
                                           StatsCase{"ZeroToTwentyFive", range_of(0, 25), 12.5, 4.0, 21.0},
                                           // positions 0.64 and 3.36
                                           StatsCase{"OneToFive", range_of(1, 5), 3.0, 1.64, 4.36},
                                           StatsCase{"OneValue", {7.25}, 7.25, 7.25, 7.25},
                                           StatsCase{"Constant", {2, 2, 2, 2}, 2.0, 2.0, 2.0},
                                           StatsCase{"Negative", {-5, -1, -3}, -3.0, -4.36, -1.64}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Quantile, InterpolatesAtPositionPTimesNMinusOne) {
  // The gaps are uneven, so the result depends on which neighbours are used: position 3.36 gives 8
  // + 0.36 * (16 - 8) = 10.88.
  const std::vector<double> v{1, 2, 4, 8, 16};
  EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.0), 1);
  EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.5), 4);
  EXPECT_DOUBLE_EQ(quantile_sorted(v, 1.0), 16);
  EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.16), 1.64);   // position 0.64
  EXPECT_DOUBLE_EQ(quantile_sorted(v, 0.84), 10.88);  // position 3.36
  // With one value the position is 0 for every p, and there is no upper neighbour to interpolate
  // towards.
  const std::vector<double> one{7};
  EXPECT_DOUBLE_EQ(quantile_sorted(one, 0.84), 7);
}

TEST(Statistics, EmptyGivesNaN) {
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_TRUE(std::isnan(percentile({}, 84)));
}

TEST(Statistics, ColumnMediansOfARowMajorTable) {
  // 4 rows x 3 columns: 1..4, 10 constant, and 8, 2, 6, 4.
  const std::vector<double> table = {1, 10, 8, 2, 10, 2, 3, 10, 6, 4, 10, 4};
  // The last column is unsorted in the table; ordered it is 2, 4, 6, 8, with median 5.
  EXPECT_THAT(column_medians(table, 4, 3), ::testing::ElementsAre(2.5, 10, 5));
}

}  // namespace
}  // namespace cbfit
