/*
 * Checks how axis ticks are chosen and how their labels are written. The tick tests ask for a
 * range and a tick limit, then test the returned step, values and decimals; the label tests
 * compare exact strings. The two meet in the first test, which formats ticks with the returned
 * decimals and parses them back.
 */
#include "plotting/axis_ticks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace cbfit {
namespace {

TEST(NiceTicks, StayInRangeOnMultiplesOfANiceStepAndRespectTheLimit) {
  struct Case {
    double lo, hi;
    int max_ticks;
  };
  const Case cases[] = {{-0.2, 1.2, 8}, {0.3012, 0.3987, 5}, {5210, 6420, 5},    {-3e-5, 2e-5, 5},
                        {0.0, 1.0, 1},  {79.1, 87.6, 5},     {0.0149, 0.0151, 5}};
  for (const Case& c : cases) {
    const AxisTicks t = nice_ticks(c.lo, c.hi, c.max_ticks);
    ASSERT_FALSE(t.values.empty()) << c.lo << " " << c.hi;
    EXPECT_LE(static_cast<int>(t.values.size()), c.max_ticks);
    // Scales the step to between 1 and 10: 0.2 gives 0.2 / 0.1 = 2. The 1e-9 keeps a rounded-down
    // logarithm from dropping a decade.
    const double mantissa = t.step / std::pow(10.0, std::floor(std::log10(t.step) + 1e-9));
    EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 2.5) < 1e-9 ||
                std::abs(mantissa - 5) < 1e-9)
        << t.step;
    for (const double v : t.values) {
      EXPECT_GE(v, c.lo - 1e-12);
      EXPECT_LE(v, c.hi + 1e-12);
      EXPECT_NEAR(v / t.step, std::round(v / t.step), 1e-6);
      // The decimals show every tick exactly.
      std::string text = format_fixed(v, t.decimals);
      // U+2212 takes three bytes in UTF-8, and std::stod only understands the ASCII minus.
      if (text.rfind("\u2212", 0) == 0) text = "-" + text.substr(3);
      EXPECT_NEAR(std::stod(text), v, 1e-9 * std::max(1.0, std::abs(v)));
    }
  }
}

TEST(NiceTicks, PhaseAxisGetsTicksEveryFifth) {
  const AxisTicks t = nice_ticks(-0.2, 1.2, 8);
  EXPECT_DOUBLE_EQ(t.step, 0.2);
  ASSERT_EQ(t.values.size(), 8u);
  EXPECT_DOUBLE_EQ(t.values.front(), -0.2);
  // Compared exactly, so a rounding residue near zero would fail.
  EXPECT_EQ(t.values[1], 0.0);
  EXPECT_EQ(t.decimals, 1);
}

TEST(NiceTicks, DegenerateRangeGivesNoTicks) {
  EXPECT_TRUE(nice_ticks(1, 1, 5).values.empty());
  EXPECT_TRUE(nice_ticks(0, NAN, 5).values.empty());
}

TEST(FormatFixed, TypographicMinusAndNoNegativeZero) {
  EXPECT_EQ(format_fixed(-0.25, 2), "\u22120.25");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
  EXPECT_EQ(format_fixed(-0.0001, 2), "0.00");
  EXPECT_EQ(format_fixed(5800, 0), "5800");
}

}  // namespace
}  // namespace cbfit
