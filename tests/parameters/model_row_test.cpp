// The model input row of a parameter set.
#include "parameters/model_row.h"

#include <gtest/gtest.h>

#include <array>

namespace cbfit {
namespace {

TEST(ParInput, ScalesEveryPositionInDoublePrecision) {
  const SharedValues shared{0.35, 6000, 45, 0.95, 0.3, 90, 180, 30, 0.8};
  const auto x = model_row(shared, 0.6);
  const std::array<double, 10> expected{0.35, 6000.0 / 7000.0, 0.5, 0.95, 0.3, 0.5, 0.5, 0.5, 0.8, 1.0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(x[i], expected[i]) << "position " << i + 1;
}

}  // namespace
}  // namespace cbfit
